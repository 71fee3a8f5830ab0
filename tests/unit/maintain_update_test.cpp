// The pieces of the section update: the merge of an old section with a
// scan, and the byte copy between the two files.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "entry_texts.h"
#include "structure/format.h"
#include "structure/scan.h"
#include "structure/update.h"
#include "structure_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class MaintainUpdate : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        drive('C');
        start();
    }
    // Writes bytes as C:\<name> and opens it for reading.
    DosFile *openFile(const std::string &name, const std::string &bytes) {
        writeWhole(host('C', name), bytes);
        DosFile *f = fileOpen(("C:\\" + name).c_str(), FILE_READ);
        EXPECT_TRUE(f);
        return f;
    }
};

struct MergeCase {
    const char *name;
    Lines old;      // the old section's entry lines, in entry order
    Lines scanned;  // the scanned entries, in entry order
    Lines kept;     // the old entries that the merge carries over
};

// Runs the merge as the update does: the non-letter part, then the letter
// part, over an old section followed by the next section's first bytes.
Lines merge(DosFile *in, const Lines &scanned, int32_t *endPosition) {
    EXPECT_TRUE(entryListAllocate());
    int nonLetters = 0;
    for (auto &s : scanned) {
        entryListAppend(s.c_str());
        if (!isLetter((unsigned char)s[0])) nonLetters++;
    }
    char line[LINE_SIZE];
    if (fileReadLine(in, line, LINE_SIZE) < 0) line[0] = 0;
    mergeEntries(line, 0, nonLetters, in, MERGE_NON_LETTERS);
    mergeEntries(line, nonLetters, (int)scanned.size(), in, MERGE_LETTERS);
    *endPosition = fileTell(in);
    Lines kept = entryTexts((int)scanned.size());
    entryListRelease();
    return kept;
}

TEST_F(MaintainUpdate, MergeKeepsOldEntriesThatTheScanDidNotFind) {
    const MergeCase cases[] = {
        {"nothing scanned again", {"BIN/UTIL", "DOS", "UTIL"}, {"UTIL"}, {"BIN/UTIL", "DOS"}},
        {"whole subtree found", {"BIN/UTIL", "DOS", "UTIL"}, {"BIN/UTIL", "UTIL"}, {"DOS"}},
        {"new directories only", {"DOS"}, {"NEW/UTIL", "UTIL"}, {"DOS"}},
        {"empty old section", {}, {"A", "B/A"}, {}},
        {"old runs before and after the scan",
         {"A", "B/X", "C/X", "X", "Z"},
         {"B/X", "C/X", "X"},
         {"A", "Z"}},
        {"subtree partly gone from disk",
         {"A/X", "B/X", "C/X", "X"},
         {"B/X", "X"},
         {"A/X", "C/X"}},
        {"non-letter entries merged in their own part",
         {"1994", "_TMP", "_TMP/X", "DOS", "X/_TMP"},
         {"_TMP/X", "X/_TMP"},
         {"1994", "_TMP", "DOS"}},
        {"bytes above 0x7F are non-letters, compared unsigned",
         {"_A", "\xC9T\xC9", "\xC9T\xC9/_A", "DOS"},
         {"\xC9T\xC9/_A"},
         {"_A", "\xC9T\xC9", "DOS"}},
        {"same initial, deeper entry kept", {"X", "X/X", "X/X/X"}, {"X/X"}, {"X", "X/X/X"}},
    };
    for (const MergeCase &c : cases) {
        std::string bytes;
        for (auto &l : c.old) bytes += l + "\n";
        bytes += "\n";
        int32_t sectionEnd = (int32_t)bytes.size();
        bytes += "D\x01\x02\x03\x04";  // the next section's start stays unread
        DosFile *in = openFile("OLD.TXT", bytes);
        int32_t end = -1;
        EXPECT_EQ(merge(in, c.scanned, &end), c.kept) << c.name;
        EXPECT_EQ(end, sectionEnd) << c.name << ": the merge reads to the end line";
        fileClose(in);
    }
}

TEST_F(MaintainUpdate, MergeOfRandomSectionsDropsExactlyTheScannedEntries) {
    // Names over initials that test the order's corners: non-letters below
    // and above the letters, bytes over 0x7F, lower case, several depths.
    const char *initials[] = {"1", "_", "\xC9", "A", "B", "Z", "a"};
    const char *rests[] = {"", "X", "/A", "/B/A", "X/_", "/\xC9"};
    Lines pool;
    for (const char *i : initials)
        for (const char *r : rests) pool.push_back(std::string(i) + r);
    auto inOrder = [](const std::string &a, const std::string &b) {
        return compareEntries(a.c_str(), b.c_str()) < 0;
    };
    std::sort(pool.begin(), pool.end(), inOrder);

    std::mt19937 random(5);
    for (int round = 0; round < 300; round++) {
        Lines old, scanned, kept;
        for (auto &e : pool) {
            unsigned pick = random() % 4;  // old only, scanned only, both, neither
            if (pick == 0 || pick == 2) old.push_back(e);
            if (pick == 1 || pick == 2) scanned.push_back(e);
            if (pick == 0) kept.push_back(e);
        }
        std::string bytes;
        for (auto &l : old) bytes += l + "\n";
        bytes += "\n";
        DosFile *in = openFile("OLD.TXT", bytes);
        int32_t end = -1;
        ASSERT_EQ(merge(in, scanned, &end), kept) << "round " << round;
        EXPECT_EQ(end, (int32_t)bytes.size()) << "round " << round;
        fileClose(in);
    }
}

TEST_F(MaintainUpdate, MergeAtTheEndOfTheFileEndsThePart) {
    // A section whose end line is missing: the end of the file ends it.
    DosFile *in = openFile("CUT.TXT", "A\nB/A\nC\n");
    int32_t end = -1;
    EXPECT_EQ(merge(in, {"B/A"}, &end), (Lines{"A", "C"}));
    fileClose(in);
}

TEST_F(MaintainUpdate, MergeStopsAtALineTooLongForAnEntry) {
    // A damaged section: no entry is longer than 65 characters, so the line
    // ends what can be trusted, as it ends the search; no piece of it is
    // taken for an entry.
    for (size_t length : {ENTRY_MAX + 1, ENTRY_MAX + 35, ENTRY_MAX + 135}) {
        DosFile *in = openFile("LONG.TXT", "A\nB/A\n" + std::string(length, 'C') + "\nD\n\n");
        int32_t end = -1;
        EXPECT_EQ(merge(in, {"B/A"}, &end), (Lines{"A"})) << length;
        fileClose(in);
    }
}

TEST_F(MaintainUpdate, MergeKeepsEveryOldEntryOfALargeSection) {
    std::string bytes;
    Lines old;
    for (int i = 0; i < 1500; i++) {
        char name[16];
        snprintf(name, sizeof name, "D%05d", i);
        old.push_back(name);
        bytes += std::string(name) + "\n";
    }
    bytes += "\n";
    DosFile *in = openFile("MANY.TXT", bytes);
    int32_t end = -1;
    Lines kept = merge(in, {"D00007"}, &end);
    fileClose(in);
    ASSERT_EQ(kept.size(), old.size() - 1);
    EXPECT_EQ(kept[7], "D00008");
    EXPECT_EQ(kept.back(), old.back());
}

TEST_F(MaintainUpdate, CopyBytesCopiesExactlyTheCount) {
    std::string big;
    for (int i = 0; i < 100000; i++) big += char('a' + (i * 7) % 26);
    struct Case {
        int32_t from, count;
        std::string expected;
    } cases[] = {
        {0, 100000, big},                           // over 32767: several pieces
        {5, 32767, big.substr(5, 32767)},           // one whole buffer
        {100, 32768, big.substr(100, 32768)},       // a buffer and one byte
        {99990, 10, big.substr(99990)},             // the tail
        {0, 0, ""},                                 // nothing
        {0, -5, ""},                                // a negative count: nothing
        {99995, 50, big.substr(99995)},             // past the end: what there is
    };
    for (const Case &c : cases) {
        DosFile *in = openFile("BIG.TXT", big);
        DosFile *out = fileOpen("C:\\COPY.TXT", FILE_WRITE);
        ASSERT_TRUE(out);
        fileSeek(in, c.from);
        copyBytes(in, out, c.count);
        fileClose(in);
        EXPECT_EQ(fileClose(out), 0);
        EXPECT_EQ(readWhole(host('C', "COPY.TXT")), c.expected)
            << "from " << c.from << ", count " << c.count;
    }
}

}  // namespace
