// The read-ahead's window and order: how many descriptors and bytes the
// workers may hold ahead of the walk, and which directory they read first.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/hosted/walk/walkwindow.h"

namespace {

using host::WalkPlace;
using host::WalkWindow;

// The window fits what the process may open beside the walk's own
// descriptors, and a test's window overrides it.  A wider one (while the
// walk reads from the disk) keeps within the same bound, and holds ahead
// no larger listing than the usual one.
TEST(WalkWindow, FitsTheDescriptorsTheProcessMayOpen) {
    struct Case {
        uint64_t openMax;
        int testWindow;
        int scale;
        int descriptors;
        size_t batchClose;
    } cases[] = {
        {0, 0, 1, 512, 16},         // no bound: the usual window
        {1024, 0, 1, 240, 7},       // a quarter of what is left beside the walk's 64
        {1 << 20, 0, 1, 512, 16},   // never more than the usual window
        {72, 0, 1, 2, 1},           // the least that still reads ahead
        {1024, 3, 1, 6, 1},         // a test's window of three directories
        {0, 0, 4, 2048, 32},        // four times as wide
        {1024, 0, 4, 240, 7},       // but never past the quarter left
        {1024, 3, 4, 24, 1},        // a test's window widens as well
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.openMax) + " files, test window " + std::to_string(c.testWindow) +
                     ", scale " + std::to_string(c.scale));
        WalkWindow w;
        w.fit(c.openMax, 64, c.testWindow, c.scale);
        EXPECT_EQ(w.descriptors, c.descriptors);
        EXPECT_EQ(w.batchClose, c.batchClose);
        EXPECT_EQ(w.bytes, size_t(c.scale) * WalkWindow::BYTES);
        EXPECT_TRUE(w.mayList(WalkWindow::BYTES / 4));
        EXPECT_FALSE(w.mayList(WalkWindow::BYTES / 4 + 1));
    }
}

// Full at half the descriptors or all the bytes, unless the walk waits or
// the workers read past the window; never past all the descriptors.
// Waiting workers go on once half the window is free again.
TEST(WalkWindow, FillsAndFreesAtItsMarks) {
    WalkWindow w;
    w.fit(0, 64, 0);
    const size_t B = WalkWindow::BYTES;
    struct Case {
        size_t bytes;
        int descriptors;
        bool walkWaits, pastWindow;
        bool full, halfFree;
    } cases[] = {
        {0, 0, false, false, false, true},
        {B / 2, 128, false, false, false, true},
        {B / 2 + 1, 128, false, false, false, false},
        {B / 2, 129, false, false, false, false},
        {B, 0, false, false, true, false},
        {0, 256, false, false, true, false},
        {B, 256, true, false, false, false},
        {B, 256, false, true, false, false},
        {0, 512, true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.descriptors) +
                     " descriptors" + (c.walkWaits ? ", the walk waits" : "") +
                     (c.pastWindow ? ", past the window" : ""));
        EXPECT_EQ(w.full(c.bytes, c.descriptors, c.walkWaits, c.pastWindow), c.full);
        EXPECT_EQ(w.halfFree(c.bytes, c.descriptors), c.halfFree);
    }
}

// Directories of a tree, each with the kid it reads next, sorted by sooner,
// come in the order the walk's preorder reaches those kids.
TEST(WalkWindow, ReadsFirstWhatTheWalkReachesFirst) {
    struct Dir {
        std::vector<uint32_t> key;
        uint32_t next;
    };
    // The root's next kid is 3; below kid 0, kid 1 reads its kid 0 next;
    // kid 0 itself goes on with its kid 2; kid 2's next is 0.
    std::vector<Dir> dirs = {{{}, 3}, {{0, 1}, 0}, {{0}, 2}, {{2}, 0}, {{0, 1, 4}, 1}};
    std::vector<Dir> walkOrder = {dirs[1], dirs[4], dirs[2], dirs[3], dirs[0]};
    std::vector<Dir> sorted = dirs;
    auto place = [](const Dir &d) { return WalkPlace{d.key.data(), uint32_t(d.key.size()), d.next}; };
    std::sort(sorted.begin(), sorted.end(),
              [&](const Dir &a, const Dir &b) { return host::sooner(place(a), place(b)); });
    ASSERT_EQ(sorted.size(), walkOrder.size());
    for (size_t i = 0; i < sorted.size(); i++) {
        EXPECT_EQ(sorted[i].key, walkOrder[i].key) << i;
        EXPECT_EQ(sorted[i].next, walkOrder[i].next) << i;
    }
}

}  // namespace
