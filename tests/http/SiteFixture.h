#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// A small site that each test builds in a fresh temporary folder of its own:
// <site>/webroot is the web root, and whatever a test puts beside it must never be served.
class SiteFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes bytes to a new file at path, making its folders.
    static void WriteFile(const std::filesystem::path& path, const std::string& bytes);

    // Returns the reply to the request text, served from webRootText.
    std::string Serve(const std::string& requestText) const;

    std::filesystem::path site;
    std::filesystem::path webRoot;
    // The web root in the server's own form, with "\" between folders.
    std::string webRootText;
};

// Returns the text of path with "\" between its folders.
std::string ServerForm(const std::filesystem::path& path);

// Returns the reply to the request text, served from webRoot.
std::string ServeFrom(const std::string& webRoot, const std::string& requestText);

// Returns a GET request for path.
std::string GetRequest(const std::string& path);

// Returns the exact reply that carries body with the given content type.
std::string FileReply(const std::string& contentType, const std::string& body);

// The two error replies, each with its zero byte.
extern const std::string kNotFoundReply;
extern const std::string kServerErrorReply;
