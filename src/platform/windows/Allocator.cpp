// The C runtime's heap on Windows: nothing to set for the reply blocks, and its give-back.
#include "platform/Allocator.h"

#include <malloc.h>

namespace platform {

void PrepareReplyMemory() {
    // Nothing to set: the heap gives a block of more than about half a mebibyte back to the
    // system as soon as it is freed, and keeps only smaller ones.
}

void ReturnFreedMemory() {
    static_cast<void>(_heapmin());
}

}  // namespace platform
