// The DOS heap and sort, run on the host over a region of the same size as
// on DOS.  Every block is filled with its own pattern, so an overlap or a
// lost byte shows as a wrong pattern.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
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

TEST(DosHeap, EntryListGrowsInPlaceBesideItsTexts) {
    freshHeap();
    Shadow shadow;
    // As a scan: the list first, then 1,200 texts of 31 bytes, then the list
    // doubles.  The texts come from the other end, so the list need not move.
    // Its slots are 4 bytes, as DOS pointers are.
    uint32_t *list = static_cast<uint32_t *>(memAlloc(1200 * 4));
    ASSERT_NE(list, nullptr);
    for (uint32_t i = 0; i < 1200; ++i) {
        void *text = memAlloc(31);
        ASSERT_NE(text, nullptr) << i;
        shadow.fill(text, 31, uint8_t(i));
        list[i] = i;
    }
    uint32_t *grown = static_cast<uint32_t *>(memResize(list, 2400 * 4));
    ASSERT_EQ(grown, list);
    for (uint32_t i = 0; i < 1200; ++i) EXPECT_EQ(grown[i], i);
    EXPECT_TRUE(shadow.intact());
    // No room for twice that: the list is kept as it was.
    EXPECT_EQ(memResize(grown, 4800 * 4), nullptr);
    EXPECT_EQ(grown[1199], 1199u);
    EXPECT_TRUE(shadow.intact());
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
        if (action < 5 || live.empty()) {
            uint32_t size = random() % 4 == 0 ? 200 + random() % 3000 : 1 + random() % 70;
            uint8_t *p = static_cast<uint8_t *>(memAlloc(size));
            if (!p) {
                ++failures;
                continue;
            }
            shadow.fill(p, size, ++pattern);
            live.push_back({p, size});
        } else if (action < 8) {
            size_t at = random() % live.size();
            shadow.blocks.erase(live[at].first);
            memFree(live[at].first);
            live.erase(live.begin() + at);
        } else {
            size_t at = random() % live.size();
            uint32_t size = 1 + random() % 5000;
            uint8_t before = shadow.blocks[live[at].first].second;
            uint8_t *p = static_cast<uint8_t *>(memResize(live[at].first, size));
            if (!p) {
                ++failures;
                continue;  // the block is kept unchanged
            }
            uint32_t kept = std::min(size, live[at].second);
            for (uint32_t i = 0; i < kept; ++i) ASSERT_EQ(p[i], before) << "resize lost data";
            shadow.blocks.erase(live[at].first);
            shadow.fill(p, size, ++pattern);
            live[at] = {p, size};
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
    EXPECT_EQ(memResize(p, 0x10000), nullptr);
    memFree(nullptr);
    EXPECT_NE(memResize(nullptr, 10), nullptr);
}

int compareInts(const void *a, const void *b) {
    int x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x < y ? -1 : x > y;
}

int compareTriples(const void *a, const void *b) { return memcmp(a, b, 3); }

TEST(DosSort, SortsAnyInputAndElementSize) {
    std::mt19937 random(3);
    for (uint32_t count : {0u, 1u, 2u, 3u, 10u, 1200u, 2500u}) {
        std::vector<int> v(count);
        for (auto &x : v) x = int(random() % 500);  // with repeats
        std::vector<int> want = v;
        std::sort(want.begin(), want.end());
        sortItems(v.data(), count, sizeof(int), compareInts);
        EXPECT_EQ(v, want) << count;

        std::vector<uint8_t> triples(count * 3);
        for (auto &b : triples) b = uint8_t(random());
        std::vector<std::vector<uint8_t>> rows;
        for (uint32_t i = 0; i < count; ++i)
            rows.push_back({triples[i * 3], triples[i * 3 + 1], triples[i * 3 + 2]});
        std::sort(rows.begin(), rows.end());
        sortItems(triples.data(), count, 3, compareTriples);
        for (uint32_t i = 0; i < count; ++i)
            EXPECT_EQ(0, memcmp(&triples[i * 3], rows[i].data(), 3)) << count << " " << i;
    }
}

}  // namespace
