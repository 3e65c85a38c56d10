// Conversions between UTF-8 and UTF-16 that never replace a character, and the long-path
// form.
#include "platform/windows/WidePath.h"

#include <climits>

namespace {

const wchar_t* const kLongPrefix = L"\\\\?\\";
const wchar_t* const kLongSharePrefix = L"\\\\?\\UNC\\";
const wchar_t* const kSharePrefix = L"\\\\";

// Both conversions refuse what they would otherwise replace (with U+FFFD).
constexpr DWORD kRefuseInvalidUtf8 = MB_ERR_INVALID_CHARS;
constexpr DWORD kRefuseInvalidUtf16 = WC_ERR_INVALID_CHARS;

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

namespace platform {

bool WideFromUtf8(const std::string& text, std::wstring& converted) {
    converted.clear();
    if (text.empty()) {
        return true;
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const int length = static_cast<int>(text.size());
    int size = MultiByteToWideChar(CP_UTF8, kRefuseInvalidUtf8, text.data(), length, nullptr, 0);
    if (size <= 0) {
        return false;
    }
    converted.assign(static_cast<std::size_t>(size), L'\0');
    size = MultiByteToWideChar(CP_UTF8, kRefuseInvalidUtf8, text.data(), length, converted.data(),
                               size);
    if (size != static_cast<int>(converted.size())) {
        converted.clear();
        return false;
    }
    return true;
}

bool Utf8FromWide(const std::wstring& text, std::string& converted) {
    converted.clear();
    if (text.empty()) {
        return true;
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const int length = static_cast<int>(text.size());
    // For UTF-8 the call takes neither the best-fit flag nor the question whether a default
    // character was used.
    int size = WideCharToMultiByte(CP_UTF8, kRefuseInvalidUtf16, text.data(), length, nullptr, 0,
                                   nullptr, nullptr);
    if (size <= 0) {
        return false;
    }
    converted.assign(static_cast<std::size_t>(size), '\0');
    size = WideCharToMultiByte(CP_UTF8, kRefuseInvalidUtf16, text.data(), length, converted.data(),
                               size, nullptr, nullptr);
    if (size != static_cast<int>(converted.size())) {
        converted.clear();
        return false;
    }
    return true;
}

std::wstring WithLongPrefix(const std::wstring& fullPath) {
    if (StartsWith(fullPath, kLongPrefix)) {
        return fullPath;
    }
    if (StartsWith(fullPath, kSharePrefix)) {
        return kLongSharePrefix + fullPath.substr(std::wstring(kSharePrefix).size());
    }
    return kLongPrefix + fullPath;
}

std::wstring WithoutLongPrefix(const std::wstring& path) {
    if (StartsWith(path, kLongSharePrefix)) {
        return kSharePrefix + path.substr(std::wstring(kLongSharePrefix).size());
    }
    if (StartsWith(path, kLongPrefix)) {
        return path.substr(std::wstring(kLongPrefix).size());
    }
    return path;
}

}  // namespace platform
