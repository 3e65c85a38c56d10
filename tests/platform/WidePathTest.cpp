// The Windows build's own conversions between the server's UTF-8 and the system's UTF-16,
// the resolving of its paths, and the long-path form of its file calls.
#include "platform/windows/WidePath.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Files.h"
#include "platform/Paths.h"

namespace {

struct Conversion {
    std::string utf8;
    std::wstring utf16;
};

TEST(WidePath, ConvertsEveryCharacterExactlyBothWays) {
    const Conversion conversions[] = {
        {"", L""},
        {"C:\\srv\\index.html", L"C:\\srv\\index.html"},
        // Two, three and four bytes a character; the last is a surrogate pair in UTF-16.
        {"\xc3\xa9", L"\u00e9"},
        {"\xe9\x95\xb7\xe3\x81\x84", L"\u9577\u3044"},
        {"\xf0\x9f\x98\x80", L"\xd83d\xde00"},
    };
    for (const Conversion& c : conversions) {
        std::wstring wide = L"left over";
        EXPECT_TRUE(platform::WideFromUtf8(c.utf8, wide)) << c.utf8;
        EXPECT_EQ(wide, c.utf16) << c.utf8;
        std::string narrow = "left over";
        EXPECT_TRUE(platform::Utf8FromWide(c.utf16, narrow)) << c.utf8;
        EXPECT_EQ(narrow, c.utf8);
    }
}

TEST(WidePath, RefusesWhatHasNoExactFormInsteadOfReplacingIt) {
    // A lone byte of code page 1252, a character cut short, a surrogate written in UTF-8,
    // and "/" in two bytes where UTF-8 takes one.
    const std::string notUtf8[] = {"\xe9.html", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"};
    for (const std::string& text : notUtf8) {
        std::wstring wide = L"left over";
        EXPECT_FALSE(platform::WideFromUtf8(text, wide)) << text;
        EXPECT_EQ(wide, L"") << text;
    }
    // Halves of a surrogate pair without the other half.
    const std::wstring loneHalves[] = {std::wstring(1, L'\xd800'),
                                       L"a" + std::wstring(1, L'\xdc00')};
    for (const std::wstring& text : loneHalves) {
        std::string narrow = "left over";
        EXPECT_FALSE(platform::Utf8FromWide(text, narrow));
        EXPECT_EQ(narrow, "");
    }
}

struct LongForm {
    std::wstring ordinary;
    std::wstring longForm;
};

TEST(WidePath, PutsAFullPathIntoTheLongFormAndBack) {
    const LongForm forms[] = {
        {L"C:\\srv\\webroot\\index.html", L"\\\\?\\C:\\srv\\webroot\\index.html"},
        {L"\\\\server\\share\\webroot\\x", L"\\\\?\\UNC\\server\\share\\webroot\\x"},
    };
    for (const LongForm& form : forms) {
        EXPECT_EQ(platform::WithLongPrefix(form.ordinary), form.longForm);
        EXPECT_EQ(platform::WithLongPrefix(form.longForm), form.longForm) << "added once only";
        EXPECT_EQ(platform::WithoutLongPrefix(form.longForm), form.ordinary);
        EXPECT_EQ(platform::WithoutLongPrefix(form.ordinary), form.ordinary);
    }
}

struct ColonCase {
    std::wstring path;
    bool refused;
};

TEST(WidePath, RefusesAColonPastTheDrivesOwn) {
    const ColonCase cases[] = {
        // A named stream of a file, the file's own data stream, a folder name with a colon.
        {L"C:\\srv\\webroot\\index.html:Zone.Identifier", true},
        {L"C:\\srv\\webroot\\page.html::$DATA", true},
        {L"C:\\srv\\a:b\\index.html", true},
        {L"\\\\?\\C:\\srv\\webroot\\x:y", true},
        {L"\\\\server\\share\\webroot\\x:y", true},
        {L"index.html:name", true},
        // The drive's own colon, in either case of its letter and in the long form.
        {L"C:\\srv\\webroot\\index.html", false},
        {L"c:\\srv", false},
        {L"\\\\?\\C:\\srv\\webroot\\index.html", false},
        {L"\\\\server\\share\\webroot\\index.html", false},
    };
    for (const ColonCase& c : cases) {
        std::string utf8;
        ASSERT_TRUE(platform::Utf8FromWide(c.path, utf8));
        EXPECT_EQ(platform::FullWidePath(c.path).empty(), c.refused) << utf8;
        EXPECT_EQ(platform::FileCallPath(utf8).empty(), c.refused) << utf8;
        EXPECT_EQ(platform::ResolveFullPath(utf8).empty(), c.refused) << utf8;
    }
}

// A full path of exactly units UTF-16 units on drive C:, in folders of at most 200 of the
// character letter.
std::wstring PathOfLength(std::size_t units, wchar_t letter) {
    std::wstring path = L"C:";
    while (units - path.size() > 201) {
        path += L"\\" + std::wstring(200, letter);
    }
    path += L"\\" + std::wstring(units - path.size() - 1, letter);
    return path;
}

struct LengthCase {
    std::size_t units;
    wchar_t letter;
    bool accepted;
};

TEST(WidePath, CountsThePathLimitInUtf16UnitsUpToTheSystemsLongestPath) {
    // U+9577 takes one UTF-16 unit and three bytes of UTF-8: 12,000 of them pass 32,767
    // bytes of UTF-8, 20,000 letters of ASCII pass 32,767 bytes of UTF-16.
    const wchar_t kCjk = L'\u9577';
    const LengthCase cases[] = {
        {20000, L'a', true},
        {platform::kLongestWidePath, L'a', true},
        {platform::kLongestWidePath + 1, L'a', false},
        {12000, kCjk, true},
        {platform::kLongestWidePath, kCjk, true},
        {platform::kLongestWidePath + 1, kCjk, false},
    };
    for (const LengthCase& c : cases) {
        const std::wstring path = PathOfLength(c.units, c.letter);
        ASSERT_EQ(path.size(), c.units);
        std::string utf8;
        ASSERT_TRUE(platform::Utf8FromWide(path, utf8));
        const std::string label = std::to_string(c.units) + (c.letter == kCjk ? " CJK" : " ASCII");
        EXPECT_EQ(platform::FullWidePath(path), c.accepted ? path : L"") << label;
        EXPECT_EQ(platform::FileCallPath(utf8), c.accepted ? L"\\\\?\\" + path : L"") << label;
        EXPECT_EQ(platform::ResolveFullPath(utf8), c.accepted ? utf8 : "") << label;
    }
}

// Whether the system itself resolves path into the device namespace ("\\.\"), as its
// reserved device names resolve in every folder (and, on most versions, with an extension).
bool SystemTakesForADevice(const std::wstring& path) {
    wchar_t full[MAX_PATH];
    DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return length > 0 && length < MAX_PATH && std::wstring(full, length).rfind(L"\\\\.\\", 0) == 0;
}

struct DeviceCase {
    std::wstring path;
    // Taken for a device by every version of the system: a device path written out, and a
    // bare reserved name. The others by the versions that resolve them so.
    bool everywhere;
};

TEST(WidePath, APathIntoTheDeviceNamespaceHasNoPathForTheFileCalls) {
    const DeviceCase cases[] = {
        {L"\\\\.\\COM1", true},
        {L"\\\\.\\pipe\\webserver", true},
        {L"\\\\.\\C:\\srv\\webroot\\index.html", true},
        {L"C:\\srv\\webroot\\CON", true},
        {L"C:\\srv\\webroot\\nul", true},
        // The long form without a drive or a share names the system's own objects.
        {L"\\\\?\\pipe\\webserver", true},
        {L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\webserver", true},
        {L"\\\\?\\CON", true},
        {L"\\\\?\\C:", true},
        // With one, a reserved name is a file like any other.
        {L"\\\\?\\C:\\srv\\webroot\\CON", false},
        {L"\\\\?\\UNC\\server\\share\\webroot\\index.html", false},
        {L"\\\\?\\unc\\server\\share\\webroot\\index.html", false},
        {L"C:\\srv\\webroot\\COM1.html", false},
        {L"C:\\srv\\webroot\\img\\AUX.gif", false},
        {L"C:\\srv\\webroot\\LPT1.txt", false},
    };
    for (const DeviceCase& c : cases) {
        std::string utf8;
        ASSERT_TRUE(platform::Utf8FromWide(c.path, utf8));
        // A name that this system does not take for a device names a file like any other.
        const bool device = c.everywhere || SystemTakesForADevice(c.path);
        EXPECT_EQ(platform::FileCallPath(utf8).empty(), device) << utf8;
    }
}

TEST(WidePath, APipeIsNeverOpenedAsAFile) {
    // A pipe of the test's own, waiting for its client: an open of its path connects one.
    const std::wstring name = L"webserver-test-" + std::to_wstring(GetCurrentProcessId());
    HANDLE pipe = CreateNamedPipeW((L"\\\\.\\pipe\\" + name).c_str(),
                                   PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED waiting{};
    waiting.hEvent = connected;
    ASSERT_EQ(ConnectNamedPipe(pipe, &waiting), FALSE);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    for (const std::wstring& path : {L"\\\\.\\pipe\\" + name, L"\\\\?\\pipe\\" + name,
                                     L"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + name}) {
        std::string utf8;
        ASSERT_TRUE(platform::Utf8FromWide(path, utf8));
        platform::ReadOnlyFile file;
        EXPECT_EQ(file.Open(utf8), platform::OpenResult::kUnavailable) << utf8;
        EXPECT_EQ(WaitForSingleObject(connected, 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "opened: " << utf8;
    }
    // The pipe takes a client that opens it: the waits above could have seen one.
    HANDLE client = CreateFileW((L"\\\\.\\pipe\\" + name).c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(connected, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    static_cast<void>(CloseHandle(client));
    static_cast<void>(CancelIo(pipe));
    static_cast<void>(CloseHandle(pipe));
    static_cast<void>(CloseHandle(connected));
}

}  // namespace
