// The floor under the accepting thread's serial path: the system calls that it makes for each
// connection, timed one by one in a loop against local clients, with nothing of the server
// around them. Not part of the server: bench/profile.sh builds it and profile.py runs it.
//
//   serial_floor FOLDER CONNECTIONS LOOP_CORES WORKER_CORES CLIENT_CORES CLIENTS asleep|awake
//
// FOLDER receives console.txt (the console line goes to a file, as in the benchmark) and
// log.txt. The loop runs on LOOP_CORES, the threads that take the sockets on WORKER_CORES,
// CLIENTS client threads on CLIENT_CORES (each a comma list); each client connects, waits
// for the close and connects again. For each connection
// the loop accepts, writes the console line, appends the log line (open, fstat, write,
// close; every second connection opens the file through a descriptor of its folder instead
// of its full path), enters the socket into a registry under a lock and hands it to a
// waiting thread, which closes it: threads that sleep until they are woken, or (awake) one
// per worker core that waits turning. Prints one line per step: its name, the median and the
// mean time in microseconds and the count of times, tab-separated.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWaitingThreads = 64;
const char kConsoleLine[] = "Info: listening for socket connections...\n";
const char kLogLine[] = "2026-12-18 10:05:03: Info - listening for socket connections...\n";

void PinTo(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int core : cores) {
        CPU_SET(core, &set);
    }
    static_cast<void>(pthread_setaffinity_np(pthread_self(), sizeof set, &set));
}

std::vector<int> ParseCores(const std::string& text) {
    std::vector<int> cores;
    std::istringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        cores.push_back(std::stoi(item));
    }
    return cores;
}

// The times of one step, in nanoseconds.
struct Step {
    std::string name;
    std::vector<std::int64_t> times;
};

std::int64_t Nanoseconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// A thread that waits for a socket, closes it and waits again: the hand-off's far end.
struct WaitingThread {
    std::mutex lock;
    std::condition_variable handed;
    std::atomic<bool> ready{false};
    int socket = -1;
    std::list<int>::iterator entry;
};

class Registry {
  public:
    std::list<int>::iterator Add(int socket) {
        std::list<int> node(1, socket);
        auto entry = node.begin();
        std::lock_guard<std::mutex> guard(lock);
        sockets.splice(sockets.end(), node);
        return entry;
    }
    void Remove(std::list<int>::iterator entry) {
        std::list<int> node;
        std::lock_guard<std::mutex> guard(lock);
        node.splice(node.end(), sockets, entry);
    }

  private:
    std::mutex lock;
    std::list<int> sockets;
};

// Threads that wait asleep (on a condition variable, as many as kWaitingThreads) or awake
// (one per core, each turning on a flag).
class WaitingThreads {
  public:
    WaitingThreads(Registry& socketRegistry, const std::vector<int>& cores, bool waitAwake)
        : registry(socketRegistry), awake(waitAwake) {
        const std::size_t count = awake ? cores.size() : kWaitingThreads;
        for (std::size_t index = 0; index < count; ++index) {
            records.push_back(std::make_unique<WaitingThread>());
            idle.push_back(records.back().get());
            std::vector<int> own = awake ? std::vector<int>{cores[index]} : cores;
            std::thread(&WaitingThreads::Run, this, records.back().get(), own).detach();
        }
    }

    // Hands socket to a waiting thread; returns false when none waits.
    bool Hand(int socket, std::list<int>::iterator entry) {
        WaitingThread* thread = nullptr;
        {
            std::lock_guard<std::mutex> guard(idleLock);
            if (idle.empty()) {
                return false;
            }
            thread = idle.back();
            idle.pop_back();
        }
        {
            std::lock_guard<std::mutex> guard(thread->lock);
            thread->socket = socket;
            thread->entry = entry;
            thread->ready.store(true, std::memory_order_release);
        }
        if (!awake) {
            thread->handed.notify_one();
        }
        return true;
    }

  private:
    void Run(WaitingThread* self, std::vector<int> cores) {
        PinTo(cores);
        for (;;) {
            int socket = -1;
            std::list<int>::iterator entry;
            while (awake && !self->ready.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            {
                std::unique_lock<std::mutex> guard(self->lock);
                self->handed.wait(guard, [self] { return self->socket >= 0; });
                socket = self->socket;
                entry = self->entry;
                self->socket = -1;
                self->ready.store(false, std::memory_order_relaxed);
            }
            registry.Remove(entry);
            static_cast<void>(shutdown(socket, SHUT_RDWR));
            static_cast<void>(close(socket));
            std::lock_guard<std::mutex> guard(idleLock);
            idle.push_back(self);
        }
    }

    Registry& registry;
    const bool awake;
    std::vector<std::unique_ptr<WaitingThread>> records;
    std::mutex idleLock;
    std::vector<WaitingThread*> idle;
};

void RunClient(std::uint16_t port, const std::vector<int>& cores, const std::atomic<bool>& done) {
    PinTo(cores);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 0;
    while (!done.load()) {
        int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket < 0) {
            continue;
        }
        if (connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Waits for the server's close, as a client that reads its reply does.
            static_cast<void>(recv(socket, &byte, 1, 0));
        }
        static_cast<void>(close(socket));
    }
}

int OpenListeningSocket(std::uint16_t& port) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket < 0 || bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket, SOMAXCONN) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("serial_floor: listening socket");
        std::exit(1);
    }
    port = ntohs(address.sin_port);
    return socket;
}

void Report(Step& step) {
    std::vector<std::int64_t>& times = step.times;
    if (times.empty()) {
        return;
    }
    std::sort(times.begin(), times.end());
    double total = 0;
    for (std::int64_t time : times) {
        total += static_cast<double>(time);
    }
    std::printf("%s\t%.3f\t%.3f\t%zu\n", step.name.c_str(),
                static_cast<double>(times[times.size() / 2]) / 1000.0,
                total / static_cast<double>(times.size()) / 1000.0, times.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr,
                     "usage: serial_floor FOLDER CONNECTIONS LOOP_CORES WORKER_CORES "
                     "CLIENT_CORES CLIENTS asleep|awake\n");
        return 2;
    }
    const std::string folder = argv[1];
    const long connections = std::stol(argv[2]);
    const std::vector<int> loopCores = ParseCores(argv[3]);
    const std::vector<int> workerCores = ParseCores(argv[4]);
    const std::vector<int> clientCores = ParseCores(argv[5]);
    const int clients = std::stoi(argv[6]);
    const bool awake = std::string(argv[7]) == "awake";
    const std::string logPath = folder + "/log.txt";
    int console =
        open((folder + "/console.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int logFolder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (console < 0 || logFolder < 0) {
        std::perror("serial_floor: folder");
        return 1;
    }
    PinTo(loopCores);
    std::uint16_t port = 0;
    int listening = OpenListeningSocket(port);
    Registry registry;
    WaitingThreads waiting(registry, workerCores, awake);
    std::atomic<bool> done{false};
    std::vector<std::thread> clientThreads;
    for (int index = 0; index < clients; ++index) {
        clientThreads.emplace_back(RunClient, port, clientCores, std::cref(done));
    }

    Step timer{"(one clock read, part of each step above)", {}};
    Step accepting{"accept", {}};
    Step consoleLine{"console line: write", {}};
    Step openByPath{"log file: open by full path", {}};
    Step openInFolder{"log file: openat in a held folder", {}};
    Step size{"log file: fstat", {}};
    Step append{"log file: write", {}};
    Step closing{"log file: close", {}};
    Step registering{"registry: lock, list insert, unlock", {}};
    Step handOff{awake ? "hand-off: to a thread that waits awake"
                       : "hand-off: wake a thread that waits asleep",
                 {}};
    Step whole{"one connection, all of the above", {}};
    const int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    long unhanded = 0;
    for (long count = 0; count < connections; ++count) {
        Clock::time_point start = Clock::now();
        Clock::time_point mark = Clock::now();
        timer.times.push_back(Nanoseconds(start, mark));
        auto lap = [&mark](Step& step) {
            Clock::time_point now = Clock::now();
            step.times.push_back(Nanoseconds(mark, now));
            mark = now;
        };
        int client = accept(listening, nullptr, nullptr);
        lap(accepting);
        if (client < 0) {
            continue;
        }
        static_cast<void>(write(console, kConsoleLine, sizeof kConsoleLine - 1));
        lap(consoleLine);
        const bool inFolder = count % 2 == 1;
        int log = inFolder ? openat(logFolder, "log.txt", flags | O_CREAT, 0644)
                           : open(logPath.c_str(), flags | O_CREAT, 0644);
        lap(inFolder ? openInFolder : openByPath);
        struct stat status {};
        static_cast<void>(fstat(log, &status));
        lap(size);
        static_cast<void>(write(log, kLogLine, sizeof kLogLine - 1));
        lap(append);
        static_cast<void>(close(log));
        lap(closing);
        std::list<int>::iterator entry = registry.Add(client);
        lap(registering);
        if (!waiting.Hand(client, entry)) {
            ++unhanded;
            registry.Remove(entry);
            static_cast<void>(close(client));
        }
        lap(handOff);
        whole.times.push_back(Nanoseconds(start, mark));
        // Outside the timed steps: keeps the two files small.
        if (status.st_size > (1 << 24)) {
            static_cast<void>(ftruncate(console, 0));
            static_cast<void>(truncate(logPath.c_str(), 0));
        }
    }
    done = true;
    for (Step* step : {&timer, &accepting, &consoleLine, &openByPath, &openInFolder, &size, &append,
                       &closing, &registering, &handOff, &whole}) {
        Report(*step);
    }
    std::printf("(connections closed by the loop itself, no thread waiting)\t%ld\t%ld\t0\n",
                unhanded, unhanded);
    std::fflush(stdout);
    // The clients and the waiting threads may be blocked for good; the process ends them.
    std::_Exit(0);
}
