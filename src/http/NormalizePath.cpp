#include "http/NormalizePath.h"

#include <algorithm>

namespace {

// Replaces the leftmost occurrence of pattern by "/" until none is left.
void CollapseToSlash(std::string& text, const std::string& pattern) {
    std::string::size_type from = 0;
    std::string::size_type found = text.find(pattern, from);
    while (found != std::string::npos) {
        text.replace(found, pattern.size(), "/");
        // Nothing before found matched, so a new occurrence must include the "/" just
        // written: searching again from pattern.size() - 1 characters before it finds the
        // same leftmost occurrence as a search from the beginning.
        from = found >= pattern.size() - 1 ? found - (pattern.size() - 1) : 0;
        found = text.find(pattern, from);
    }
}

}  // namespace

std::string NormalizePath(const std::string& path) {
    std::string normalized = path;
    CollapseToSlash(normalized, "/../");
    CollapseToSlash(normalized, "/./");
    std::replace(normalized.begin(), normalized.end(), '/', '\\');
    return normalized;
}
