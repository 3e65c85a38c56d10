#pragma once

#include <optional>
#include <string>

// Returns the full path of the running executable, with "\" between its folders, or
// nothing when the path cannot be read whole (it is longer than the platform's path
// limit, or the system does not report it). The path is read once, at the first call.
const std::optional<std::string>& ReadExecutablePath();
