// The DOS heap and sort, run on the host over a region of the same size as
// on DOS.  Every block is filled with its own pattern, so an overlap or a
// lost byte shows as a wrong pattern.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <vector>

#include "platform/dos/heap.h"
#include "platform/services.h"

namespace {

const uint32_t ROOM = 51216;  // what QD.COM's build reports
uint8_t arena[ROOM + 16];

void freshHeap(uint32_t room = ROOM) { heapRegion(arena, arena + room); }

struct Shadow {
    std::map<uint8_t *, std::pair<uint32_t, uint8_t>> blocks;  // size, pattern

    void fill(void *p, uint32_t size, uint8_t pattern) {
        memset(p, pattern, size);
        blocks[static_cast<uint8_t *>(p)] = {size, pattern};
    }
    ::testing::AssertionResult intact() const {
        for (auto &b : blocks) {
            if (b.first < arena || b.first + b.second.first > arena + ROOM)
                return ::testing::AssertionFailure() << "a block lies outside the region";
            for (uint32_t i = 0; i < b.second.first; ++i)
                if (b.first[i] != b.second.second)
                    return ::testing::AssertionFailure() << "block of " << b.second.first
                                                         << " bytes overwritten at " << i;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST(DosHeap, FillsTheRegionAndGivesEverythingBack) {
    for (uint32_t size : {1u, 17u, 66u, 300u, 4800u}) {
        freshHeap();
        Shadow shadow;
        std::vector<void *> got;
        uint8_t pattern = 1;
        while (void *p = memAlloc(size)) {
            shadow.fill(p, size, pattern++);
            got.push_back(p);
        }
        SCOPED_TRACE(size);
        EXPECT_TRUE(shadow.intact());
        // At most a block's header and rounding per block are lost.
        EXPECT_GE(got.size() * (size + 3) + size + 3, ROOM);
        for (void *p : got) memFree(p);
        // Freed blocks merge again: two blocks of almost half each fit (a
        // block holds at most 32 KB).
        void *half = memAlloc(ROOM / 2 - 16);
        EXPECT_NE(half, nullptr);
        EXPECT_NE(memAlloc(ROOM / 2 - 16), nullptr);
        memFree(half);
        EXPECT_NE(memAlloc(ROOM / 2 - 16), nullptr);
    }
}

TEST(DosHeap, RandomUseKeepsEveryBlockIntact) {
    std::mt19937 random(7);
    freshHeap();
    Shadow shadow;
    std::vector<std::pair<uint8_t *, uint32_t>> live;
    uint8_t pattern = 0;
    int failures = 0;
    for (int round = 0; round < 20000; ++round) {
        int action = random() % 10;
        if (action < 6 || live.empty()) {
            uint32_t size = random() % 4 == 0 ? 200 + random() % 3000 : 1 + random() % 70;
            uint8_t *p = static_cast<uint8_t *>(memAlloc(size));
            if (!p) {
                ++failures;
                continue;
            }
            shadow.fill(p, size, ++pattern);
            live.push_back({p, size});
        } else {
            size_t at = random() % live.size();
            shadow.blocks.erase(live[at].first);
            memFree(live[at].first);
            live.erase(live.begin() + at);
        }
        if (round % 500 == 0) ASSERT_TRUE(shadow.intact()) << "round " << round;
    }
    EXPECT_TRUE(shadow.intact());
    EXPECT_GT(failures, 0) << "the region never filled up; the test is too gentle";
}

TEST(DosHeap, RefusesWhatCanNeverFit) {
    freshHeap();
    EXPECT_EQ(memAlloc(0x10000), nullptr);
    EXPECT_EQ(memAlloc(0xFFFFFFFFu), nullptr);
    void *p = memAlloc(10);
    ASSERT_NE(p, nullptr);
    memFree(p);
    memFree(nullptr);
}

}  // namespace
