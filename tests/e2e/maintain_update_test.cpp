// Bringing one drive's section up to date, seen from outside: the report
// lines, the sections in front copied byte for byte, the sections behind
// shifted, and the structure file replaced through its temporary file.
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>

#include "maintain_fixture.h"

namespace {

class MaintainUpdate : public MaintainBox {
protected:
    // A section behind the changed one: same entries, every nonzero offset
    // moved by the same amount, zeros kept.
    static void expectShifted(const CheckedSection &before, const CheckedSection &after) {
        int64_t shift = int64_t(after.start) - int64_t(before.start);
        EXPECT_EQ(after.drive, before.drive);
        EXPECT_EQ(after.entries, before.entries);
        for (int i = 0; i < 26; i++) {
            int64_t expected = before.slots[i] == 0 ? 0 : before.slots[i] + shift;
            EXPECT_EQ(int64_t(after.slots[i]), expected) << "slot " << char('A' + i);
        }
        if (before.next == 0) {
            EXPECT_EQ(after.next, 0u);
        }
    }
};

TEST_F(MaintainUpdate, AddAtTheRootReplacesTheSectionWithAFreshScan) {
    useDriveC();
    box.drive('D');
    box.drive('E');
    box.mkdirs('C', "UTIL/BIN");
    box.mkdirs('C', "DOS");
    plant({{'B', {"ANY", "_1"}}, {'C', {"OLD", "DOS"}}, {'E', {"X", "_Y", "ZZ/X"}}});
    std::string before = bytes();
    StructureCheck old = structure();

    ::Run r = run({"+"});
    EXPECT_EQ(r.out, "Updating drive C of \"C:\\QDDIRS.DAT\" : 3 directories.\n");
    EXPECT_EQ(r.code, 0);
    StructureCheck now = structure();
    ASSERT_EQ(now.drives(), "BCE");
    EXPECT_EQ(now.entriesOf('C'), (Entries{"BIN/UTIL", "DOS", "UTIL"}));
    EXPECT_EQ(bytes().substr(0, old.sections[1].start), before.substr(0, old.sections[1].start));
    expectShifted(old.sections[2], now.sections[2]);
}

TEST_F(MaintainUpdate, AddAtTheRootOfADriveWithoutSectionAppendsIt) {
    useDriveC();
    box.drive('D');
    box.mkdirs('D', "GAMES/WG");
    plant({{'C', {"DOS"}}});
    std::string before = bytes();

    ::Run r = run({"+d:\\"});
    EXPECT_EQ(r.out, "Adding drive D to \"C:\\QDDIRS.DAT\" : 2 directories.\n");
    EXPECT_EQ(r.code, 0);
    StructureCheck now = structure();
    ASSERT_EQ(now.drives(), "CD");
    EXPECT_EQ(now.sections[0].next, uint32_t(before.size()));
    EXPECT_EQ(now.entriesOf('D'), (Entries{"GAMES", "WG/GAMES"}));
    // Only the former last section's next-section offset has changed.
    std::string after = bytes();
    EXPECT_EQ(after.substr(0, 1) + after.substr(5, before.size() - 5),
              before.substr(0, 1) + before.substr(5));
}

TEST_F(MaintainUpdate, AddASubdirectoryOfADriveWithoutSectionHoldsOnlyTheSubtree) {
    useDriveC();
    box.drive('D');
    box.mkdirs('D', "GAMES/WG");
    box.mkdirs('D', "OTHER");
    plant({{'C', {"DOS"}}});

    ::Run r = run({"+d:\\games"});
    EXPECT_EQ(r.out, "Adding drive D to \"C:\\QDDIRS.DAT\" : 2 directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(structure().drives(), "CD");
    EXPECT_EQ(structure().entriesOf('D'), (Entries{"GAMES", "WG/GAMES"}));
}

TEST_F(MaintainUpdate, AddASubdirectoryMergesItWithTheOldEntries) {
    useDriveC();
    box.drive('D');
    box.mkdirs('C', "UTIL/BIN");
    box.mkdirs('C', "UTIL/NEW");
    box.mkdirs('C', "UTIL/_X");
    box.mkdirs('C', "DOS");
    // GONE/UTIL was removed outside qd: adding keeps its entry.
    plant({{'B', {"ANY"}},
           {'C', {"DOS", "UTIL", "GONE/UTIL", "OLD", "BIN/UTIL", "_1"}},
           {'D', {"GAMES", "_TMP"}}});
    std::string before = bytes();
    StructureCheck old = structure();

    ::Run r = run({"+util"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    StructureCheck now = structure();
    ASSERT_EQ(now.drives(), "BCD");
    EXPECT_EQ(now.entriesOf('C'), (Entries{"_1", "_X/UTIL", "BIN/UTIL", "DOS", "GONE/UTIL",
                                           "NEW/UTIL", "OLD", "UTIL"}));
    EXPECT_EQ(bytes().substr(0, old.sections[1].start), before.substr(0, old.sections[1].start));
    expectShifted(old.sections[2], now.sections[2]);

    // Adding the same subtree again changes nothing.
    before = bytes();
    run({"+util"});
    EXPECT_EQ(bytes(), before);
}

TEST_F(MaintainUpdate, AddToAFileWithoutSectionsMakesItTheFileOfThatDrive) {
    useDriveC();
    box.mkdirs('C', "DOS");
    // Four zero bytes, as a file made without any drive; five, with the
    // first never written, as an older removal of the last drive left it.
    for (size_t size : {4, 5}) {
        writeWhole(filePath(), std::string(size, '\0'));
        ::Run r = run({"+"});
        EXPECT_EQ(r.out, "Adding drive C to \"C:\\QDDIRS.DAT\" : 1 directories.\n");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(bytes(), structureBytes({{'C', {"DOS"}}})) << size << " bytes";
    }
}

TEST_F(MaintainUpdate, RemoveAtTheRootTakesTheSectionOutAndShiftsTheRest) {
    useDriveC();
    box.drive('D');
    box.drive('E');
    box.mkdirs('D', "GAMES");
    plant({{'C', {"DOS"}}, {'D', {"GAMES", "GAMES/WG", "_TMP"}}, {'E', {"X", "_Y", "ZZ/X"}}});
    std::string before = bytes();
    StructureCheck old = structure();

    ::Run r = run({"-d:\\"});
    EXPECT_EQ(r.out, "Removing drive D from \"C:\\QDDIRS.DAT\".\n");
    EXPECT_EQ(r.code, 0);
    StructureCheck now = structure();
    ASSERT_EQ(now.drives(), "CE");
    EXPECT_EQ(now.sections[1].start, old.sections[1].start);
    EXPECT_EQ(bytes().substr(0, now.sections[1].start), before.substr(0, old.sections[1].start));
    expectShifted(old.sections[2], now.sections[1]);
    EXPECT_TRUE(isDir(box.host('D', "GAMES"))) << "a root is never deleted";
}

TEST_F(MaintainUpdate, RemovingSectionsAtTheEdges) {
    struct Case {
        const char *name;
        std::vector<SectionEntries> before;
        std::string argument;
        std::string out;
        std::vector<SectionEntries> after;
    } cases[] = {
        {"the first of several", {{'C', {"DOS", "UTIL"}}, {'D', {"GAMES", "_TMP"}}}, "-c:\\",
         "Removing drive C from \"C:\\QDDIRS.DAT\".\n", {{'D', {"GAMES", "_TMP"}}}},
        {"the last of several", {{'C', {"DOS"}}, {'D', {"GAMES"}}}, "--d:\\",
         "Removing drive D from \"C:\\QDDIRS.DAT\".\n", {{'C', {"DOS"}}}},
        {"the only one", {{'C', {"DOS"}}}, "-c:\\",
         "Removing drive C from \"C:\\QDDIRS.DAT\".\n", {}},
        {"a drive without section", {{'C', {"DOS"}}}, "--d:\\games", "", {{'C', {"DOS"}}}},
        {"a file without sections", {}, "--c:\\dos", "", {}},
    };
    useDriveC();
    box.drive('D');
    box.mkdirs('C', "DOS");
    box.mkdirs('D', "GAMES");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        plant(c.before);
        std::string before = bytes();
        ::Run r = run({c.argument});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(bytes(), structureBytes(c.after));
        if (c.out.empty()) {
            EXPECT_EQ(bytes(), before) << "the file is not rewritten";
        }
        EXPECT_TRUE(isDir(box.host('C', "DOS")));
        EXPECT_TRUE(isDir(box.host('D', "GAMES")));
    }
}

TEST_F(MaintainUpdate, RemoveTakesOutOnlyTheDirectoriesThatStillExist) {
    useDriveC();
    box.mkdirs('C', "UTIL/BIN");
    box.mkdirs('C', "DOS");
    // LIB/UTIL and X/BIN/UTIL are gone from disk already.
    plant({{'C', {"DOS", "UTIL", "BIN/UTIL", "LIB/UTIL", "X/BIN/UTIL", "_U/DOS"}}});

    ::Run r = run({"--util"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"_U/DOS", "DOS", "LIB/UTIL", "X/BIN/UTIL"}));
    EXPECT_TRUE(isDir(box.host('C', "UTIL/BIN"))) << "-- leaves the disk alone";
}

TEST_F(MaintainUpdate, AFileOverTheCopyBufferIsCopiedWhole) {
    useDriveC();
    box.drive('D');
    box.mkdirs('C', "DOS");
    Entries many;
    for (int i = 0; i < 3000; i++) {
        char entry[32];
        snprintf(entry, sizeof entry, "%c%04d/LONGER/NAMES", 'A' + i % 26, i);
        many.push_back(entry);
    }
    plant({{'D', many}, {'C', {"OLD"}}, {'E', many}});
    std::string before = bytes();
    StructureCheck old = structure();
    ASSERT_GT(old.sections[1].start, 32767u);
    ASSERT_GT(old.sections[2].end - old.sections[2].start, 32767u);

    ::Run r = run({"+"});
    EXPECT_EQ(r.out, "Updating drive C of \"C:\\QDDIRS.DAT\" : 1 directories.\n");
    StructureCheck now = structure();
    ASSERT_EQ(now.drives(), "DCE");
    EXPECT_EQ(now.entriesOf('C'), (Entries{"DOS"}));
    EXPECT_EQ(bytes().substr(0, old.sections[1].start), before.substr(0, old.sections[1].start));
    expectShifted(old.sections[2], now.sections[2]);
    EXPECT_EQ(bytes().size(), before.size());  // "OLD" and "DOS" are as long

    // Removing the first section moves more than a buffer's worth to 0.
    r = run({"-d:\\"});
    EXPECT_EQ(r.out, "Removing drive D from \"C:\\QDDIRS.DAT\".\n");
    EXPECT_EQ(bytes(), structureBytes({{'C', {"DOS"}}, {'E', many}}));
}

TEST_F(MaintainUpdate, AStructureFileThatCannotBeReplacedKeepsBothContents) {
    useDriveC();
    box.mkdirs('C', "DOS");
    plant({{'C', {"OLD"}}});
    std::string before = bytes();
    chmod(filePath().c_str(), 0444);  // read-only: it cannot be deleted

    ::Run r = box.qd({"+"});
    EXPECT_EQ(r.out,
              "Updating drive C of \"C:\\QDDIRS.DAT\" : 1 directories.\n"
              "Unable to replace \"c:/QDDIRS.DAT\": the new content is in \"c:/QDDIRS.$~$\".\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(readWhole(temporaryPath()), structureBytes({{'C', {"DOS"}}}));
    EXPECT_EQ(box.cwd(), box.host('C'));
}

TEST_F(MaintainUpdate, AFullDiskLeavesTheStructureFileAndNoTemporaryFile) {
    useDriveC("short");
    for (const char *d : {"WORK/ALPHA", "WORK/BRAVO", "WORK/CHARLIE", "WORK/DELTA", "WORK/ECHO"})
        box.mkdirs('C', d);
    plant({{'B', {"ANY", "BOOKS", "_OLD"}}, {'C', {"OLD"}}, {'D', {"GAMES", "_TMP", "X"}}});
    std::string before = bytes();
    uint32_t c = structure().sections[1].start;
    // C's new section: 110 bytes and the entries of WORK and OLD.
    uint32_t cEnd = c + 110 + 5 + 11 + 11 + 13 + 11 + 10 + 4;
    struct Case {
        const char *name;
        uint32_t limit;
    } cases[] = {
        {"in the sections in front", c - 10},
        {"in the new section", c + 130},
        {"in the sections behind", cEnd + 50},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Files may grow to limit bytes.  The limit and the ignored signal
        // pass on to the program.
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit limit = saved;
        limit.rlim_cur = k.limit;
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &limit);
        ::Run r = box.qd({"+work"});
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
        EXPECT_EQ(r.out, "Unable to write \"c:/qddirs.$~$\".\n");
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(bytes(), before);
        EXPECT_FALSE(exists(temporaryPath()));
        EXPECT_EQ(box.cwd(), box.host('C')) << "the drives are put back";
    }
    // With room enough the same command goes through.
    EXPECT_EQ(run({"+work"}).code, 0);
    EXPECT_EQ(structure().sections[1].end, cEnd);
}

TEST_F(MaintainUpdate, AFileThatCannotBeOpenedChangesNothing) {
    useDriveC();
    box.mkdirs('C', "WORK/SUB");
    box.file('C', "WORK/F.TXT", "x");
    struct Case {
        const char *argument;
        bool structureFile;  // else it is missing
        const char *out;
    } cases[] = {
        {"+", true, "Unable to create \"c:/QDDIRS.$~$\".\n"},
        {"+work", true, "Unable to create \"c:/QDDIRS.$~$\".\n"},
        {"-work", true, "Unable to create \"c:/QDDIRS.$~$\".\n"},
        {"+work", false, "Unable to open \"c:/qddirs.dat\".\n"},
        {"-work", false, "Unable to open \"c:/qddirs.dat\".\n"},
    };
    box.mkdirs('C', "QDDIRS.$~$");  // a directory holds the temporary name
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.argument) + (c.structureFile ? "" : ", no structure file"));
        if (c.structureFile)
            plant({{'C', {"OLD", "WORK", "SUB/WORK"}}});
        else
            unlink(filePath().c_str());
        std::string before = bytes();
        ::Run r = box.qd({c.argument});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(bytes(), before);
        EXPECT_TRUE(exists(box.host('C', "WORK/SUB")));
        EXPECT_TRUE(exists(box.host('C', "WORK/F.TXT")));
        EXPECT_EQ(box.cwd(), box.host('C')) << "no move is made";
    }
}

TEST_F(MaintainUpdate, LaterCommandsOfTheRunUseTheStructureFileAgain) {
    useDriveC();
    box.mkdirs('C', "UTIL/BIN");
    box.mkdirs('C', "DOS");
    plant({{'C', {"OLD"}}});
    // Each update reads what the one before wrote, and the search at the
    // end finds it: the structure file's name is back after every update.
    ::Run r = run({"+", "--dos", "+util", "bin"});
    EXPECT_EQ(r.out, "Updating drive C of \"C:\\QDDIRS.DAT\" : 3 directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"BIN/UTIL", "UTIL"}));
    EXPECT_EQ(box.cwd(), box.host('C', "UTIL/BIN"));
}

TEST_F(MaintainUpdate, RandomFilesComeOutAsTheirDefinitionSays) {
    // Every kind of update over files of random sections, each compared
    // byte for byte with the file built from the format's definition.
    useDriveC("short");
    box.drive('D', "short");
    box.drive('E', "short");
    for (const char *d : {"DOS", "UTIL/BIN", "UTIL/_X"}) box.mkdirs('C', d);
    for (const char *d : {"GAMES/WG/SAVE", "_TMP"}) box.mkdirs('D', d);
    box.mkdirs('E', "X/Y");
    struct Operation {
        std::string argument;
        char drive;
        bool add, atRoot;
        Entries scan;  // the entries of the subtree on disk
    } operations[] = {
        {"+c:\\", 'C', true, true, {"DOS", "UTIL", "BIN/UTIL", "_X/UTIL"}},
        {"+c:\\util", 'C', true, false, {"UTIL", "BIN/UTIL", "_X/UTIL"}},
        {"--c:\\util", 'C', false, false, {"UTIL", "BIN/UTIL", "_X/UTIL"}},
        {"--c:\\", 'C', false, true, {}},
        {"+d:\\", 'D', true, true, {"GAMES", "WG/GAMES", "SAVE/WG/GAMES", "_TMP"}},
        {"+d:\\games\\wg", 'D', true, false, {"WG/GAMES", "SAVE/WG/GAMES"}},
        {"--d:\\games\\wg", 'D', false, false, {"WG/GAMES", "SAVE/WG/GAMES"}},
        {"--d:\\", 'D', false, true, {}},
        {"+e:\\x", 'E', true, false, {"X", "Y/X"}},
        {"--e:\\x", 'E', false, false, {"X", "Y/X"}},
        {"--e:\\", 'E', false, true, {}},
    };
    // What a section may hold: the drives' real entries and some that are
    // on no disk.
    Entries pool = {"DOS", "UTIL", "BIN/UTIL", "_X/UTIL", "GAMES", "WG/GAMES", "SAVE/WG/GAMES",
                    "_TMP", "X", "Y/X", "OLD", "ZZ/UTIL", "1994", "GONE/WG/GAMES", "A"};
    std::mt19937 random(7);
    for (int round = 0; round < 40; round++) {
        std::vector<SectionEntries> sections;
        std::string letters = "BCDE";
        std::shuffle(letters.begin(), letters.end(), random);
        for (char letter : letters) {
            if (random() % 3 == 0) continue;
            SectionEntries section{letter, {}};
            for (auto &e : pool)
                if (random() % 2) section.entries.push_back(e);
            sections.push_back(section);
        }
        const Operation &op = operations[random() % (sizeof operations / sizeof operations[0])];
        SCOPED_TRACE("round " + std::to_string(round) + ": " + op.argument);
        plant(sections);

        std::vector<SectionEntries> expected = sections;
        auto at = std::find_if(expected.begin(), expected.end(),
                               [&](const SectionEntries &x) { return x.drive == op.drive; });
        std::string count = std::to_string(op.scan.size()) + " directories.\n";
        std::string out;
        if (at == expected.end()) {
            if (op.add) {
                expected.push_back({op.drive, op.scan});
                out = std::string("Adding drive ") + op.drive + " to \"" + name + "\" : " + count;
            }
        } else if (op.atRoot && op.add) {
            at->entries = op.scan;
            out = std::string("Updating drive ") + op.drive + " of \"" + name + "\" : " + count;
        } else if (op.atRoot) {
            expected.erase(at);
            out = std::string("Removing drive ") + op.drive + " from \"" + name + "\".\n";
        } else {
            Entries merged;
            for (auto &e : at->entries)
                if (std::find(op.scan.begin(), op.scan.end(), e) == op.scan.end())
                    merged.push_back(e);
            if (op.add) merged.insert(merged.end(), op.scan.begin(), op.scan.end());
            at->entries = merged;
        }

        ::Run r = run({op.argument});
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.code, 0);
        ASSERT_EQ(bytes(), structureBytes(expected));
    }
}

// Adding a subtree merges its scan into the old section; the file must be
// the one that a full rescan of the same tree writes, byte for byte, with
// the subtree's entries falling before, among and after the old ones, in
// the non-letter part as well as the letter part, at several depths.
TEST_F(MaintainUpdate, AMergedSubtreeGivesTheFileOfAFullRescan) {
    useDriveC();
    box.drive('D');
    for (const char *dir : {"DOS", "UTIL/BIN", "UTIL/_X/1", "_TMP/A", "1994", "A/B/C/D", "ZED/A",
                            "ZED/ZED/ZED", "B"})
        box.mkdirs('C', dir);
    box.mkdirs('D', "GAMES");
    plant({});
    ASSERT_EQ(run({"@cd"}).code, 0);
    struct Case {
        const char *subtree;
        std::vector<const char *> made;  // outside qd, before the add
    } cases[] = {
        {"UTIL", {"UTIL/NEW/DEEP", "UTIL/A", "UTIL/ZZ", "UTIL/_Y", "UTIL/BIN/2"}},
        {"_TMP", {"_TMP/B", "_TMP/9", "_TMP/_"}},
        {"A/B", {"A/B/X", "A/B/C/E", "A/B/A"}},
        {"ZED/ZED", {"ZED/ZED/AAA", "ZED/ZED/ZED/ZED"}},
        {"1994", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subtree);
        for (const char *dir : c.made) box.mkdirs('C', dir);
        ASSERT_EQ(run({std::string("+") + c.subtree}).code, 0);
        std::string merged = bytes();
        ASSERT_EQ(run({"@"}).code, 0);
        EXPECT_EQ(merged, bytes());
    }
}

// An old section out of entry order (a damaged file) is not trusted to be
// one run: the whole section is sorted, as a file written by qd would be.
TEST_F(MaintainUpdate, AnOldSectionOutOfOrderIsSortedWhole) {
    useDriveC();
    box.mkdirs('C', "UTIL/BIN");
    box.mkdirs('C', "DOS");
    std::string section("C", 1);
    section += std::string(4 + 104, '\0') + "UTIL\nX\nDOS\n_1\n\n";
    writeWhole(filePath(), section);
    ASSERT_EQ(run({"+util"}).code, 0);
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"_1", "BIN/UTIL", "DOS", "UTIL", "X"}));
}

// A line longer than this build holds (a build with a longer path limit
// could write it) is an entry all the same: the search passes over it, and
// + and - of a subtree copy it through unchanged at its place in the order,
// here between LZ and M (its depth puts it behind LZ).
TEST_F(MaintainUpdate, ALineLongerThanTheBuildHoldsIsCopiedThrough) {
    useDriveC("short");
    std::string longer = "LONG";
    while (longer.size() <= PLATFORM_ENTRY_MAX + 100) longer += "/X";
    box.mkdirs('C', "A");
    box.mkdirs('C', "M");
    plant({{'C', {"A", longer, "M"}}});
    const std::string before = bytes();

    ::Run r = box.qd({"+lz"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(bytes(), structureBytes({{'C', {"A", "LZ", longer, "M"}}}));
    EXPECT_EQ(box.qd({"0,l"}).out, " 1 = c:/lz\n");
    EXPECT_EQ(box.qd({"0,lo"}).out, "");
    r = box.qd({"-lz"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(bytes(), before);
    ASSERT_EQ(box.qd({"m"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "M"));
}

}  // namespace
