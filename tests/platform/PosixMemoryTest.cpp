// The C library's allocator as the POSIX build sets it up for the reply blocks: how large a
// block is mapped for itself, and how many memory pools there are. Where the allocator is
// not the C library's own (a sanitizer's), what it reports shows no mapping, and the cases
// skip.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Allocator.h"
#include "platform/posix/UsableCores.h"

namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// The blocks that the allocator has mapped for themselves and not yet given back.
std::size_t MappedBlocks() {
    return mallinfo2().hblks;
}

// Whether a block is mapped for itself when it is allocated: allocates it, writes a byte
// of it, and frees it again.
bool IsMapped(std::size_t size) {
    const std::size_t before = MappedBlocks();
    auto* block = static_cast<char*>(std::malloc(size));
    if (block == nullptr) {
        return false;
    }
    block[0] = 1;
    const bool mapped = MappedBlocks() > before;
    std::free(block);
    return mapped;
}

TEST(ReplyMemory, OnlyABlockOfTensOfMebibytesIsMappedForItself) {
    // Past the largest threshold that the allocator takes: mapped whatever it is set to.
    if (!IsMapped(64 * kMebibyte)) {
        GTEST_SKIP() << "the allocator here reports no block mapped for itself";
    }
    platform::PrepareReplyMemory();
    // The reply of a file of a few mebibytes reuses memory already resident.
    for (std::size_t size : {kMebibyte / 4, kMebibyte, 16 * kMebibyte}) {
        EXPECT_FALSE(IsMapped(size)) << size;
    }
    EXPECT_TRUE(IsMapped(40 * kMebibyte));
}

// The memory pools that the allocator has made, as it lists them.
int CountPools() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (stream == nullptr) {
        return -1;
    }
    const bool listed = malloc_info(0, stream) == 0;
    std::fclose(stream);
    int pools = 0;
    for (const char* at = text; listed && (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) {
        ++pools;
    }
    std::free(text);
    return listed ? pools : -1;
}

TEST(ReplyMemory, ThreadsThatAllocateAtOnceShareNoMorePoolsThanTheProcessHasCores) {
    if (!IsMapped(64 * kMebibyte)) {
        GTEST_SKIP() << "the allocator here is not the C library's own";
    }
    platform::PrepareReplyMemory();
    // Pools made before the setting (by the threads of earlier cases) stay.
    const int before = CountPools();
    ASSERT_GT(before, 0) << "the allocator lists no pools";
    // Many more threads than cores, each allocating while the others do: a thread that
    // finds its pool busy takes another, or makes one where the allocator may.
    const std::size_t cores = platform::posix::usablecores::UsableCores();
    const std::size_t threads = 8 * cores;
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> allocating;
    for (std::size_t index = 0; index < threads; ++index) {
        allocating.emplace_back([&ready, threads] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 2000; ++round) {
                void* block = std::malloc(64 + static_cast<std::size_t>(round % 512));
                std::free(block);
            }
        });
    }
    for (std::thread& thread : allocating) {
        thread.join();
    }
    const int pools = CountPools();
    ASSERT_GT(pools, 0) << "the allocator lists no pools";
    EXPECT_LE(static_cast<std::size_t>(pools), std::max(static_cast<std::size_t>(before), cores));
}

}  // namespace
