// Feeds arbitrary bytes to the helpers that normalise, split, cut and resolve paths, and
// checks each against its rules: the path normaliser against a literal reading of them,
// the others against properties that their results must have.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "RunsOutside.h"
#include "common/FindLastBackslash.h"
#include "http/NormalizePath.h"
#include "http/Responder.h"
#include "http/Tokenize.h"
#include "http/WebRoot.h"
#include "platform/Platform.h"

namespace {

constexpr std::size_t kLargestInput = 4096;

// Replaces the leftmost occurrence of pattern by "/", searching again from the start after
// every replacement, until none is left: slow and plain.
void ReplaceLeftmostUntilGone(std::string& text, const std::string& pattern) {
    for (std::size_t found = text.find(pattern); found != std::string::npos;
         found = text.find(pattern)) {
        text.replace(found, pattern.size(), "/");
    }
}

void CheckNormalizePath(const std::string& path) {
    std::string expected = path;
    ReplaceLeftmostUntilGone(expected, "/../");
    ReplaceLeftmostUntilGone(expected, "/./");
    for (char& character : expected) {
        character = character == '/' ? '\\' : character;
    }
    Check(NormalizePath(path) == expected, "NormalizePath follows its rules");
}

// The first byte says how many of the bytes after it (none to three) are the delimiters;
// the rest is the text.
void CheckTokenize(const std::string& input) {
    if (input.empty()) {
        return;
    }
    std::size_t count =
        std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 4, input.size() - 1);
    std::string delimiters = input.substr(1, count);
    std::string text = input.substr(1 + count);
    std::vector<std::string> pieces = {"left over from before"};
    Tokenize(text, delimiters, pieces);
    Check(pieces == RunsOutside(text, delimiters),
          "Tokenize gives the maximal runs outside the delimiters");

    // The delimiters form a set: neither their order nor a repetition changes anything.
    std::string shuffled(delimiters.rbegin(), delimiters.rend());
    std::vector<std::string> again;
    Tokenize(text, shuffled + delimiters, again);
    Check(again == pieces, "the order and repetition of delimiters change nothing");
}

void CheckFindLastBackslash(const std::string& text) {
    std::string::size_type expected = std::string::npos;
    for (std::size_t index = 0; index < text.size(); ++index) {
        expected = text[index] == '\\' ? index : expected;
    }
    Check(FindLastBackslash(text) == expected, "FindLastBackslash finds the last backslash");
}

void CheckGetExtension(const std::string& path) {
    std::string extension = GetExtension(path);
    if (path.find('.') == std::string::npos) {
        Check(extension == path, "a path without a dot is its own extension");
        return;
    }
    Check(extension.find('.') == std::string::npos, "an extension holds no dot");
    Check(path.size() > extension.size() && path.compare(path.size() - extension.size() - 1,
                                                         std::string::npos, "." + extension) == 0,
          "a path ends in a dot and its extension");
}

std::size_t CountBackslashes(const std::string& text) {
    std::size_t count = 0;
    for (char character : text) {
        count += character == '\\' ? 1 : 0;
    }
    return count;
}

// The web root is the executable's grandparent folder with "webroot" appended: what the
// result keeps of the path must be followed there by exactly one folder and one file name.
void CheckWebRootFor(const std::string& executablePath) {
    std::string webRoot = WebRootFor(executablePath);
    if (executablePath.find('\\') == std::string::npos) {
        Check(webRoot.empty(), "an executable path without a backslash has no web root");
        return;
    }
    const std::string name = "webroot";
    Check(webRoot.size() >= name.size() &&
              webRoot.compare(webRoot.size() - name.size(), name.size(), name) == 0,
          "the web root ends in webroot");
    std::string parent = webRoot.substr(0, webRoot.size() - name.size());
    Check(parent.empty() || parent.back() == '\\', "the parent folder ends in a backslash");
    Check(executablePath.compare(0, parent.size(), parent) == 0,
          "the parent folder begins the executable path");
    Check(CountBackslashes(executablePath.substr(parent.size())) == 1,
          "one folder and the file name follow the parent folder");
}

// A resolved path is absolute and has no empty, "." or ".." segment (a trailing separator
// aside), so that resolving it again changes nothing.
void CheckResolveFullPath(const std::string& path) {
    std::string resolved = platform::ResolveFullPath(path);
    if (resolved.empty()) {
        return;
    }
    Check(resolved.front() == '\\', "a resolved path is absolute");
    Check(resolved.find('/') == std::string::npos, "a resolved path has only backslashes");
    // A trailing separator is kept, as the system's own call keeps it: it names no file.
    std::string body = resolved;
    if (body.size() > 1 && body.back() == '\\') {
        body.pop_back();
    }
    if (body != "\\") {
        std::string segments = body + "\\";
        Check(segments.find("\\\\") == std::string::npos &&
                  segments.find("\\.\\") == std::string::npos &&
                  segments.find("\\..\\") == std::string::npos,
              "a resolved path has no empty, \".\" or \"..\" segment");
    }
    Check(platform::ResolveFullPath(resolved) == resolved, "resolving is idempotent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kLargestInput) {
        return 0;
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    CheckNormalizePath(input);
    CheckTokenize(input);
    CheckFindLastBackslash(input);
    CheckGetExtension(input);
    CheckWebRootFor(input);
    CheckResolveFullPath(input);
    return 0;
}
