/*
 * Replaces global operator new and delete with forms over malloc and free that can fail on demand.
 * The forms of new here all go through Allocate, which spends the calling thread's allowance; the
 * throwing ones turn its null into std::bad_alloc. Deleting gives no allowance back.
 */
#include "support/FailingAllocation.h"

#include <cstdlib>
#include <new>

namespace {

// How many more allocations the thread may make; negative for no limit. Constant-
// initialised, so that reading it allocates nothing.
thread_local long allowedAllocations = -1;

void* Allocate(std::size_t size) noexcept {
    // Zero is never counted down further, so after FailAfter(2) two allocations succeed and each
    // later one fails until the allowance is set again.
    if (allowedAllocations == 0) {
        return nullptr;
    }
    if (allowedAllocations > 0) {
        --allowedAllocations;
    }
    // malloc(0) may return null, which would pass for a failure here.
    return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size) {
    void* memory = Allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

}  // namespace

namespace failingallocation {

void FailAfter(long allowed) {
    // A negative count would otherwise mean no limit.
    allowedAllocations = allowed < 0 ? 0 : allowed;
}

void AllowAll() {
    allowedAllocations = -1;
}

}  // namespace failingallocation

void* operator new(std::size_t size) {
    return AllocateOrThrow(size);
}

void* operator new[](std::size_t size) {
    return AllocateOrThrow(size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete[](void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
