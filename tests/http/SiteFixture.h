#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/FileBytes.h"
#include "support/TemporaryFolder.h"

// A small site that each test builds in a temporary folder of its own: <site>/webroot is
// the web root, and whatever a test puts beside it must never be served.
class SiteFixture : public ::testing::Test {
  protected:
    // Makes the web root.
    void SetUp() override;

    // Returns the reply to the request text, served from webRootText.
    std::string Serve(const std::string& requestText) const;

    TemporaryFolder folder;
    const std::filesystem::path site = folder.Path();
    const std::filesystem::path webRoot = site / "webroot";
    // The web root in the server's own form, with "\" between folders.
    const std::string webRootText = ServerForm(webRoot);
};

// Returns the reply to the request text, served from webRoot.
std::string ServeFrom(const std::string& webRoot, const std::string& requestText);

// Returns a GET request for path.
std::string GetRequest(const std::string& path);

// Returns the exact reply that carries body with the given content type.
std::string FileReply(const std::string& contentType, const std::string& body);

// The two error replies, each with its zero byte.
extern const std::string kNotFoundReply;
extern const std::string kServerErrorReply;
