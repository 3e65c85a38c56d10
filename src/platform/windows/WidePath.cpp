// Conversions between UTF-8 and UTF-16 that never replace a character, the resolving of
// paths and their long-path form.
#include "platform/windows/WidePath.h"

#include <climits>

namespace {

const wchar_t* const kLongPrefix = L"\\\\?\\";
const wchar_t* const kLongSharePrefix = L"\\\\?\\UNC\\";
const wchar_t* const kSharePrefix = L"\\\\";
const wchar_t* const kDevicePrefix = L"\\\\.\\";

// Both conversions refuse what they would otherwise replace (with U+FFFD).
constexpr DWORD kRefuseInvalidUtf8 = MB_ERR_INVALID_CHARS;
constexpr DWORD kRefuseInvalidUtf16 = WC_ERR_INVALID_CHARS;

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool IsDriveLetter(wchar_t character) {
    return (character >= L'A' && character <= L'Z') || (character >= L'a' && character <= L'z');
}

// True when a full path leads into the device namespace: written so ("\\.\"), or in the
// long form with neither a drive nor a share after the prefix ("\\?\pipe\...",
// "\\?\GLOBALROOT\...", "\\?\CON"), where the system takes the rest as a name of its
// own objects.
bool LeadsIntoDevices(const std::wstring& fullPath) {
    if (StartsWith(fullPath, kDevicePrefix)) {
        return true;
    }
    if (!StartsWith(fullPath, kLongPrefix)) {
        return false;
    }
    const std::wstring rest = fullPath.substr(std::wstring(kLongPrefix).size());
    const bool onDrive =
        rest.size() >= 3 && IsDriveLetter(rest[0]) && rest[1] == L':' && rest[2] == L'\\';
    // The share prefix is matched in either case, as the system matches it.
    const bool onShare = rest.size() >= 4 && (rest[0] == L'U' || rest[0] == L'u') &&
                         (rest[1] == L'N' || rest[1] == L'n') &&
                         (rest[2] == L'C' || rest[2] == L'c') && rest[3] == L'\\';
    return !onDrive && !onShare;
}

// True when a full path holds a colon past its drive's own: a name with a stream after it.
bool HoldsAStreamName(const std::wstring& fullPath) {
    const std::wstring path = platform::WithoutLongPrefix(fullPath);
    const bool hasDrive = path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':';
    return path.find(L':', hasDrive ? 2 : 0) != std::wstring::npos;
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

std::wstring FullWidePath(const std::wstring& path) {
    const std::wstring source = path.empty() ? std::wstring(L".") : path;
    DWORD needed = GetFullPathNameW(source.c_str(), 0, nullptr, nullptr);
    // The size needed holds the terminating zero.
    if (needed == 0 || needed > kLongestWidePath + 1) {
        return std::wstring();
    }
    std::wstring full(needed, L'\0');
    DWORD length = GetFullPathNameW(source.c_str(), needed, full.data(), nullptr);
    // 0 is a failure; a length of the whole buffer or more is the size it would need.
    if (length == 0 || length >= needed) {
        return std::wstring();
    }
    full.resize(length);
    return HoldsAStreamName(full) ? std::wstring() : full;
}

std::wstring FileCallPath(const std::string& path) {
    std::wstring wide;
    if (!WideFromUtf8(path, wide)) {
        return std::wstring();
    }
    std::wstring full = FullWidePath(wide);
    if (full.empty() || LeadsIntoDevices(full)) {
        return std::wstring();
    }
    return WithLongPrefix(full);
}

}  // namespace platform
