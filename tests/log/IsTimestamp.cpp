/*
 * Matches a text against a pattern in which "d" stands for a digit and other characters for
 * themselves; only the form counts, so a month of 99 passes.
 */
#include "IsTimestamp.h"

#include <cctype>
#include <cstddef>

bool IsTimestamp(const std::string& text, char separator) {
    const std::string form = std::string("dddd-dd-dd dd") + separator + "dd" + separator + "dd";
    if (text.size() != form.size()) {
        return false;
    }
    for (std::size_t index = 0; index < form.size(); ++index) {
        // The cast is needed because isdigit does not accept the negative values a plain char can
        // have.
        const bool digit = std::isdigit(static_cast<unsigned char>(text[index])) != 0;
        if (form[index] == 'd' ? !digit : text[index] != form[index]) {
            return false;
        }
    }
    return true;
}
