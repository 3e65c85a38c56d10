#pragma once

#include <string>

// Turns a request path into the form that is appended to the web root: every "/../" is
// replaced by "/" until none is left, then every "/./" likewise, then every "/" becomes
// "\". Nothing else changes: ".." is not resolved against the segment before it, and a
// path without a leading "/" gains no leading "\". This does not keep a path inside the
// web root; the responder checks that. Throws std::bad_alloc when memory runs out.
std::string NormalizePath(const std::string& path);
