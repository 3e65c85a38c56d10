// The few things that tests need from the operating system and that only one of the two
// systems has. Each system implements them in its own file.
#pragma once

#include <filesystem>

namespace testplatform {

// Makes a named pipe at path. Returns false where the system has no named pipes in its
// file system, or when the pipe could not be made; the caller then skips its case.
bool MakeNamedPipe(const std::filesystem::path& path);

}  // namespace testplatform
