#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "platform/Platform.h"
#include "support/TestPlatform.h"

namespace {

constexpr std::uint64_t kGibibyte = std::uint64_t{1} << 30;

TEST(UsableMemory, IsNoMoreThanALimitThatTheProcessRunsUnder) {
    using Kind = testplatform::MemoryLimit::Kind;
    const std::uint64_t unlimited = platform::UsableMemory();
    const std::uint64_t beyond = testplatform::MemoryBeyondOwnLimits();
    ASSERT_GT(unlimited, 0u);
    EXPECT_LE(unlimited, beyond) << "more than the machine or a control group allows";
    // A data limit (ulimit -d) and an address-space limit (ulimit -v) each bound it.
    const struct {
        const char* name;
        Kind kind;
    } limits[] = {{"data", Kind::kData}, {"address space", Kind::kAddressSpace}};
    for (const auto& kind : limits) {
        {
            testplatform::MemoryLimit limit(kGibibyte, kind.kind);
            // Decided from the system alone: whether the limit is the smallest bound.
            if (limit.Bytes() == 0 || limit.Bytes() >= beyond) {
                GTEST_SKIP() << "no " << kind.name
                             << " limit below the memory that the machine and its control "
                                "groups allow ("
                             << beyond << " bytes) can be set here, or the system does not keep it";
            }
            const std::uint64_t limited = platform::UsableMemory();
            EXPECT_LE(limited, limit.Bytes()) << kind.name;
            // Nothing else here is that small: the limit itself is what bounds it.
            EXPECT_GT(limited, limit.Bytes() / 2) << kind.name;
        }
        EXPECT_EQ(platform::UsableMemory(), unlimited) << kind.name;
    }
}

TEST(ReturnFreedMemory, LeavesEveryBlockInUseAsItWas) {
    // Blocks in use and freed around the call, of sizes below and above the mapping bound.
    const std::size_t sizes[] = {64, 4096, std::size_t{1} << 20, std::size_t{40} << 20};
    platform::PrepareReplyMemory();
    for (std::size_t size : sizes) {
        auto* kept = static_cast<unsigned char*>(std::malloc(size));
        auto* freed = static_cast<unsigned char*>(std::malloc(size));
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(freed, nullptr);
        for (std::size_t index = 0; index < size; ++index) {
            kept[index] = static_cast<unsigned char>(index * 7);
        }
        std::free(freed);
        platform::ReturnFreedMemory();
        std::size_t differing = 0;
        for (std::size_t index = 0; index < size; ++index) {
            differing += kept[index] != static_cast<unsigned char>(index * 7) ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u) << size;
        std::free(kept);
    }
}

}  // namespace
