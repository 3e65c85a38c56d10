// The Windows build's own conversions between the server's UTF-8 and the system's UTF-16,
// and the long-path form of its file calls.
#include "platform/windows/WidePath.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
