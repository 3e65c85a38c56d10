// Paths for the system's wide-character calls: the server's UTF-8 in UTF-16, resolved as
// the system resolves it, in the long-path form.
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

// Returns the full form of path as the system resolves it, without touching the disk
// (relative to the current folder, "." and ".." folded, a reserved device name turned into
// its device; an empty path names the current folder). The limit is the system's longest
// path, counted in UTF-16 units as the system counts it. Returns an empty text when the
// path cannot be resolved, passes that limit, or holds a colon past the drive's own ("C:"):
// a Windows file name never holds one, and "page.html:name" or "page.html::$DATA" would
// reach a named stream of a file, or the file itself under another name.
std::wstring FullWidePath(const std::wstring& path);

// Returns the path that the wide-character file calls take for a path in the server's
// form: resolved by FullWidePath, then in the long-path form, so that its length never
// keeps a file out of reach. Empty for a path that is not UTF-8, that FullWidePath
// refuses, or that leads into the device namespace ("\\.\"), as the reserved device
// names (CON, NUL, AUX, COM1, LPT1, in any folder and also with an extension) and pipes
// do, and as a path in the long form does that names neither a drive nor a share
// ("\\?\pipe\...", "\\?\CON"): such a path is refused before it is opened, since opening
// a port or a pipe can act on the device or on the program at its other end. Throws only
// when memory runs out.
std::wstring FileCallPath(const std::string& path);

}  // namespace platform
