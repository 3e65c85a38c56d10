#include "common/FindLastBackslash.h"

std::string::size_type FindLastBackslash(const std::string& text) {
    return text.rfind('\\');
}
