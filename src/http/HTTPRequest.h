#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

// One chunk of bytes received from a connection, held as a private copy, and the request
// parsed from it. The parsed fields are read, and path replaced, directly by the user.
class HTTPRequest {
  public:
    // Copies length bytes from data; does not parse. A negative length or a null data
    // pointer is taken as no bytes at all.
    HTTPRequest(const char* data, std::int32_t length);
    virtual ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    // Parses the copy, up to its first zero byte or its end. Returns true when the first
    // line holds exactly three words separated by spaces and the first is "GET"; then method,
    // path (normalised, with "\" between folders) and version are set, and each later line
    // of the form "name: value" sets headers[name]; a later line without ": " is skipped.
    // Returns false otherwise, leaving every field empty. Each call starts afresh from the
    // unchanged copy.
    bool Parse();

    std::string method;
    std::string path;
    std::string version;
    std::map<std::string, std::string> headers;

  private:
    void Clear();

    std::unique_ptr<char[]> raw;
    std::int32_t rawLength = 0;
};

// Takes the first bytes of a request and their count. Returns true when they decide what
// Parse makes of the request line, whatever bytes follow them: they hold the line's end
// (a carriage return or a line feed after a character of the line; line ends before it
// are skipped as Parse skips them), or a zero byte, at which Parse stops reading. Returns
// false while bytes to come may still change the request line. Does not fail.
bool HoldsWholeRequestLine(const char* data, std::int32_t length) noexcept;
