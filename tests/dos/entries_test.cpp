// The DOS entry store, run on the host over fake conventional memory
// (fake_far.h): texts and slots share one block from both ends, so the
// tests fill it to the last byte and check that nothing overlaps.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fake_far.h"

namespace {

std::string text(int32_t index) {
    char t[ENTRY_TEXT_ROOM];
    entryStoreRead(index, t);
    return t;
}

std::vector<std::string> all(int32_t count) {
    std::vector<std::string> texts;
    for (int32_t i = 0; i < count; i++) texts.push_back(text(i));
    return texts;
}

std::string nameOf(int i, size_t length) {
    std::string s = std::to_string(i * 7919 % 100003);
    s.insert(0, length > s.size() ? length - s.size() : 0, char('A' + i % 26));
    return s.substr(0, length);
}

}  // namespace

// The core's entry order, which the store sorts and merges by; here byte
// order, so that the expected orders below are std::sort's.
int compareEntries(const char *a, const char *b) { return strcmp(a, b); }

namespace {

TEST(DosEntryStore, FillsItsBlockToTheLastByteAndKeepsEveryText) {
    // Each entry takes its length and a 4-byte slot; a block of 16 KB holds
    // exactly 16384 / (length + 4) of them, whatever the length.
    for (size_t length : {1, 8, 30, 61, 65}) {
        SCOPED_TRACE(length);
        fakeFar::reset(16384);
        ASSERT_TRUE(entryStoreOpen());
        std::vector<std::string> added;
        while (entryStoreAdd(nameOf(int(added.size()), length).c_str()))
            added.push_back(nameOf(int(added.size()), length));
        EXPECT_EQ(added.size(), 16384 / (length + 4));
        EXPECT_EQ(all(int32_t(added.size())), added);
        // A shorter text may still take the bytes that are left.
        size_t left = 16384 - added.size() * (length + 4);
        EXPECT_EQ(entryStoreAdd("X") != 0, left >= 5);
        EXPECT_EQ(all(int32_t(added.size())), added);
        entryStoreClose();
        EXPECT_EQ(fakeFar::releases, 1);
    }
}

TEST(DosEntryStore, SortsAndAnswersAsTheTextsDo) {
    fakeFar::reset(600 * 1024);
    ASSERT_TRUE(entryStoreOpen());
    std::vector<std::string> added;
    for (int i = 0; i < 5000; i++) {
        added.push_back(nameOf(i, size_t(1 + i % 65)));
        ASSERT_TRUE(entryStoreAdd(added.back().c_str()));
    }
    added.push_back("");  // an empty text sorts first and has initial 0
    ASSERT_TRUE(entryStoreAdd(""));
    entryStoreSort();
    std::sort(added.begin(), added.end());
    ASSERT_EQ(all(int32_t(added.size())), added);
    for (int32_t i = 0; i < int32_t(added.size()); i += 97) {
        EXPECT_EQ(entryStoreInitial(i), uint8_t(added[size_t(i)][0]));
        EXPECT_EQ(entryStoreCompare(i, added[size_t(i)].c_str()), 0);
        EXPECT_LT(entryStoreCompare(i, (added[size_t(i)] + "~").c_str()), 0);
    }
    EXPECT_EQ(entryStoreInitial(0), 0);
    entryStoreClose();
}

TEST(DosEntryStore, MergesTwoRunsOrSaysWhyNot) {
    using Texts = std::vector<std::string>;
    struct Case {
        const char *name;
        Texts first, second;
        uint32_t freeBytes;
        bool merged;
    } cases[] = {
        {"interleaved", {"B", "D", "F"}, {"A", "C", "E", "G"}, 4096, true},
        {"second run all behind", {"A", "B"}, {"C", "D"}, 4096, true},
        {"second run all in front", {"C", "D"}, {"A", "B"}, 4096, true},
        {"a tie keeps the first run's entry first", {"B1", "C"}, {"B1", "D"}, 4096, true},
        {"no first run", {}, {"A", "B"}, 4096, true},
        {"no second run", {"A", "B"}, {}, 4096, true},
        {"second run out of order", {"B"}, {"D", "C"}, 4096, false},
        // Eight entries of 2 bytes and 4-byte slots fill 48 bytes: no room
        // is left to put the first run's slots aside.
        {"no room to merge", {"B1", "D1", "F1", "H1"}, {"A1", "C1", "E1", "G1"}, 48, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeFar::reset(c.freeBytes);
        ASSERT_TRUE(entryStoreOpen());
        Texts before = c.first;
        before.insert(before.end(), c.second.begin(), c.second.end());
        for (auto &t : before) ASSERT_TRUE(entryStoreAdd(t.c_str()));
        int32_t n = int32_t(before.size());
        EXPECT_EQ(entryStoreMerge(int32_t(c.first.size())) != 0, c.merged);
        Texts expected = before;
        if (c.merged) std::stable_sort(expected.begin(), expected.end());
        EXPECT_EQ(all(n), expected);
        entryStoreClose();
    }
}

TEST(DosEntryStore, DropsTheFirstEntriesAndClearsForTheNextDrive) {
    fakeFar::reset(4096);
    ASSERT_TRUE(entryStoreOpen());
    for (const char *t : {"SCAN1", "SCAN2", "OLD1", "OLD2"}) ASSERT_TRUE(entryStoreAdd(t));
    entryStoreDropFirst(2);
    EXPECT_EQ(all(2), (std::vector<std::string>{"OLD1", "OLD2"}));
    // What is added now comes behind the kept entries, and a sort sees only
    // the entries still in the store.
    ASSERT_TRUE(entryStoreAdd("ANEW"));
    entryStoreSort();
    EXPECT_EQ(all(3), (std::vector<std::string>{"ANEW", "OLD1", "OLD2"}));

    // A clear gives the whole block to the next drive again.
    entryStoreClear();
    int fitted = 0;
    while (entryStoreAdd("ABCDEFGHIJKL")) fitted++;
    EXPECT_EQ(fitted, 4096 / 16);
    EXPECT_EQ(fakeFar::allocations, 1);
    entryStoreClose();
}

TEST(DosEntryStore, OpensOnlyWithMemoryAndGivesItBack) {
    fakeFar::reset(0);
    EXPECT_FALSE(entryStoreOpen());
    EXPECT_FALSE(entryStoreAdd("A"));
    entryStoreClose();
    EXPECT_EQ(fakeFar::releases, 0);

    fakeFar::reset(1024);
    ASSERT_TRUE(entryStoreOpen());
    ASSERT_TRUE(entryStoreOpen());  // opening again starts a new store
    EXPECT_EQ(fakeFar::allocations, 2);
    EXPECT_EQ(fakeFar::releases, 1);
    entryStoreClose();
    entryStoreClose();
    EXPECT_EQ(fakeFar::releases, 2);
}

}  // namespace
