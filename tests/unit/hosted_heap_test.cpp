// The hosted heap: small blocks from shared chunks, larger ones from malloc,
// every block keeping its bytes until it is freed, in whatever order the
// blocks are freed and resized.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "platform/services.h"

namespace {

struct Block {
    uint8_t *data;
    uint32_t size;
    uint8_t fill;
};

void expectIntact(const Block &b) {
    for (uint32_t i = 0; i < b.size; i++)
        ASSERT_EQ(b.data[i], uint8_t(b.fill + i)) << "block of " << b.size << ", byte " << i;
}

Block make(uint32_t size, uint8_t fill) {
    Block b{(uint8_t *)memAlloc(size), size, fill};
    EXPECT_NE(b.data, nullptr);
    EXPECT_EQ(uintptr_t(b.data) % 4, 0u) << size;
    for (uint32_t i = 0; i < size; i++) b.data[i] = uint8_t(fill + i);
    return b;
}

TEST(HostedHeap, BlocksKeepTheirBytesThroughFrees) {
    // Enough small blocks to fill several chunks, with large ones among
    // them; freed in a random order.
    std::mt19937 random(7);
    std::vector<Block> blocks;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 60000; i++) {
            uint32_t size = i % 97 == 0 ? 200 + random() % 5000 : 1 + random() % 128;
            blocks.push_back(make(size, uint8_t(random())));
        }
        std::shuffle(blocks.begin(), blocks.end(), random);
        for (size_t i = 0; i < blocks.size() / 2; i++) {
            expectIntact(blocks[i]);
            memFree(blocks[i].data);
        }
        blocks.erase(blocks.begin(), blocks.begin() + ptrdiff_t(blocks.size() / 2));
        for (const Block &b : blocks) expectIntact(b);
    }
    for (const Block &b : blocks) memFree(b.data);
    // An empty heap hands out blocks again.
    Block again = make(40, 1);
    expectIntact(again);
    memFree(again.data);
    memFree(nullptr);
}

}  // namespace
