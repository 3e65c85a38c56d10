// Paths for the system's wide-character calls: the server's UTF-8 in UTF-16, and the
// long-path form.
#pragma once

#include <string>

#include "platform/windows/WindowsApi.h"

namespace platform {

// The longest path that the wide-character calls take, in UTF-16 units, without its
// terminating zero.
inline constexpr DWORD kLongestWidePath = 32767;

// Converts UTF-8 text to UTF-16 into converted. Returns false, with converted empty, when
// text is not valid UTF-8 (no byte is ever replaced); throws only when memory runs out.
bool WideFromUtf8(const std::string& text, std::wstring& converted);

// Converts UTF-16 text to UTF-8 into converted. Returns false, with converted empty, when
// text holds half of a surrogate pair, which has no form in UTF-8; throws only when memory
// runs out.
bool Utf8FromWide(const std::wstring& text, std::string& converted);

// Returns a full path ("C:\...", or "\\server\share\..." for a share) in the long-path
// form, which the wide-character calls take at any length up to kLongestWidePath and as it
// is, without folding "." or ".." again: "\\?\C:\..." or "\\?\UNC\server\share\...". A path
// already in that form is returned as it is.
std::wstring WithLongPrefix(const std::wstring& fullPath);

// Returns a path in its ordinary form, without the long-path prefix that WithLongPrefix
// adds; a path without it is returned as it is.
std::wstring WithoutLongPrefix(const std::wstring& path);

}  // namespace platform
