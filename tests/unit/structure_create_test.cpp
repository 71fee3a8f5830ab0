// The scan, the section writer and the '@' command over real folders, in
// process.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "entry_texts.h"
#include "include/exitcode.h"
#include "structure/create.h"
#include "structure/format.h"
#include "structure/scan.h"
#include "structure/update.h"
#include "structure_fixture.h"
#include "validator.h"

namespace {

// The section of drive C of the worked file, moved to start at base, with
// next as its next-section offset.
std::string sectionC(uint32_t base, uint32_t next) {
    // The first 128 bytes are the whole section: a 109-byte header (drive letter, 4-byte next
    // offset, 26 slots of 4 bytes), 18 bytes of entry lines and the closing empty line. Slot
    // values count from the start of the file, so a section placed elsewhere needs them shifted by
    // base.
    return moved(workedExample().substr(0, 128), base, next);
}

// Files may grow to size bytes: a disk that is full beyond that.
void limitFileSize(rlim_t size) {
    // Without this the first write past the limit would kill the process with SIGXFSZ; ignored,
    // the write fails with an error that the code under test can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    // The hard limit goes down too, and an ordinary user cannot raise it again. The limit also
    // covers whatever files the process writes, so call this in the child of a death test, not in
    // the test process itself.
    limit.rlim_cur = limit.rlim_max = size;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Drives for the create and rescan tests: C and D hold the directories of the worked example, A is
// not ready, E is empty and F has a single directory. Letters such as X and Q are not set up at
// all, and the tests expect the same "will be ignored" line for them as for A.
class StructureCreate : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        drive('C', "short");
        drive('D', "short");
        drive('A', "nodisk");
        drive('E', "short");
        drive('F', "short");
        mkdirs('F', "ONLY");
        mkdirs('C', "DOS");
        mkdirs('C', "UTIL/BIN");
        mkdirs('D', "GAMES");
        mkdirs('D', "_TMP");
    }
    int result = -1;  // what the last run's createStructure returned
    std::string run(const std::string &argument) {
        // createStructure takes a pointer to writable text, so it gets a copy and the case tables
        // stay as they are. The captured output is returned and the return value goes to result.
        std::string text = argument;
        return output([&] { result = createStructure(&text[0]); });
    }
    std::string file() { return readWhole(host('C', "QDDIRS.DAT")); }
};

TEST_F(StructureCreate, WritesTheWorkedExample) {
    start();
    EXPECT_EQ(run("cd"),
              "Creating \"c:/qddirs.dat\".\n"
              "Drive C has 3 directories.\n"
              "Drive D has 2 directories.\n");
    EXPECT_EQ(file(), workedExample());
    // structFileName keeps its display form for the rest of the run.
    EXPECT_STREQ(structFileName, "c:/qddirs.dat");
    // Lower and upper case letters name the same drives. This run also starts with structFileName
    // in the display form that the first one left, and must still reach the same file.
    EXPECT_EQ(run("CD").substr(0, 9), "Creating ");
    EXPECT_EQ(file(), workedExample());
}

struct FormCase {
    const char *argument;
    const char *lines;  // after the "Creating" line
    std::string bytes;
};

TEST_F(StructureCreate, EachFormAndItsRescan) {
    const std::string worked = workedExample();
    std::string dc = worked.substr(128, 121);  // D, moved to the front
    // The section now starts at 0 and is 121 bytes long, so its next-section offset, at byte 1, is
    // 121: the place where C follows.
    dc.replace(1, 4, number(121));
    // G is slot 6, at byte 5 + 4 * 6 = 29. GAMES stood at 242 in the worked file, and taking off
    // the 128 bytes of section C gives 114, which is 109 plus the 5 bytes of "_TMP\n".
    dc.replace(5 + 4 * 6, 4, number(242 - 128));
    dc.replace(109, 12, "_TMP\nGAMES\n\n");
    dc += sectionC(121, 0);
    std::string oneEntry = emptySection('F');
    // O is slot 14, at byte 61, and its first entry comes directly after the header, at 109. The
    // next line then puts the entry and the closing line in place of the lone closing line, which
    // makes 110 - 1 + 6 = 115 bytes.
    oneEntry.replace(5 + 4 * ('O' - 'A'), 4, number(109));
    oneEntry.replace(109, 1, "ONLY\n\n");
    // A letter typed twice gives two sections, a character that is no usable drive gives a message
    // but no section, and sections follow the typed order. The empty section of E can stand behind
    // C unmoved because all its slots are 0 and hold no offset to shift.
    const FormCase cases[] = {
        {"dc", "Drive D has 2 directories.\nDrive C has 3 directories.\n", dc},
        {"cc", "Drive C has 3 directories.\nDrive C has 3 directories.\n",
         sectionC(0, 128) + sectionC(128, 0)},
        {"c:", "Drive C has 3 directories.\nDrive : will be ignored.\n", sectionC(0, 0)},
        {"axc", "Drive A will be ignored.\nDrive X will be ignored.\nDrive C has 3 directories.\n",
         sectionC(0, 0)},
        {"e", "Drive E has 0 directories.\n", emptySection('E')},
        {"f", "Drive F has 1 directories.\n", oneEntry},
        {"ce", "Drive C has 3 directories.\nDrive E has 0 directories.\n",
         sectionC(0, 128) + emptySection('E')},
    };
    start();
    for (const FormCase &c : cases) {
        // A run leaves structFileName in its display form, so each case sets the DOS form again
        // and does not depend on the case before it.
        strcpy(structFileName, "C:\\QDDIRS.DAT");
        EXPECT_EQ(run(c.argument), std::string("Creating \"c:/qddirs.dat\".\n") + c.lines) << c.argument;
        EXPECT_EQ(file(), c.bytes) << c.argument;
        EXPECT_EQ(dosCurrentDisk(), 'C' - 'A') << c.argument;

        // The rescan reads the same drives back, in the same order.
        std::string rescanned = c.lines;
        // Ignored characters left no section in the file, and the rescan takes its drives from the
        // file, so their messages do not come back.
        if (std::string(c.argument) == "c:") rescanned = "Drive C has 3 directories.\n";
        else if (std::string(c.argument) == "axc") rescanned = "Drive C has 3 directories.\n";
        // An empty argument selects the rescan. It starts from the display form of the name that
        // the create run just left.
        EXPECT_EQ(run(""), "Updating \"c:/qddirs.dat\".\n" + rescanned) << c.argument;
        EXPECT_EQ(file(), c.bytes) << "rescan of " << c.argument;
    }
}

TEST_F(StructureCreate, PutsEveryDriveBack) {
    start("C:\\QDDIRS.DAT", host('C', "UTIL/BIN"));
    // This sets the current directory of D without making D the current drive, so the test has a
    // directory to lose on both drives.
    ASSERT_EQ(classicResult(dosChangeDir("D:GAMES")), 0);
    // D is scanned twice with C in between. A directory that was not put back after the first
    // visit would be taken for the original one at the second.
    run("dcd");
    EXPECT_EQ(dosCurrentDisk(), 'C' - 'A');
    EXPECT_EQ(currentDir('C'), "UTIL\\BIN");
    EXPECT_EQ(currentDir('D'), "GAMES");
    // An ignored drive in between, and the rescan.
    run("dac");
    EXPECT_EQ(dosCurrentDisk(), 'C' - 'A');
    EXPECT_EQ(currentDir('C'), "UTIL\\BIN");
    EXPECT_EQ(currentDir('D'), "GAMES");
    run("");
    EXPECT_EQ(dosCurrentDisk(), 'C' - 'A');
    EXPECT_EQ(currentDir('C'), "UTIL\\BIN");
    EXPECT_EQ(currentDir('D'), "GAMES");
}

TEST_F(StructureCreate, RescanDropsADriveThatIsGone) {
    start();
    run("dc");
    // The backend is ended and started again with D reported as not ready. The structure file lies
    // in the sandbox folder of C and survives the restart, so it still lists D first.
    hostFinish();
    drives = "C=" + host('C') + ",short;D=,nodisk";
    start("C:\\QDDIRS.DAT");
    EXPECT_EQ(run(""),
              "Updating \"c:/qddirs.dat\".\n"
              "Drive D will be ignored.\n"
              "Drive C has 3 directories.\n");
    // With D dropped, C becomes the first and last section: its slots count from 0 again and its
    // next offset is 0.
    EXPECT_EQ(file(), sectionC(0, 0));
}

TEST_F(StructureCreate, RescanOfADamagedChainEnds) {
    start();
    // Each case overwrites four bytes of the good file at one place. Byte 1 is the next offset of
    // section C and byte 129 that of section D, while the file is 249 bytes long, so 5000 lies
    // past its end. An offset of 109 is one short of the smallest section, 110 bytes.
    struct {
        const char *what;
        size_t at;
        uint32_t value;
        const char *lines;
    } cases[] = {
        {"last next back into the first", 129, 1, "Drive C has 3 directories.\nDrive D has 2 directories.\n"},
        {"last next to itself", 129, 128, "Drive C has 3 directories.\nDrive D has 2 directories.\n"},
        {"first next past the end", 1, 5000, "Drive C has 3 directories.\n"},
        // Where the search's chain ends, the rescan's ends too.
        {"first next into its own section", 1, 100, "Drive C has 3 directories.\n"},
        {"first next short of a whole section", 1, 109, "Drive C has 3 directories.\n"},
        // The drive byte '1', the next-section offset still 128.
        {"a drive byte that is no letter", 0, '1' | 128u << 8, "Drive 1 will be ignored.\n"},
    };
    for (auto &c : cases) {
        std::string f = workedExample();
        // For the drive byte case the four bytes are '1', 128, 0, 0: the letter and the low three
        // bytes of the next offset. The fifth byte keeps its 0, so the offset is unchanged, and
        // yet D is not named: the chain ends at the bad letter.
        f.replace(c.at, 4, number(c.value));
        writeWhole(host('C', "QDDIRS.DAT"), f);
        strcpy(structFileName, "C:\\QDDIRS.DAT");
        EXPECT_EQ(run(""), std::string("Updating \"c:/qddirs.dat\".\n") + c.lines) << c.what;
    }
    // A file that ends inside the first next-section offset still names
    // its drive.
    writeWhole(host('C', "QDDIRS.DAT"), "D\x01");
    EXPECT_EQ(run(""), "Updating \"c:/qddirs.dat\".\nDrive D has 2 directories.\n");
    // A file that names no drive at all is kept as it is.
    writeWhole(host('C', "QDDIRS.DAT"), "");
    EXPECT_EQ(run(""), "Updating \"c:/qddirs.dat\".\n");
    // EXIT_NOT_REACHED is the result when no drive was scanned. The existing file must then stay
    // untouched instead of being replaced by one without sections.
    EXPECT_EQ(result, EXIT_NOT_REACHED);
    EXPECT_EQ(file(), "");
}

TEST_F(StructureCreate, NoDriveToScanKeepsTheFile) {
    // Built from a count, since a literal of zero bytes would be taken as an empty string, and an
    // empty old means no file here. For the same reason the expected message with a zero byte as
    // its drive letter is given its length, 25.
    const std::string none(4, '\0');
    std::string onlyA = emptySection('A');
    struct Case {
        const char *what;
        std::string old;  // the file before; "" for none
        const char *argument;
        std::string lines;
    } cases[] = {
        {"a typed drive that is not ready", workedExample(), "a", "Drive A will be ignored.\n"},
        {"no drive among the letters", workedExample(), "ax",
         "Drive A will be ignored.\nDrive X will be ignored.\n"},
        {"every drive of the file gone", onlyA, "", "Drive A will be ignored.\n"},
        {"a file without sections", none, "", std::string("Drive \0 will be ignored.\n", 25)},
        {"no file before", "", "x", "Drive X will be ignored.\n"},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous case left, so that a case with an empty old really starts
        // without a file.
        unlink(host('C', "QDDIRS.DAT").c_str());
        if (!c.old.empty()) writeWhole(host('C', "QDDIRS.DAT"), c.old);
        strcpy(structFileName, "C:\\QDDIRS.DAT");
        std::string heading = *c.argument ? "Creating" : "Updating";
        EXPECT_EQ(run(c.argument), heading + " \"c:/qddirs.dat\".\n" + c.lines);
        EXPECT_EQ(result, EXIT_NOT_REACHED);
        // Compares existence before and after the run. The contents alone would not do, since ""
        // stands here for a missing file and would also match an empty one newly created.
        EXPECT_EQ(access(host('C', "QDDIRS.DAT").c_str(), F_OK) == 0, !c.old.empty());
        EXPECT_EQ(file(), c.old);
        EXPECT_NE(access(host('C', "QDDIRS.$~$").c_str(), F_OK), 0) << "no temporary file is left";
        EXPECT_EQ(dosCurrentDisk(), 'C' - 'A');
    }
}

TEST_F(StructureCreate, TwentySixDrivesAtMost) {
    start();
    // Two letters more than the 26 sections a file may have. E is ready and could be scanned, so
    // the two "ignored" lines come from the limit and not from the drive.
    std::string out = run(std::string(28, 'e'));
    std::string expected = "Creating \"c:/qddirs.dat\".\n";
    for (int i = 0; i < 26; i++) expected += "Drive E has 0 directories.\n";
    expected += "Drive E will be ignored.\nDrive E will be ignored.\n";
    EXPECT_EQ(out, expected);
    std::string f = file();
    // Each empty section is 110 bytes, 2860 in all. The last starts at 2750 and its next offset,
    // at 2751, is 0; the one before it starts at 2640 and points to 2750.
    ASSERT_EQ(f.size(), 26u * 110);
    EXPECT_EQ(validator::number(f, 25 * 110 + 1), 0u);
    EXPECT_EQ(validator::number(f, 24 * 110 + 1), 25u * 110);
    // Its rescan reads the 26 sections back.
    out = run("");
    // The headings differ ("Creating" and "Updating"), so the comparison starts after the first
    // newline. A line "Drive E has 0 directories.\n" is 27 characters long, and 26 of them leave
    // out the two ignored ones.
    EXPECT_EQ(out.substr(out.find('\n') + 1), expected.substr(expected.find('\n') + 1, 26 * 27));
    // However long the text, every letter past the 26th has its line.
    out = run(std::string(26, 'e') + std::string(200, 'q'));
    expected = expected.substr(0, expected.find("Drive E will"));
    for (int i = 0; i < 200; i++) expected += "Drive Q will be ignored.\n";
    EXPECT_EQ(out, expected);
}

TEST_F(StructureCreate, ARescanOfALongerChainKeepsTwentySixSections) {
    // 28 well-linked sections of drive E, as no create text can write them.
    std::string f;
    for (int i = 0; i < 28; i++) {
        std::string s = emptySection('E');
        // Section i starts at i * 110 and points to (i + 1) * 110; the 28th has 0 and ends the
        // chain.
        s.replace(1, 4, number(i < 27 ? uint32_t(i + 1) * 110 : 0));
        f += s;
    }
    writeWhole(host('C', "QDDIRS.DAT"), f);
    start();
    std::string expected = "Updating \"c:/qddirs.dat\".\n";
    for (int i = 0; i < 26; i++) expected += "Drive E has 0 directories.\n";
    expected += "Drive E will be ignored.\nDrive E will be ignored.\n";
    EXPECT_EQ(run(""), expected);
    // The first 25 sections come back byte for byte. The 26th pointed to 2860 in the old file but
    // is now the last, so its next offset has to be 0.
    EXPECT_EQ(file(), f.substr(0, 25 * 110) + emptySection('E'));
    // What it wrote reads back as 26 sections.
    expected = expected.substr(0, expected.find("Drive E will"));
    EXPECT_EQ(run(""), expected);
}

TEST_F(StructureCreate, OpenFailuresEndTheRun) {
    // The folder does not exist, so the file can be neither created nor opened. A create prints
    // its heading before it fails, while a rescan fails before any heading: it must first read the
    // file to learn the drives.
    start("C:\\NODIR\\QD.DAT");
    // EXPECT_EXIT matches what the child writes to stderr, so dup2 sends stdout there as well.
    // What the child changes, such as structFileName, does not reach the parent, and the second
    // case starts from the same name.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char text[] = "c";
            createStructure(text);
        },
        ::testing::ExitedWithCode(2), "^Creating \"c:/nodir/qd.dat\".\nUnable to create \"c:/nodir/qd.dat\".\n$");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            char text[] = "";
            createStructure(text);
        },
        ::testing::ExitedWithCode(2), "^Unable to open \"c:/nodir/qd.dat\".\n$");
}

TEST_F(StructureCreate, AFullDiskIsReported) {
    start();
    writeWhole(host('C', "QDDIRS.DAT"), "old");
    // The limit of 150 lies above the 128 bytes of section C and below the full 249. Both drives
    // still get their count line, and the failure is reported once, after them.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            limitFileSize(150);
            char text[] = "cd";
            createStructure(text);
        },
        ::testing::ExitedWithCode(2),
        "^Creating \"c:/qddirs.dat\".\nDrive C has 3 directories.\nDrive D has 2 directories.\n"
        "Unable to write \"c:/qddirs.dat\".\n$");
}

// ---- the walk ---------------------------------------------------------------

class StructureScan : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        drive('C', "short");
    }
    // Runs one walk from the current directory of the current drive. The texts are taken out
    // before the list is released, and an entry names the deepest directory first: UTIL\BIN is
    // "BIN/UTIL".
    std::vector<std::string> scan() {
        EXPECT_TRUE(entryListAllocate());
        scanTree();
        std::vector<std::string> entries = entryTexts();
        entryListRelease();
        return entries;
    }
};

TEST_F(StructureScan, RecordsDirectoriesOnly) {
    mkdirs('C', "UTIL/BIN");
    mkdirs('C', ".HIDDEN");
    writeWhole(host('C', "FILE.TXT"), "x");
    writeWhole(host('C', "UTIL/BIN/TOOL.EXE"), "x");
    start();
    std::vector<std::string> entries = scan();
    // UTIL, BIN/UTIL and one entry for .HIDDEN, whose recorded name is left open here. The two
    // files add nothing.
    EXPECT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "UTIL"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "BIN/UTIL"), 1);
    EXPECT_EQ(currentDir('C'), "");
}

TEST_F(StructureScan, BelowTheRootRecordsTheStartFirst) {
    mkdirs('C', "UTIL/BIN/X");
    mkdirs('C', "OTHER");
    start("C:\\QDDIRS.DAT", host('C', "UTIL"));
    std::vector<std::string> entries = scan();
    // UTIL, BIN/UTIL and X/BIN/UTIL: entries reach up to the root even though the walk starts
    // below it, and OTHER, outside the start directory, is not visited.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "UTIL");
    EXPECT_EQ(currentDir('C'), "UTIL");
}

// Every entry is its directory's path with the components reversed, from
// the root and from below it, with names of one to twelve characters and a
// branch whose path is exactly as long as a current directory may be.
TEST_F(StructureScan, EachEntryIsItsPathReversed) {
    const std::vector<std::string> names = {"A", "BC.D", "LONGNAME.EXT", "X_1", "12345678"};
    for (const std::string &a : names)
        for (const std::string &b : names) mkdirs('C', "TOP/" + a + "/" + b);
    std::string longest = "TOP";
    while (size_t(DOS_DIR_SIZE - 1) - longest.size() - 1 > 8) longest += "\\ABCDEFGH.IJK";
    size_t last = size_t(DOS_DIR_SIZE - 1) - longest.size() - 1;
    ASSERT_GE(last, 1u);
    longest += "\\" + std::string(last, 'Z');
    ASSERT_EQ(longest.size(), size_t(DOS_DIR_SIZE - 1));
    std::string below = longest;
    std::replace(below.begin(), below.end(), '\\', '/');
    mkdirs('C', below);

    // The expected entries: every prefix of every path made, reversed.
    auto reversed = [](const std::string &path) {
        std::vector<std::string> parts;
        for (size_t from = 0, to;; from = to + 1) {
            to = path.find('\\', from);
            parts.insert(parts.begin(), path.substr(from, to - from));
            if (to == std::string::npos) break;
        }
        std::string entry;
        for (const std::string &part : parts) entry += (entry.empty() ? "" : "/") + part;
        return entry;
    };
    std::vector<std::string> paths = {"TOP"};
    for (const std::string &a : names) {
        paths.push_back("TOP\\" + a);
        for (const std::string &b : names) paths.push_back("TOP\\" + a + "\\" + b);
    }
    for (size_t at = longest.find('\\', 4); at != std::string::npos; at = longest.find('\\', at + 1))
        paths.push_back(longest.substr(0, at));
    paths.push_back(longest);

    for (const char *from : {"", "TOP", "TOP/A"}) {
        SCOPED_TRACE(from);
        std::vector<std::string> expected;
        std::string prefix = from;
        std::replace(prefix.begin(), prefix.end(), '/', '\\');
        for (const std::string &p : paths)
            if (prefix.empty() || p == prefix || p.compare(0, prefix.size() + 1, prefix + "\\") == 0)
                expected.push_back(reversed(p));
        start("C:\\QDDIRS.DAT", host('C', from));
        std::vector<std::string> entries = scan();
        std::sort(entries.begin(), entries.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(currentDir('C'), prefix);
    }
}

// The walk tells the store each entry's depth: the sorted scan must be in
// the entry order, where depth decides between entries of one initial, from
// the root and from below it.
TEST_F(StructureScan, SortsItsEntriesInTheEntryOrder) {
    for (const char *path : {"A/A/A/A", "A/B", "AB/A/A", "AA/AB", "B/A/AA", "_X/A/_", "1/2/3", "1/1"})
        mkdirs('C', path);
    for (const char *from : {"", "A", "A/A"}) {
        SCOPED_TRACE(from);
        start("C:\\QDDIRS.DAT", host('C', from));
        ASSERT_TRUE(entryListAllocate());
        scanTree();
        entryListSort();
        std::vector<std::string> entries = entryTexts();
        entryListRelease();
        std::vector<std::string> expected = entries;
        std::sort(expected.begin(), expected.end(), [](const std::string &x, const std::string &y) {
            return compareEntries(x.c_str(), y.c_str()) < 0;
        });
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(entries.size(), std::string(from).empty() ? 20u : std::string(from) == "A" ? 5u : 3u);
    }
}

TEST_F(StructureScan, PassesOverWhatCannotBeEntered) {
    // Names of 8 characters, as many levels as the path limit holds (seven
    // of DOS's 63 make 62), and one level more that is too deep.
    const int fit = (DOS_DIR_SIZE - 1 + 1) / 9;
    std::string path;
    for (int level = 0; level < fit; level++) path += std::string(8, char('A' + level % 7)) + "/";
    mkdirs('C', path + "HHHHHHHH/I");
    mkdirs('C', "AAAAAAAA/Z");
    start();
    std::vector<std::string> entries = scan();
    EXPECT_EQ(entries.size(), size_t(fit + 1));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end());
    for (auto &e : entries) EXPECT_NE(e[0], 'H') << e;
    EXPECT_EQ(currentDir('C'), "");
}

TEST_F(StructureScan, PassesOverWhatMayNotBeRead) {
    mkdirs('C', "LOCKED/INNER");
    mkdirs('C', "OPEN/X");
    // Mode 0 lets an ordinary user neither list nor enter the directory.
    chmod(host('C', "LOCKED").c_str(), 0);
    // Permissions do not bind root: the walk runs as another user.
    chmod(root.c_str(), 0755);
    // The other user cannot be expected to write to the usual runtime folder, so the child gets
    // one of its own and, when run as root, hands it over before giving up its rights. The group
    // has to change before the user, because after setuid the process may no longer change it.
    std::string runtime = root + "/.runtime-nobody";
    mkdir(runtime.c_str(), 0700);
    // The exit code tells where the child stopped: 3 for the change of user, 4 for starting the
    // backend, 1 for wrong entries, 0 for success. The child calls hostStart itself instead of the
    // fixture's start, so it also sets the drive letter in startDir.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 &&
                (chown(runtime.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(3);
            setenv("QD_DRIVES", drives.c_str(), 1);
            setenv("QD_RUNTIME_DIR", runtime.c_str(), 1);
            if (chdir(host('C').c_str()) != 0 || hostStart() != 0) _exit(4);
            startDir[0] = 'C';
            entryListAllocate();
            scanTree();
            std::vector<std::string> entries = entryTexts();
            std::sort(entries.begin(), entries.end());
            char here[DOS_DIR_SIZE];
            dosCurrentDir(0, here);
            // LOCKED may be recorded (entered but not read) or not, once
            // at most; INNER is out of reach.
            bool ok = std::count(entries.begin(), entries.end(), "OPEN") == 1 &&
                      std::count(entries.begin(), entries.end(), "X/OPEN") == 1 &&
                      std::count(entries.begin(), entries.end(), "LOCKED") <= 1 &&
                      std::count(entries.begin(), entries.end(), "INNER/LOCKED") == 0 &&
                      entries.size() <= 3 && here[0] == 0;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(StructureScan, GrowsPastItsFirstRoom) {
    // mkdir works through its arguments in order, so directory 1 exists by the time 1/A, 1/B and
    // 1/C are made.
    ASSERT_EQ(system(("cd '" + host('C') + "' && mkdir $(seq 1 1500) 1/A 1/B 1/C").c_str()), 0);
    start();
    std::string text;
    std::string out = output([&] {
        text = "c";
        createStructure(&text[0]);
    });
    EXPECT_EQ(out, "Creating \"c:/qddirs.dat\".\nDrive C has 1503 directories.\n");
    std::string f = readWhole(host('C', "QDDIRS.DAT"));
    // 110 is the header and the closing line; each number adds its digits and a newline. That is
    // 6393 bytes for 1 to 1500, and with the 12 bytes of the three letter entries the file has
    // 6515.
    size_t size = 110;
    for (int i = 1; i <= 1500; i++) size += std::to_string(i).size() + 1;
    size += 3 * 4;  // A/1, B/1, C/1
    EXPECT_EQ(f.size(), size);
    // Digits sort before letters and have no slot. The three letter entries are the last 12 bytes
    // before the closing line, so slot A holds 6515 - 1 - 12 = 6502.
    EXPECT_EQ(validator::number(f, 5), size - 1 - 12);  // slot A: the letter entries come last
}

TEST(StructureEntryList, HoldsAHundredThousand) {
    ASSERT_TRUE(entryListAllocate());
    char text[16];
    for (int i = 0; i < 100000; i++) {
        // The same buffer is filled again for each entry, so the check of texts[0] at the end also
        // shows that the list keeps its own copy of the text.
        snprintf(text, sizeof text, "D%d", i);
        ASSERT_TRUE(entryListAppend(text));
    }
    EXPECT_EQ(entryCount, 100000);
    std::vector<std::string> texts = entryTexts();
    EXPECT_EQ(texts[99999], "D99999");
    EXPECT_EQ(texts[0], "D0");
    entryListRelease();
    EXPECT_EQ(entryCount, 0);
}

// The store sorts and merges by a key of the initial, the depth and the
// next two bytes, and by the texts where the keys agree (sixteen bytes of
// them first): the result must be the entry order, for texts that agree on
// the key or those bytes but for one byte, that end within them, that hold
// bytes past 127, and that are deeper than any path could be (a damaged
// line read back during a merge), up to hundreds of components.
TEST(StructureEntryList, SortsAndMergesInTheEntryOrder) {
    std::vector<std::string> texts = {
        "A", "AB", "ABC", "ABD", "AB/C", "A/B", "A/C", "ACB", "AC", "ABCD/E", "ABCE/D",
        "A\xe9", "A\xe9Z", "AZ\xe9", "\xe9" "A", "\xe9/A", "1", "1/2", "_", "a", "aB", "a/b", "Z",
        "ALPHAI~1/ALPHA_~1/ALPHAP~1", "ALPHAI~1/ALPHA_~1/ARCHIV~1", "ALPHAI~1/ARCHIV~1/ALPHAP~1",
        "ABCDEFGHIJKLMNOPQR", "ABCDEFGHIJKLMNOPQRS", "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRSU",
        "ABCDEFGHIJKLMNOPQRT", "ABCDEFGHIJKLMNOPQ\xe9",
        "A" + std::string(64, '/'), "A" + std::string(63, '/') + "B", "B" + std::string(40, '/'),
        "A" + std::string(255, '/'), "A" + std::string(1000, '/') + "\xaf", "A" + std::string(17, '\xaf'),
        "A" + std::string(7, '.') + "/" + std::string(9, '0') + "/B"};
    std::vector<std::string> expected = texts;
    std::sort(expected.begin(), expected.end(), [](const std::string &x, const std::string &y) {
        return compareEntries(x.c_str(), y.c_str()) < 0;
    });
    std::vector<std::string> shuffled = texts;
    std::mt19937 random(13);
    for (int round = 0; round < 20; round++) {
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // One part, and the entries dealt into parts sorted on threads, or
        // on the caller's thread where no thread starts.
        for (int parts : {1, 3, 8})
            for (bool refused : {false, true}) {
                SCOPED_TRACE(std::to_string(parts) + (refused ? " parts, no thread" : " parts"));
                hostTest.entrySortParts = parts;
                hostTest.refuseThreads = refused;
                ASSERT_TRUE(entryListAllocate());
                for (const std::string &t : shuffled) ASSERT_TRUE(entryListAppend(t.c_str()));
                entryListSort();
                hostTest.entrySortParts = 0;
                hostTest.refuseThreads = false;
                EXPECT_EQ(entryTexts(), expected);
                entryListRelease();
            }

        // The first ones in order, the rest in order too: merged.
        size_t cut = size_t(round) % shuffled.size();
        std::vector<std::string> head(shuffled.begin(), shuffled.begin() + long(cut));
        std::vector<std::string> tail(shuffled.begin() + long(cut), shuffled.end());
        auto order = [](const std::string &x, const std::string &y) {
            return compareEntries(x.c_str(), y.c_str()) < 0;
        };
        std::sort(head.begin(), head.end(), order);
        std::sort(tail.begin(), tail.end(), order);
        ASSERT_TRUE(entryListAllocate());
        for (const std::string &t : head) ASSERT_TRUE(entryListAppend(t.c_str()));
        for (const std::string &t : tail) ASSERT_TRUE(entryListAppend(t.c_str()));
        EXPECT_TRUE(entryListMerge(int(cut)));
        EXPECT_EQ(entryTexts(), expected);
        entryListRelease();
    }
}

// ---- the section writer -------------------------------------------------------

class StructureWriter : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        drive('C', "short");
        start("C:\\OUT.DAT");
    }
};

TEST_F(StructureWriter, IndexesEachLetterOnceAndNoOtherSlot) {
    // The list is already in entry order, and the writer puts the lines out as they stand. Digits,
    // '_' and small letters are among them to show that they get no slot.
    const char *sorted[] = {"1994", "_TMP", "A", "AB", "A/X", "B", "BIN/UTIL", "Z", "a", "z/y"};
    ASSERT_TRUE(entryListAllocate());
    for (const char *e : sorted) ASSERT_TRUE(entryListAppend(e));
    DosFile *out = openForWrite();
    fileWrite(out, "abcd", 4);  // the section starts at offset 4
    int32_t next = writeDriveSection(out, 'C');
    // The result is the file position of the section's next offset: start 4 plus 1 for the drive
    // letter. Through it a caller can reach that field after the section is written.
    EXPECT_EQ(next, 5);
    EXPECT_EQ(fileTell(out), int32_t(4 + 110 + 5 + 5 + 2 + 3 + 4 + 2 + 9 + 2 + 2 + 4));
    EXPECT_EQ(fileClose(out), 0);
    EXPECT_EQ(entryCount, 10);
    entryListRelease();

    std::string f = readWhole(host('C', "OUT.DAT"));
    ASSERT_EQ(f.size(), 4u + 110 + 5 + 5 + 2 + 3 + 4 + 2 + 9 + 2 + 2 + 4);
    EXPECT_EQ(f[4], 'C');
    // The writer links the section to its own end, where another one would start, even if none
    // follows. The files that createStructure finishes have 0 in their last section.
    EXPECT_EQ(validator::number(f, 5), f.size());
    std::string lines = "1994\n_TMP\nA\nAB\nA/X\nB\nBIN/UTIL\nZ\na\nz/y\n\n";
    EXPECT_EQ(f.substr(113), lines);
    // Offsets count from the start of the file: the lines begin at 4 + 109 = 113. A is at 123
    // after "1994\n_TMP\n", B at 132 and Z at 143. A slot points to the first entry of its letter,
    // and the letters without entries keep 0.
    for (int slot = 0; slot < 26; slot++) {
        uint32_t expected = 0;
        if (slot == 0) expected = 113 + 10;
        if (slot == 1) expected = 113 + 10 + 2 + 3 + 4;
        if (slot == 25) expected = 113 + 10 + 2 + 3 + 4 + 2 + 9;
        EXPECT_EQ(validator::number(f, 9 + 4 * size_t(slot)), expected) << char('A' + slot);
    }
}

TEST_F(StructureWriter, AnEmptyDriveIsOneHundredTenBytes) {
    ASSERT_TRUE(entryListAllocate());
    DosFile *out = openForWrite();
    EXPECT_EQ(writeDriveSection(out, 'E'), 1);
    EXPECT_EQ(fileClose(out), 0);
    entryListRelease();
    std::string expected = emptySection('E');
    expected.replace(1, 4, number(110));
    EXPECT_EQ(readWhole(host('C', "OUT.DAT")), expected);
}

// The header, eight entries and closing line need 160 bytes, 10 more than the limit allows. The
// soft limit alone is lowered, so the child may raise it again; the second section, with the list
// cleared, is 110 bytes and fits. The two flags start at the opposite of the expected value, so
// the call must set each of them. The empty output shows that the writer itself prints nothing.
TEST_F(StructureWriter, AFailedWriteIsLeftToACallerThatAsks) {
    // The disk is full after 150 bytes, inside the section's entries.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            rlim_t saved = limit.rlim_cur;
            limit.rlim_cur = 150;
            setrlimit(RLIMIT_FSIZE, &limit);
            entryListAllocate();
            for (const char *e :
                 {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "HOTEL"})
                entryListAppend(e);
            DosFile *out = openForWrite();
            int failed = 0;
            int32_t next = writeDriveSectionChecked(out, 'C', &failed);
            fileClose(out);
            // Once the writes fit again, the result says so.
            limit.rlim_cur = saved;
            setrlimit(RLIMIT_FSIZE, &limit);
            out = openForWrite();
            entryListClear();
            int failedAgain = 1;
            writeDriveSectionChecked(out, 'C', &failedAgain);
            fileClose(out);
            _exit(next == 1 && failed == 1 && failedAgain == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace

namespace {

// A drive of about 100,000 directories: every one is recorded once, also
// when the backend's listing cache has to drop listings on the way.
TEST_F(StructureScan, AHundredThousandDirectories) {
    // 46 + 46 * 46 + 46 * 46 * 46 = 99498 directories. The names repeat on all three levels, but
    // each entry holds the whole path, so no two entries may be equal.
    const int width = 46;
    std::string path;
    for (int a = 1; a <= width; a++) {
        path = host('C', "D" + std::to_string(a));
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        for (int b = 1; b <= width; b++) {
            std::string middle = path + "/D" + std::to_string(b);
            ASSERT_EQ(mkdir(middle.c_str(), 0755), 0);
            for (int c = 1; c <= width; c++)
                ASSERT_EQ(mkdir((middle + "/D" + std::to_string(c)).c_str(), 0755), 0);
        }
    }
    start();
    std::vector<std::string> entries = scan();
    EXPECT_EQ(entries.size(), size_t(width + width * width + width * width * width));
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(std::unique(entries.begin(), entries.end()), entries.end());
}

}  // namespace

// ---- when the entries do not fit --------------------------------------------

class StructureMemory : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        drive('C', "short");
        mkdirs('C', "A/B/C");
        mkdirs('C', "D/E");
        mkdirs('C', "F");
        hostTest.entryLimit = 4;  // the drive has 6 directories
    }
    void TearDown() override {
        hostTest.entryLimit = 0;
        StructureDrives::TearDown();
    }
};

TEST_F(StructureMemory, AScanThatRunsOutWritesWhatItKeptAndEndsWithCode2) {
    start();
    int code = -1;
    std::string out = output([&] {
        char text[] = "c";
        code = createStructure(text);
    });
    // Running out of room is returned as a code, not by ending the process, so this test needs no
    // child.
    EXPECT_EQ(code, EXIT_STRUCTURE_FILE);
    EXPECT_EQ(out, "Creating \"c:/qddirs.dat\".\nDrive C has 4 directories.\nNot enough memory for "
                   "more directories: the rest of the drive was left out.\n");
    // The file holds part of the drive but must still be well formed, with links and slots that
    // fit the four entries kept.
    StructureCheck written = checkStructure(readWhole(host('C', "QDDIRS.DAT")));
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.entriesOf('C').size(), 4u);
}

TEST_F(StructureMemory, AnUpdateThatCannotHoldItsSubtreeKeepsTheFile) {
    // The file lists the drive as it was before D/E and F were made; an
    // update of the whole drive, or a removal of a subtree larger than the
    // list, must not write a file of what happened to fit.
    std::string old = emptySection('C');
    old.replace(5, 12, number(109) + number(111) + number(115));  // slots A, B, C
    old.insert(109, "A\nB/A\nC/B/A\n");
    struct Case {
        const char *name;
        const char *cwd;  // the subtree, below C:
        int mode;
        const char *out;
    } cases[] = {
        {"+ at the root", "", UPDATE_ADD,
         "Updating drive C of \"C:\\QDDIRS.DAT\" : 4 directories.\n"
         "Not enough memory to update \"c:/qddirs.dat\".\n"},
        {"-- of a subtree", "A", UPDATE_REMOVE, "Not enough memory to update \"c:/qddirs.dat\".\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hostTest.entryLimit = c.mode == UPDATE_ADD ? 4 : 2;
        writeWhole(host('C', "QDDIRS.DAT"), old);
        start("C:\\QDDIRS.DAT", host('C', c.cwd));
        strcpy(targetPath, "C:");
        std::string out = output([&] { updateDriveSection(c.mode); });
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(updateFailure, 2);
        EXPECT_TRUE(readWhole(host('C', "QDDIRS.DAT")) == old);
        EXPECT_FALSE(exists(host('C', "QDDIRS.$~$")));
        EXPECT_STREQ(structFileName, "C:\\QDDIRS.DAT");
    }
}

// ---- when directories cannot be read ----------------------------------------

// A disk whose listings below UTIL fail as a failing disk's would: the scan
// cannot see all of the drive, so '@' and '+' keep the file that lists it,
// and '@' without a file writes what it saw, still ending with 2.
class StructureUnread : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        drive('C', "short");
        mkdirs('C', "DOS");
        mkdirs('C', "UTIL/BIN");
    }
    void TearDown() override {
        hostTest.failListingsBelow.clear();
        StructureDrives::TearDown();
    }
    const std::string old = workedExample().substr(0, 128).replace(1, 4, std::string(4, '\0'));
};

TEST_F(StructureUnread, AScanThatCannotReadKeepsTheOldFile) {
    const std::string unread =
        "Creating \"c:/qddirs.dat\".\nDrive C has 2 directories.\n"
        "Unable to read 1 directories: the scan is incomplete.\n";
    for (bool oldFile : {true, false}) {
        SCOPED_TRACE(oldFile ? "over an old file" : "without a file");
        if (oldFile) writeWhole(host('C', "QDDIRS.DAT"), old);
        else unlink(host('C', "QDDIRS.DAT").c_str());
        start();
        hostTest.failListingsBelow = host('C', "UTIL");
        int code = -1;
        std::string out = output([&] {
            char text[] = "c";
            code = createStructure(text);
        });
        hostTest.failListingsBelow.clear();
        EXPECT_EQ(code, EXIT_STRUCTURE_FILE);
        EXPECT_EQ(out, unread + (oldFile ? "The old \"c:/qddirs.dat\" is kept.\n" : ""));
        StructureCheck now = checkStructure(readWhole(host('C', "QDDIRS.DAT")));
        EXPECT_EQ(now.error, "");
        EXPECT_EQ(now.entriesOf('C'), oldFile ? (Entries{"BIN/UTIL", "DOS", "UTIL"}) : (Entries{"DOS", "UTIL"}));
        EXPECT_FALSE(exists(host('C', "QDDIRS.$~$")));
    }
}

TEST_F(StructureUnread, AnUpdateThatCannotReadItsSubtreeKeepsTheFile) {
    for (int mode : {UPDATE_ADD, UPDATE_REMOVE}) {
        SCOPED_TRACE(mode);
        writeWhole(host('C', "QDDIRS.DAT"), old);
        start("C:\\QDDIRS.DAT", host('C', "UTIL"));
        strcpy(targetPath, "C:");
        hostTest.failListingsBelow = host('C', "UTIL");
        std::string out = output([&] { updateDriveSection(mode); });
        hostTest.failListingsBelow.clear();
        const std::string unread = "Unable to read 1 directories: the scan is incomplete.\n";
        EXPECT_EQ(out, mode == UPDATE_ADD ? unread + "The old \"c:/qddirs.dat\" is kept.\n" : unread);
        EXPECT_EQ(updateFailure, 2);
        EXPECT_EQ(updateIncomplete, 1);
        EXPECT_TRUE(readWhole(host('C', "QDDIRS.DAT")) == old);
        EXPECT_FALSE(exists(host('C', "QDDIRS.$~$")));
    }
}
