// Standard output on POSIX as the console's writer meets it: a pipe that is full until its
// reader takes from it, one that does not block, and a write that a signal interrupts.
// Standard output is a pipe of the test's own while a case runs; what the case found is
// checked once standard output is back, so that a failure's report is not written into
// the pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/Console.h"
#include "support/RunAside.h"

namespace {

constexpr auto kLongestWait = std::chrono::seconds(30);

// A handler that does nothing: the signal only interrupts the call that it meets.
void Interrupt(int /*number*/) {}

// What a case found: whether the write said it wrote all, and what the pipe's reader got.
struct Written {
    bool ended = false;
    bool wrote = false;
    std::string read;
};

// Makes descriptor 1 a pipe, full before the write, and writes text to standard output on
// a thread of its own; sends that thread SIGUSR1 (caught without SA_RESTART) a few times
// while the pipe is full when signals is true; then takes from the pipe all that comes.
// Standard output is back when it returns.
Written WriteThroughAFullPipe(const std::string& text, bool nonBlocking, bool signals) {
    Written found;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return found;
    }
    // Full: a pipe that takes nothing more for the moment.
    static_cast<void>(fcntl(ends[1], F_SETFL, O_NONBLOCK));
    std::string filler(4096, 'f');
    std::size_t filled = 0;
    for (ssize_t count = 0; (count = write(ends[1], filler.data(), filler.size())) > 0;) {
        filled += static_cast<std::size_t>(count);
    }
    static_cast<void>(fcntl(ends[1], F_SETFL, nonBlocking ? O_NONBLOCK : 0));
    struct sigaction action {};
    action.sa_handler = Interrupt;
    sigemptyset(&action.sa_mask);
    struct sigaction before {};
    static_cast<void>(sigaction(SIGUSR1, &action, &before));
    std::fflush(stdout);
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    static_cast<void>(dup2(ends[1], STDOUT_FILENO));
    static_cast<void>(close(ends[1]));

    auto writer = std::make_shared<std::promise<pthread_t>>();
    std::future<pthread_t> thread = writer->get_future();
    auto copy = std::make_shared<std::string>(text);
    std::future<bool> wrote = RunAside([writer, copy] {
        writer->set_value(pthread_self());
        return platform::WriteToStandardOutput(copy->data(), copy->size());
    });
    if (thread.wait_for(kLongestWait) == std::future_status::ready) {
        const pthread_t running = thread.get();
        for (int signal = 0; signals && signal < 5; ++signal) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            static_cast<void>(pthread_kill(running, SIGUSR1));
        }
    }
    // The reader takes the filler, then the text; the pipe ends once the write has returned
    // and standard output is given back.
    std::string all;
    char bytes[4096];
    const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
    while (all.size() < filled + text.size()) {
        // Bounded: a write that never comes fails the case instead of hanging it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{ends[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        const ssize_t count = read(ends[0], bytes, sizeof bytes);
        if (count <= 0) {
            break;
        }
        all.append(bytes, static_cast<std::size_t>(count));
    }
    found.ended = wrote.wait_for(kLongestWait) == std::future_status::ready;
    found.wrote = found.ended && wrote.get();
    static_cast<void>(dup2(saved, STDOUT_FILENO));
    static_cast<void>(close(saved));
    static_cast<void>(close(ends[0]));
    static_cast<void>(sigaction(SIGUSR1, &before, nullptr));
    found.read = all.size() >= filled ? all.substr(filled) : std::string();
    return found;
}

TEST(PosixConsole, TextToAFullPipeGoesWholeOnceItsReaderTakesFromIt) {
    struct Case {
        const char* name;
        bool nonBlocking;
        bool signals;
    };
    const Case cases[] = {
        {"a pipe that blocks", false, false},
        {"a pipe that does not block", true, false},
        {"a pipe that blocks, and signals that interrupt the write", false, true},
    };
    // More than a pipe holds, so that it waits for room again after the reader has begun.
    std::string text;
    for (int line = 0; text.size() < 200 * 1024; ++line) {
        text += "Info: line " + std::to_string(line) + "\n";
    }
    for (const Case& c : cases) {
        const Written found = WriteThroughAFullPipe(text, c.nonBlocking, c.signals);
        ASSERT_TRUE(found.ended) << c.name << ": the write never returned";
        EXPECT_TRUE(found.wrote) << c.name;
        EXPECT_EQ(found.read == text, true)
            << c.name << ": " << found.read.size() << " of " << text.size() << " bytes came";
    }
}

}  // namespace
