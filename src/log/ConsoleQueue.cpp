#include "log/ConsoleQueue.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Platform.h"

namespace {

// How long the writer, woken by text after a quiet spell, waits for more to come with it.
constexpr DWORD kGatherMilliseconds = 1;

// The process's console.
class StandardOutput final : public ConsoleOutput {
  public:
    bool Write(const char* text, std::size_t size) override {
        return platform::WriteToStandardOutput(text, size);
    }
};

// All that the process's console needs, in one block of storage that is never freed: its
// writer may still run while the process exits and static objects are destroyed.
struct ProcessConsole {
    StandardOutput output;
    char queue[kConsoleQueueBytes];
    char piece[kConsolePieceBytes];
    ConsoleQueue console{output, queue, kConsoleQueueBytes, piece, kConsolePieceBytes};
};

void ShowWhatWaitsBeforeExit() {
    static_cast<void>(ConsoleQueue::Instance().WaitUntilWritten(kConsoleExitWait));
}

// The line that says how many lines the console missed, made without allocating.
class MissedLinesLine {
  public:
    explicit MissedLinesLine(std::uint64_t lines) {
        Add("Error: the console missed ");
        const std::to_chars_result end = std::to_chars(text + size, text + sizeof text, lines);
        size = static_cast<std::size_t>(end.ptr - text);
        Add(lines == 1 ? " line" : " lines");
        Add("; log.txt has them\n");
    }

    std::string_view Text() const { return std::string_view(text, size); }

  private:
    void Add(std::string_view part) {
        std::memcpy(text + size, part.data(), part.size());
        size += part.size();
    }

    // The words, and the 20 digits of the largest count.
    char text[80] = {};
    std::size_t size = 0;
};

bool IsContinuationByte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The bytes of the UTF-8 character that starts with byte, or 1 for a byte that starts none.
std::size_t CharacterLength(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    if (value >= 0xF0 && value <= 0xF4) {
        return 4;
    }
    if (value >= 0xE0) {
        return value <= 0xEF ? 3 : 1;
    }
    return value >= 0xC2 ? 2 : 1;
}

// Returns how many of the size bytes of text to write so that the end cuts no UTF-8
// character in two (the console's wide-character call converts each piece by itself): size
// itself, or less by the first bytes of a character whose rest comes later. Never 0 for a
// size of 1 or more.
std::size_t WholeCharacters(const char* text, std::size_t size) {
    std::size_t start = size;
    // A character has at most three bytes after its first.
    while (start > 0 && size - start < 3 && IsContinuationByte(text[start - 1])) {
        --start;
    }
    if (start == 0) {
        return size;
    }
    const std::size_t lead = start - 1;
    if (size - lead >= CharacterLength(text[lead])) {
        return size;
    }
    return lead > 0 ? lead : size;
}

// Copies text into the ring of ringBytes at position at, going round its end.
void CopyIntoRing(char* ring, std::size_t ringBytes, std::size_t at, std::string_view text) {
    std::size_t copied = 0;
    while (copied < text.size()) {
        const std::size_t run = std::min(text.size() - copied, ringBytes - at);
        std::memcpy(ring + at, text.data() + copied, run);
        copied += run;
        at = (at + run) % ringBytes;
    }
}

// Copies size bytes out of the ring of ringBytes from position at, going round its end.
void CopyOutOfRing(const char* ring, std::size_t ringBytes, std::size_t at, char* target,
                   std::size_t size) {
    std::size_t copied = 0;
    while (copied < size) {
        const std::size_t run = std::min(size - copied, ringBytes - at);
        std::memcpy(target + copied, ring + at, run);
        copied += run;
        at = (at + run) % ringBytes;
    }
}

}  // namespace

// The writer thread's routine, with the queue as its parameter.
struct ConsoleQueue::Writer {
    static DWORD WINAPI Run(LPVOID queue) {
        static_cast<ConsoleQueue*>(queue)->WriteForever();
        return 0;
    }
};

ConsoleQueue& ConsoleQueue::Instance() {
    alignas(ProcessConsole) static unsigned char storage[sizeof(ProcessConsole)];
    static ConsoleQueue* const instance = [] {
        // Default-initialised: the storage is not written over, so the pages of the queue
        // are used only as text comes.
        auto* console = new (storage) ProcessConsole;
        static_cast<void>(std::atexit(ShowWhatWaitsBeforeExit));
        return &console->console;
    }();
    return *instance;
}

ConsoleQueue::ConsoleQueue(ConsoleOutput& consoleOutput, char* queueStorage, std::size_t queueSize,
                           char* pieceStorage, std::size_t pieceSize)
    : output(consoleOutput),
      queue(queueStorage),
      queueBytes(queueSize),
      piece(pieceStorage),
      pieceBytes(pieceSize) {}

bool ConsoleQueue::Append(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) {
        size += part.size();
    }
    std::lock_guard<std::mutex> guard(lock);
    StartWriter();
    if (Queue(parts, size)) {
        return true;
    }
    std::size_t lines = 0;
    for (std::string_view part : parts) {
        lines += static_cast<std::size_t>(std::count(part.begin(), part.end(), '\n'));
    }
    missedLines += std::max<std::size_t>(lines, 1);
    return false;
}

bool ConsoleQueue::WaitUntilWritten(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> guard(lock);
    StartWriter();
    const std::uint64_t target = queued;
    return pieceWritten.wait_for(guard, bound, [this, target] { return written >= target; });
}

// Under the lock.
void ConsoleQueue::StartWriter() {
    if (writerStarted) {
        return;
    }
    HANDLE thread = CreateThread(nullptr, 0, &Writer::Run, this, 0, nullptr);
    if (thread == nullptr) {
        return;
    }
    // The thread goes on without its handle.
    static_cast<void>(CloseHandle(thread));
    writerStarted = true;
}

// Under the lock. Queues the text of parts, size bytes in all, after the line that says
// how many lines were missed before it, if any; both or neither. Returns false when they
// do not fit.
bool ConsoleQueue::Queue(std::initializer_list<std::string_view> parts, std::size_t size) {
    if (missedLines > 0) {
        const MissedLinesLine missed(missedLines);
        if (queueBytes - used < missed.Text().size() + size) {
            return false;
        }
        Put(missed.Text());
        missedLines = 0;
    } else if (queueBytes - used < size) {
        return false;
    }
    for (std::string_view part : parts) {
        Put(part);
    }
    if (writerWaits) {
        writerWaits = false;
        textQueued.notify_one();
    }
    return true;
}

// Under the lock, by the writer: the line that says how many lines were missed, queued
// alone when it fits.
void ConsoleQueue::QueueNotice() {
    const MissedLinesLine missed(missedLines);
    if (queueBytes - used < missed.Text().size()) {
        return;
    }
    Put(missed.Text());
    missedLines = 0;
}

// Under the lock: text at the end of the waiting text, which has room for it.
void ConsoleQueue::Put(std::string_view text) {
    CopyIntoRing(queue, queueBytes, (first + used) % queueBytes, text);
    used += text.size();
    queued += text.size();
}

// Waits for text, moves the oldest of it into the piece and returns its size. The room it
// took in the queue is free at once.
std::size_t ConsoleQueue::TakePiece() {
    std::unique_lock<std::mutex> guard(lock);
    if (used == 0) {
        writerWaits = true;
        textQueued.wait(guard, [this] { return used > 0; });
        writerWaits = false;
        // Woken by the first text after a quiet spell: what follows it within a moment
        // goes out with it in one write, and its callers wake no thread. A moment that no
        // eye sees on a console.
        guard.unlock();
        Sleep(kGatherMilliseconds);
        guard.lock();
    }
    std::size_t size = std::min(used, pieceBytes);
    CopyOutOfRing(queue, queueBytes, first, piece, size);
    if (size < used) {
        size = WholeCharacters(piece, size);
    }
    first = (first + size) % queueBytes;
    used -= size;
    return size;
}

void ConsoleQueue::FinishPiece(std::size_t size) {
    std::lock_guard<std::mutex> guard(lock);
    written += size;
    // With nothing left to show, the count of what was dropped goes out at once, without
    // waiting for a next line to carry it.
    if (used == 0 && missedLines > 0) {
        QueueNotice();
    }
    pieceWritten.notify_all();
}

void ConsoleQueue::WriteForever() {
    for (;;) {
        const std::size_t size = TakePiece();
        // Text that the console refuses is lost: there is no console to tell.
        static_cast<void>(output.Write(piece, size));
        FinishPiece(size);
    }
}
