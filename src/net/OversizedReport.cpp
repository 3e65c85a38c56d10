#include "net/OversizedReport.h"

namespace {

// Adds the count taken to the one kept: the replies add up, the latest and the limit are
// those of the count taken, when it has any.
void Add(OversizedCount& kept, const OversizedCount& taken) {
    if (taken.replies == 0) {
        return;
    }
    kept.replies += taken.replies;
    kept.latestBytes = taken.latestBytes;
    kept.limitBytes = taken.limitBytes;
}

// Returns the part of the line for the replies of count past the limit named limitName.
std::string CountText(const OversizedCount& count, const char* limitName) {
    const std::string latest = std::to_string(count.latestBytes) + " bytes";
    const std::string limit = ", larger than the " + std::string(limitName) + " of " +
                              std::to_string(count.limitBytes) + " bytes";
    if (count.replies == 1) {
        return "1 reply of " + latest + limit;
    }
    return std::to_string(count.replies) + " replies, the latest of " + latest + limit;
}

}  // namespace

std::optional<OversizedReplyCounts> OversizedReport::Observe(const OversizedReplyCounts& taken,
                                                             std::int64_t now) noexcept {
    Add(held.pastBudget, taken.pastBudget);
    Add(held.pastLargestReply, taken.pastLargestReply);
    if (!held.Any() || (everTold && now - lastTold < kRepeatMilliseconds)) {
        return std::nullopt;
    }
    const OversizedReplyCounts told = held;
    held = OversizedReplyCounts();
    everTold = true;
    lastTold = now;
    return told;
}

std::string OversizedRepliesText(const OversizedReplyCounts& counts) {
    std::string text = "refused replies too large to send: ";
    if (counts.pastBudget.replies > 0) {
        text += CountText(counts.pastBudget, "reply budget");
    }
    if (counts.pastBudget.replies > 0 && counts.pastLargestReply.replies > 0) {
        text += "; and ";
    }
    if (counts.pastLargestReply.replies > 0) {
        text += CountText(counts.pastLargestReply, "largest reply");
    }
    return text;
}
