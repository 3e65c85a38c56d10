#include "common/FindLastBackslash.h"

std::string::size_type FindLastBackslash(const std::string& text) {
    // The server's paths are UTF-8, in which every byte of a character of more than one
    // byte is 0x80 or above: a byte of the value of "\" is always the character itself.
    return text.rfind('\\');
}
