// Paths in the system's form, what stands at them, and the renaming of files: implemented in
// Paths.cpp of each system.
#pragma once

#include <string>

namespace platform {

// Turns a path in the server's own form, in UTF-8 with "\" between folders, into one that
// the file calls take, those below and those of Files.h (on Windows the server's form
// itself: they convert it to the system's wide characters, in the form that has no length
// limit but the system's longest path). Throws std::bad_alloc when memory runs out.
std::string ToNativePath(const std::string& path);

// Resolves a path the way the file system does, without touching the disk: a relative path
// is taken against the current folder, "." segments are dropped and a ".." segment removes
// the segment before it, never climbing above the root. Takes and returns the server's
// own form, with "\" between folders. Returns an empty text when the path cannot be
// resolved (the current folder cannot be read, or the result passes the system's longest
// path: 4,095 bytes on Linux, 32,767 UTF-16 units on Windows), and on Windows also for a
// path that holds a colon past its drive's own ("C:"), since a Windows file name never
// holds one and "page.html:name" would name a stream of the file. Throws std::bad_alloc
// when memory runs out.
std::string ResolveFullPath(const std::string& path);

// What stands at a path, as a folder that the server serves from sees it.
enum class FolderState {
    // A folder, or a link to one.
    kFolder,
    // Nothing: the path names no entry, or a folder on its way is missing or is a file.
    kMissing,
    // Something that is not a folder: a file, a device, a pipe; on POSIX also a link that
    // leads nowhere.
    kNotAFolder,
    // The system does not say (a folder on the way may not be searched, the path is too
    // long for it, or is no path that it takes).
    kUnknown,
};

// Returns what stands at a native path; touches nothing. POSIX follows links; Windows takes
// a link as what it is marked to be (a link to a folder counts as a folder). Throws only
// when memory runs out.
FolderState LookAtFolder(const std::string& nativePath);

// Renames a file, refusing to replace a file that already has the new name. A file that is
// open as an UpdatableFile (Files.h) can be renamed. Returns true when the file was renamed.
// On Windows, throws std::bad_alloc when memory for the paths' wide form runs out.
bool RenameFileNoReplace(const std::string& fromNativePath, const std::string& toNativePath);

}  // namespace platform
