#pragma once

#include <future>
#include <thread>
#include <utility>

// Runs call on a detached thread of its own and returns the future of its result, so that a
// call that stays blocked fails the test that waits on the future instead of hanging it. The
// call must hold copies of all that it uses: it may outlive the test.
template <typename Call>
auto RunAside(Call call) {
    std::packaged_task<decltype(call())()> task(std::move(call));
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
}
