#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string_view>

// The most console text that waits for the process's console: about 25,000 lines of the
// listening line, so that a console held for minutes (a selection, a paused terminal)
// misses nothing of a busy server; as much as one log file holds before it is moved aside.
inline constexpr std::size_t kConsoleQueueBytes = 1024 * 1024;

// The most text that the process's writer hands to the console at once, besides what waits.
inline constexpr std::size_t kConsolePieceBytes = 64 * 1024;

// How long the process, at its exit, gives its console to show what still waits: enough
// for any console that takes output, short enough that a stop is never held up for long.
inline constexpr std::chrono::milliseconds kConsoleExitWait{500};

// Where a console queue's writer sends the text.
class ConsoleOutput {
  public:
    virtual ~ConsoleOutput() = default;

    // Writes size bytes (1 or more, UTF-8 that ends on a whole character), all of them,
    // waiting as long as the console takes. Returns false when the console refused the
    // text, which is then lost. Never throws.
    virtual bool Write(const char* text, std::size_t size) = 0;
};

// The console's text on its way out: whoever has text for the console appends it and goes
// on at once, and one writer thread of the queue's own writes it, in the order it came and
// unchanged, as fast as the console takes it. So a console that takes nothing (a pipe that
// nobody reads, a paused terminal, a selection in a Windows console) holds no caller: its
// text waits in the queue and is shown late. Past the queue's size a text is dropped and
// its lines are counted; once text fits again, one line comes first that says how many
// lines the console missed and that log.txt has them (the console's line alone: the log
// file has every line). A queue is never destroyed: its writer runs until the process ends.
class ConsoleQueue {
  public:
    // Returns the process's console: standard output, with kConsoleQueueBytes of text
    // waiting at most. Made on the first call in storage of its own, without allocating, and
    // never destroyed, since a thread may still log while the process exits; at the exit,
    // gives its writer kConsoleExitWait to show what waits, then lets the process end.
    static ConsoleQueue& Instance();

    // A queue that writes to output, keeping the waiting text in queueBytes of queueStorage
    // and handing the writer pieces of at most pieceBytes (4 or more) of pieceStorage. The
    // output and the storage must last as long as the process. Starts no thread: the first
    // Append or WaitUntilWritten does. Never throws.
    ConsoleQueue(ConsoleOutput& output, char* queueStorage, std::size_t queueBytes,
                 char* pieceStorage, std::size_t pieceBytes);

    ConsoleQueue(const ConsoleQueue&) = delete;
    ConsoleQueue& operator=(const ConsoleQueue&) = delete;

    // Appends one text, made of parts one after another: whole lines, each ending in "\n".
    // Never waits for the console. Returns true when the text is queued; false when it does
    // not fit in what is left of the queue, and is dropped and counted. Starts the writer
    // thread when it has not started yet; when no thread can be started (threads or memory
    // have run out) the text waits and the next call tries again. Never throws.
    bool Append(std::initializer_list<std::string_view> parts);

    // Waits until every text appended before the call has been handed to the output and
    // the output has returned, or until bound has passed. Returns true when nothing is left
    // to write. Never throws.
    bool WaitUntilWritten(std::chrono::milliseconds bound);

  private:
    struct Writer;

    void StartWriter();
    bool Queue(std::initializer_list<std::string_view> parts, std::size_t size);
    void QueueNotice();
    void Put(std::string_view text);
    std::size_t TakePiece();
    void FinishPiece(std::size_t size);
    void WriteForever();

    ConsoleOutput& output;
    char* const queue;
    const std::size_t queueBytes;
    char* const piece;
    const std::size_t pieceBytes;

    std::mutex lock;
    // Signalled for the writer when text has been queued while it waited for some.
    std::condition_variable textQueued;
    bool writerWaits = false;
    // Signalled when the writer has written a piece.
    std::condition_variable pieceWritten;
    // The waiting text: used bytes from first on, going round the end of the queue.
    std::size_t first = 0;
    std::size_t used = 0;
    // Bytes ever queued, and ever written: a waiter waits for the count it saw queued.
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    // Lines dropped since the last line that says so.
    std::uint64_t missedLines = 0;
    bool writerStarted = false;
};
