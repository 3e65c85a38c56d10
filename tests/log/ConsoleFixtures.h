// What the tests of the console need: an output that keeps what it is given and can be
// held like a console that takes nothing, queues of their own, and standard output as a
// test captures it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "log/ConsoleQueue.h"

// A console output that keeps every piece that it is given, in order. It can be held: a
// write then waits inside Write, as on a console that takes nothing, until it is let go.
class RecordingConsole final : public ConsoleOutput {
  public:
    bool Write(const char* text, std::size_t size) override;

    // Every later write waits inside Write until LetThrough or Release.
    void Hold();

    // Lets count more writes through while held.
    void LetThrough(int count);

    // Lets every write through from now on.
    void Release();

    // The next count writes return false and keep nothing.
    void Refuse(int count);

    // Waits up to 10 s until Write has been entered calls times in all. Returns whether it
    // has.
    bool WaitForCalls(int calls);

    // How many times Write has been entered.
    int Calls();

    // The pieces kept, in order, and all of them as one text.
    std::vector<std::string> Pieces();
    std::string Text();

  private:
    std::mutex lock;
    std::condition_variable changed;
    // Writes let through before the next is held; -1 for every write.
    int allowed = -1;
    int refused = 0;
    int calls = 0;
    std::vector<std::string> pieces;
};

// A console queue of a test, with its recording output and its storage. Its writer runs
// until the process ends, so it is made to last as long (MakeTestConsole).
struct TestConsole {
    TestConsole(std::size_t queueBytes, std::size_t pieceBytes);

    RecordingConsole output;
    std::vector<char> queueStorage;
    std::vector<char> pieceStorage;
    ConsoleQueue queue;
};

// Returns a new console queue of queueBytes that hands its output pieces of at most
// pieceBytes; it is never freed.
TestConsole& MakeTestConsole(std::size_t queueBytes, std::size_t pieceBytes);

// Waits until the process's console has written what it was given, then returns what
// standard output took since testing::internal::CaptureStdout.
std::string CapturedConsole();
