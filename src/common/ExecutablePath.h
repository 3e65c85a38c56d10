#pragma once

#include <optional>
#include <string>

// Returns the full path of the running executable, with "\" between its folders, or
// nothing when the server cannot find its own folders from it exactly (see
// ExecutablePathProblem). The path is read and checked once, at the first call of either.
const std::optional<std::string>& ReadExecutablePath();

// Returns why ReadExecutablePath gives nothing, in plain words for the log, or an empty
// text when it gives the path.
const std::string& ExecutablePathProblem();
