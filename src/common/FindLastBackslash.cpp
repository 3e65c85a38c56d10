#include "common/FindLastBackslash.h"

#include "platform/Platform.h"

std::string::size_type FindLastBackslash(const std::string& text) {
    // Read from the front, since only there is it plain where a character begins: in a
    // double-byte code page the second byte of a character can have the value of "\".
    std::string::size_type found = std::string::npos;
    for (std::string::size_type index = 0; index < text.size(); ++index) {
        if (platform::IsLeadByte(text[index])) {
            ++index;
        } else if (text[index] == '\\') {
            found = index;
        }
    }
    return found;
}
