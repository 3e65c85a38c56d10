// The executable's full path on Windows, checked against what the wide-character call
// reports, and how a path in the system's code page is cut.
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace {

// The longest path that the wide-character calls take, in UTF-16 units.
constexpr DWORD kLongestWidePath = 32768;

// Reads the executable's path in UTF-16, as the system keeps it. Empty when it cannot be
// read whole.
std::wstring ReadWidePath() {
    std::vector<wchar_t> buffer(kLongestWidePath, L'\0');
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kLongestWidePath);
    if (length == 0 || length >= kLongestWidePath) {
        return std::wstring();
    }
    return std::wstring(buffer.data(), length);
}

// Converts text to the active code page without best fit, so that a character that the
// code page lacks is never replaced by a look-alike. Returns false when the text does not
// convert whole and exactly.
bool ToCodePageExactly(const std::wstring& text, std::string& converted) {
    const UINT codePage = GetACP();
    // UTF-8 holds every character; for it the call takes neither the best-fit flag nor the
    // question whether the default character was used, and refuses an unpaired surrogate.
    const bool isUtf8 = codePage == CP_UTF8;
    const DWORD flags = isUtf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultAnswer = isUtf8 ? nullptr : &usedDefault;
    const int length = static_cast<int>(text.size());
    int size = WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, nullptr,
                                   usedDefaultAnswer);
    if (size <= 0 || usedDefault != FALSE) {
        return false;
    }
    converted.assign(static_cast<std::size_t>(size), '\0');
    size = WideCharToMultiByte(codePage, flags, text.data(), length, converted.data(), size,
                               nullptr, usedDefaultAnswer);
    return size == static_cast<int>(converted.size()) && usedDefault == FALSE;
}

}  // namespace

namespace platform {

ExecutablePathReading ReadExecutablePathExactly() {
    char buffer[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (length == 0) {
        return {std::string(), ExecutablePathFault::kUnreadable};
    }
    // A length of the whole buffer means the path was cut.
    if (length >= MAX_PATH) {
        return {std::string(), ExecutablePathFault::kTooLong};
    }
    std::string path(buffer, length);
    // The code-page call converts with best fit and puts "?" where it finds no character;
    // the wide call keeps the path as it is. The two agree only when nothing was replaced.
    // Where the executable's manifest setting of UTF-8 is honoured they always agree; a
    // system that ignores it is caught here.
    std::wstring wide = ReadWidePath();
    if (wide.empty()) {
        return {std::string(), ExecutablePathFault::kUnreadable};
    }
    std::string exact;
    if (!ToCodePageExactly(wide, exact) || exact != path) {
        return {std::string(), ExecutablePathFault::kNotInCodePage};
    }
    return {path, ExecutablePathFault::kNone};
}

bool IsLeadByte(char byte) {
    // In a double-byte code page (932, 936, 949, 950) the second byte of a character can
    // have the value of "\"; UTF-8 has no lead bytes in this sense.
    return IsDBCSLeadByte(static_cast<BYTE>(byte)) != FALSE;
}

}  // namespace platform
