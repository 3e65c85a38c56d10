// Allocations that fail on purpose, for tests of what code does when memory runs out.
//
// A test executable that links FailingAllocation.cpp replaces the global operator new and
// operator delete with its own, which take their memory from malloc and free. Each thread
// allocates freely until it asks otherwise; only operator new is counted, not malloc.
#pragma once

namespace failingallocation {

// Lets the calling thread allocate through operator new allowed more times; each later
// allocation on it fails, with std::bad_alloc or, from the nothrow forms, nullptr.
void FailAfter(long allowed);

// Lets the calling thread allocate freely again.
void AllowAll();

// FailAfter(allowed) for the life of the object, then AllowAll.
class FailingScope {
  public:
    explicit FailingScope(long allowed) { FailAfter(allowed); }
    ~FailingScope() { AllowAll(); }
    FailingScope(const FailingScope&) = delete;
    FailingScope& operator=(const FailingScope&) = delete;
};

}  // namespace failingallocation
