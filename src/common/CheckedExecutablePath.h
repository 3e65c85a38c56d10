#pragma once

#include <cstddef>
#include <optional>
#include <string>

// The longest name that the server gives a file of its own in the executable's folder: a
// moved-aside log file, "2026-12-18 10-05-03 log.txt". Every path that the server makes
// from its executable's path (its log files, its web root with the index page) is at most
// this much longer than that path, so an executable's path that leaves this much room
// within the system's path limit leaves room for all of them.
inline constexpr std::size_t kLongestOwnFileName = 27;

// Returns the full path of the running executable, with "\" between its folders, or
// nothing when the server cannot find its own folders from it exactly (see
// ExecutablePathProblem). The path is read and checked once, at the first call of either.
const std::optional<std::string>& ReadExecutablePath();

// Returns why ReadExecutablePath gives nothing, in plain words for the log, or an empty
// text when it gives the path.
const std::string& ExecutablePathProblem();
