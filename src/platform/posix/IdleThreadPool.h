// A pool of operating-system threads that run jobs one after another, so that a new job
// rarely pays for the start of a thread of its own.
//
// What a caller can rely on:
// - Each job runs on one operating-system thread from its start to its end, and no other
//   job runs on that thread meanwhile: two jobs that run at the same time always run on
//   two threads.
// - A thread whose job has returned is reused: it waits for the next job for a while
//   (see IdleThreadPool.cpp for how long) and then ends. At most kMostIdleThreads threads
//   wait at once; a thread whose job returns while that many wait ends at once.
// - A waiting thread spins for a moment, taking processor time, only while jobs have
//   lately come faster than a thread can sleep and be woken, and all spinning together
//   takes no more time than the jobs ran; otherwise it sleeps. A pool given no jobs takes
//   no processor time at all.
// - Thread-local state carries over from one job to the next on the same thread: a job
//   must not expect its thread-local variables to start fresh.
// - No call here throws. When memory or threads run out, the call says so in its result.
#pragma once

#include <cstddef>
#include <memory>

namespace platform::posix::idlethreads {

// The most threads that wait for a job at once.
constexpr std::size_t kMostIdleThreads = 256;

// One piece of work for a pool thread: run(context). The pool holds context, and with it
// whatever run needs, until run has returned.
struct Job {
    void (*run)(const std::shared_ptr<void>& context) = nullptr;
    std::shared_ptr<void> context;
};

// A thread of the pool that waits for its next job.
struct IdleThread;

// Sets aside a waiting thread for a job that Hand gives it later; until then the thread
// waits for that job alone, however long it takes. Returns the thread, or nullptr when
// none waits (or the pool could not be set up for lack of memory).
IdleThread* Reserve() noexcept;

// Gives job to the thread that Reserve returned for it, which starts it at once.
void Hand(IdleThread& thread, Job job) noexcept;

// Starts a new operating-system thread that runs job and then joins the waiting threads.
// Returns false, having run nothing, when no thread could be started because threads or
// memory ran out.
bool Start(Job job) noexcept;

}  // namespace platform::posix::idlethreads
