#include <chrono>
#include <filesystem>
#include <future>

#include "SiteFixture.h"
#include "support/RunAside.h"
#include "support/TestPlatform.h"

namespace {

namespace fs = std::filesystem;

const std::string kCanary = "CANARY: this file lies outside the web root";

// Beside the web root stand copies of the canary: one right beside it, one in a sibling
// folder whose name begins with the web root's, and one in a folder that a link inside
// the web root leads below.
class HostilePathTest : public SiteFixture {
  protected:
    void SetUp() override {
        SiteFixture::SetUp();
        WriteBytes(webRoot / "index.html", "index");
        WriteBytes(webRoot / "app.js", "app");
        WriteBytes(site / "canary.txt", kCanary);
        WriteBytes(site / "webrootx" / "canary.txt", kCanary);
        WriteBytes(site / "nest" / "canary.txt", kCanary);
        WriteBytes(site / "nest" / "inner" / "inside.txt", "inside");
    }

    void ExpectRefused(const std::string& path) const {
        std::string reply = Serve(GetRequest(path));
        EXPECT_EQ(reply.find(kCanary), std::string::npos) << path;
        EXPECT_EQ(reply, kNotFoundReply) << path;
    }
};

TEST_F(HostilePathTest, NoRequestPathReachesAFileOutsideTheWebRoot) {
    // The canary can be served at all: from its own folder as the web root.
    ASSERT_EQ(ServeFrom(ServerForm(site), GetRequest("/canary.txt")),
              FileReply("application/octet-stream", kCanary));

    std::string climbToTheRoot = "/";
    for (int level = 0; level < 64; ++level) {
        climbToTheRoot += "..\\";
    }
    climbToTheRoot += ServerForm((site / "canary.txt").relative_path());

    const std::string paths[] = {
        "/../canary.txt",
        "/../../canary.txt",
        "/..\\canary.txt",
        "\\..\\canary.txt",
        "/docs\\..\\..\\canary.txt",
        "/.\\..\\canary.txt",
        "/%2e%2e/canary.txt",
        "/%2e%2e%5ccanary.txt",
        climbToTheRoot,
        "..\\canary.txt",
        "x\\canary.txt",
        "x/canary.txt",
        "x/../../canary.txt",
        "/..\\webrootx\\canary.txt",
        "/../webrootx/canary.txt",
        "/index.html\\..\\..\\webrootx\\canary.txt",
        "/..\\nest\\canary.txt",
        "canary.txt",
        // A separator after a file name: the name of a folder, which a file is not.
        "/index.html/",
        "/app.js\\",
        "/index.html//",
        "/index.html/./",
    };
    for (const std::string& path : paths) {
        ExpectRefused(path);
    }
}

TEST_F(HostilePathTest, ADotAfterAFileNameStillNamesTheFile) {
    // "." names the segment before it, as it does on every system: the file itself. The
    // extension is taken from the path as it was asked for, and that ends in ".".
    EXPECT_EQ(Serve(GetRequest("/index.html/.")), FileReply("application/octet-stream", "index"));
    EXPECT_EQ(Serve(GetRequest("/app.js\\.")), FileReply("application/octet-stream", "app"));
}

TEST_F(HostilePathTest, ANamedPipeGetsNotFoundWithoutWaiting) {
    if (!testplatform::MakeNamedPipe(webRoot / "pipe")) {
        GTEST_SKIP() << "no named pipes in this file system";
    }
    // Served on a thread of its own, so that a reply that would wait for a writer fails
    // this test instead of hanging it.
    std::future<std::string> reply =
        RunAside([root = webRootText] { return ServeFrom(root, GetRequest("/pipe")); });
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), kNotFoundReply);
}

TEST_F(HostilePathTest, LinksInTheWebRootAreFollowedButDotDotAfterThemIsNot) {
    std::error_code error;
    fs::create_symlink(site / "canary.txt", webRoot / "linked.txt", error);
    if (!error) {
        fs::create_directory_symlink(site / "nest" / "inner", webRoot / "up", error);
    }
    if (error) {
        GTEST_SKIP() << "links cannot be made here: " << error.message();
    }
    // The operator's links are trusted, as most servers trust them.
    EXPECT_EQ(Serve(GetRequest("/linked.txt")), FileReply("application/octet-stream", kCanary));
    EXPECT_EQ(Serve(GetRequest("/up/inside.txt")), FileReply("application/octet-stream", "inside"));
    // A ".." is taken against the request path, not against the link's target, whose
    // parent holds a canary.
    ExpectRefused("/up\\..\\canary.txt");
    ExpectRefused("/up/..\\canary.txt");
}

}  // namespace
