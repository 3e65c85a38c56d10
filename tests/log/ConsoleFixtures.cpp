/*
 * Lets a test stop a console queue's writer inside a write and see what it wrote. One mutex guards
 * the gate, the counters and the kept pieces, and one condition variable signals both an entered
 * write and a changed gate. Tests hold the gate, wait for the entry, then let writes go on.
 */
#include "ConsoleFixtures.h"

#include <gtest/gtest.h>

#include <chrono>

bool RecordingConsole::Write(const char* text, std::size_t size) {
    std::unique_lock<std::mutex> guard(lock);
    ++calls;
    changed.notify_all();
    changed.wait(guard, [this] { return allowed != 0; });
    if (allowed > 0) {
        --allowed;
    }
    if (refused > 0) {
        --refused;
        return false;
    }
    pieces.emplace_back(text, size);
    return true;
}

void RecordingConsole::Hold() {
    std::lock_guard<std::mutex> guard(lock);
    allowed = 0;
}

void RecordingConsole::LetThrough(int count) {
    std::lock_guard<std::mutex> guard(lock);
    // An open gate stays at -1: adding 2 would give 1 and hold the second write from then on.
    allowed = allowed < 0 ? allowed : allowed + count;
    changed.notify_all();
}

void RecordingConsole::Release() {
    std::lock_guard<std::mutex> guard(lock);
    allowed = -1;
    changed.notify_all();
}

void RecordingConsole::Refuse(int count) {
    std::lock_guard<std::mutex> guard(lock);
    refused += count;
}

bool RecordingConsole::WaitForCalls(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10),
                            [this, count] { return calls >= count; });
}

int RecordingConsole::Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
}

std::vector<std::string> RecordingConsole::Pieces() {
    std::lock_guard<std::mutex> guard(lock);
    return pieces;
}

std::string RecordingConsole::Text() {
    std::string text;
    // Pieces locks the non-recursive mutex itself, so it must not be held here.
    for (const std::string& piece : Pieces()) {
        text += piece;
    }
    return text;
}

// queue is declared last, so the output and both storages exist before it receives them.
TestConsole::TestConsole(std::size_t queueBytes, std::size_t pieceBytes)
    : queueStorage(queueBytes),
      pieceStorage(pieceBytes),
      queue(output, queueStorage.data(), queueBytes, pieceStorage.data(), pieceBytes) {}

TestConsole& MakeTestConsole(std::size_t queueBytes, std::size_t pieceBytes) {
    return *new TestConsole(queueBytes, pieceBytes);
}

std::string CapturedConsole() {
    // Text still queued would miss the capture, so the wait comes first; a timeout fails the test
    // but still ends the capture.
    EXPECT_TRUE(ConsoleQueue::Instance().WaitUntilWritten(std::chrono::seconds(10)))
        << "the console's writer did not write within 10 s";
    return testing::internal::GetCapturedStdout();
}
