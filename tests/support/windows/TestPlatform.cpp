#include "support/TestPlatform.h"

#include <windows.h>

#include <cstdint>

namespace testplatform {

// Windows has no named pipes among the files of a folder.
bool MakeNamedPipe(const std::filesystem::path& /*path*/) {
    return false;
}

bool NamesMayHoldColons() {
    return false;
}

// Windows lets a client choose its receive buffer only; the segments are the system's.
void NarrowReceiving(SOCKET socket, int bufferBytes, int /*segmentBytes*/) {
    static_cast<void>(setsockopt(socket, SOL_SOCKET, SO_RCVBUF,
                                 reinterpret_cast<const char*>(&bufferBytes), sizeof bufferBytes));
}

bool ReceiveTimedOut() {
    return WSAGetLastError() == WSAETIMEDOUT;
}

// Windows lists no process's sockets for it to search.
SOCKET SocketConnectedTo(std::uint16_t /*peerPort*/) {
    return INVALID_SOCKET;
}

bool SetSendBuffer(SOCKET socket, int bytes) {
    if (setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                   sizeof bytes) != 0) {
        return false;
    }
    int held = 0;
    int length = sizeof held;
    return getsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&held), &length) ==
               0 &&
           held >= bytes;
}

// A Windows process sets no limit on the size of the files it writes.
FileSizeLimit::FileSizeLimit(std::uint64_t /*bytes*/) {}

FileSizeLimit::~FileSizeLimit() = default;

std::size_t LongestPath() {
    return 32767;
}

std::size_t OpenHandles() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) != FALSE ? count : 0;
}

// A process's handles are bounded only by the system's memory.
std::uint64_t MostOpenDescriptors() {
    return UINT64_MAX;
}

// A process's handles are bounded only by the system's memory: none is used up.
DescriptorsUsedUp::DescriptorsUsedUp() = default;

DescriptorsUsedUp::~DescriptorsUsedUp() = default;

std::uint64_t MemoryBeyondOwnLimits() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == FALSE) {
        return UINT64_MAX;
    }
    return static_cast<std::uint64_t>(status.ullTotalPhys);
}

MemoryLimit::MemoryLimit(std::uint64_t headroom, Kind kind) : limitKind(kind) {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job == nullptr) {
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    // The limit counts the memory that the process commits, which for a test is a small
    // part of any headroom it asks for: the headroom stands for the whole limit.
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(headroom);
    if (SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ==
            FALSE ||
        AssignProcessToJobObject(job, GetCurrentProcess()) == FALSE) {
        static_cast<void>(CloseHandle(job));
        return;
    }
    before = reinterpret_cast<std::uintptr_t>(job);
    // A system that takes the limit without keeping it (Wine) reads none back.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION kept{};
    if (QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &kept, sizeof kept,
                                  nullptr) != FALSE &&
        kept.ProcessMemoryLimit == limits.ProcessMemoryLimit) {
        bytes = headroom;
    }
}

// A process cannot leave its job: the job's limit is lifted instead.
MemoryLimit::~MemoryLimit() {
    if (before == 0) {
        return;
    }
    HANDLE job = reinterpret_cast<HANDLE>(before);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    static_cast<void>(
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
    static_cast<void>(CloseHandle(job));
}

StandardInputPipe::StandardInputPipe() {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (CreatePipe(&readEnd, &writeEnd, nullptr, 0) == FALSE) {
        return;
    }
    before = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
    if (SetStdHandle(STD_INPUT_HANDLE, readEnd) == FALSE) {
        static_cast<void>(CloseHandle(readEnd));
        static_cast<void>(CloseHandle(writeEnd));
        return;
    }
    reading = reinterpret_cast<std::intptr_t>(readEnd);
    writing = reinterpret_cast<std::intptr_t>(writeEnd);
    ready = true;
}

StandardInputPipe::~StandardInputPipe() {
    if (!ready) {
        return;
    }
    EndInput();
    static_cast<void>(SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(before)));
    static_cast<void>(CloseHandle(reinterpret_cast<HANDLE>(reading)));
}

bool StandardInputPipe::Write(const std::string& bytes) {
    DWORD written = 0;
    return writing != 0 &&
           WriteFile(reinterpret_cast<HANDLE>(writing), bytes.data(),
                     static_cast<DWORD>(bytes.size()), &written, nullptr) != FALSE &&
           written == bytes.size();
}

void StandardInputPipe::EndInput() {
    if (writing != 0) {
        static_cast<void>(CloseHandle(reinterpret_cast<HANDLE>(writing)));
        writing = 0;
    }
}

std::string StandardInputPipe::Rest() {
    std::string rest;
    char bytes[256];
    DWORD count = 0;
    while (ReadFile(reinterpret_cast<HANDLE>(reading), bytes, sizeof bytes, &count, nullptr) !=
               FALSE &&
           count > 0) {
        rest.append(bytes, count);
    }
    return rest;
}

NoStandardInput::NoStandardInput() {
    before = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
    closed = SetStdHandle(STD_INPUT_HANDLE, nullptr) != FALSE;
}

NoStandardInput::~NoStandardInput() {
    if (closed) {
        static_cast<void>(SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(before)));
    }
}

}  // namespace testplatform
