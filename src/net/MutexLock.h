#pragma once

#include "platform/Platform.h"

// Holds a mutex made by CreateMutexA for the life of the object.
class MutexLock {
  public:
    explicit MutexLock(HANDLE heldMutex) : mutex(heldMutex) {
        static_cast<void>(WaitForSingleObject(mutex, INFINITE));
    }
    ~MutexLock() { static_cast<void>(ReleaseMutex(mutex)); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    HANDLE mutex;
};
