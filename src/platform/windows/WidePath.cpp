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

// Converts text whole into converted with convert, a call of the shape of
// MultiByteToWideChar's last four arguments: asked first for the size, then for the
// characters. Returns false, with converted empty, when the call refuses the text.
template <typename Source, typename Target, typename Convert>
bool ConvertWhole(const Source& text, Target& converted, Convert convert) {
    converted.clear();
    if (text.empty()) {
        return true;
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const int length = static_cast<int>(text.size());
    int size = convert(text.data(), length, nullptr, 0);
    if (size <= 0) {
        return false;
    }
    converted.assign(static_cast<std::size_t>(size), typename Target::value_type());
    size = convert(text.data(), length, converted.data(), size);
    if (size != static_cast<int>(converted.size())) {
        converted.clear();
        return false;
    }
    return true;
}

}  // namespace

namespace platform {

bool WideFromUtf8(const std::string& text, std::wstring& converted) {
    return ConvertWhole(text, converted, [](const char* from, int length, wchar_t* to, int size) {
        return MultiByteToWideChar(CP_UTF8, kRefuseInvalidUtf8, from, length, to, size);
    });
}

bool Utf8FromWide(const std::wstring& text, std::string& converted) {
    // For UTF-8 the call takes neither the best-fit flag nor the question whether a default
    // character was used.
    return ConvertWhole(text, converted, [](const wchar_t* from, int length, char* to, int size) {
        return WideCharToMultiByte(CP_UTF8, kRefuseInvalidUtf16, from, length, to, size, nullptr,
                                   nullptr);
    });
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
