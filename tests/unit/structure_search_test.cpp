// The search over structure files, intact and damaged, in process.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "structure/create.h"
#include "structure/format.h"
#include "structure/search.h"
#include "platform/policies.h"
#include "platform/services.h"
#include "structure_fixture.h"

namespace {

struct Outcome {
    int result;
    std::string target;  // targetPath after a selection
    std::string printed;
};

class StructureSearch : public StructureDrives {
protected:
    void SetUp() override {
        StructureDrives::SetUp();
        drive('C', "short");
        drive('D', "short");
    }
    // Plants bytes as C:\QDDIRS.DAT and starts in startCwd (a host path).
    void plant(const std::string &bytes, const std::string &startCwd = "") {
        writeWhole(host('C', "QDDIRS.DAT"), bytes);
        start("C:\\QDDIRS.DAT", startCwd);
    }
    Outcome search(std::vector<std::string> terms, int n) {
        std::vector<char *> pointers;
        for (std::string &t : terms) pointers.push_back(&t[0]);
        Outcome o;
        targetPath[0] = 0;
        o.printed = output([&] { o.result = searchStructure(int(pointers.size()), pointers.data(), n); });
        o.target = o.result == 0 && n >= 1 ? targetPath : "";
        return o;
    }
};

struct Row {
    std::vector<std::string> terms;
    int n;
    int result;
    const char *target;
    const char *printed;
};

TEST_F(StructureSearch, WorkedExampleAndItsEdges) {
    plant(workedExample());
    const Row rows[] = {
        {{"BIN"}, 1, 0, "C:\\UTIL\\BIN", ""},
        {{"U", "B"}, 1, 0, "C:\\UTIL\\BIN", ""},
        {{"U", "D"}, 1, 1, "", ""},
        {{"D:G"}, 1, 0, "D:\\GAMES", ""},
        {{"_"}, 1, 0, "D:\\_TMP", ""},
        {{"E:X"}, 1, 'E', "", ""},
        {{"U"}, 0, 0, "", " 1 = c:/util\n"},
        // Any letter case; a term matches every name it begins.
        {{"bin"}, 1, 0, "C:\\UTIL\\BIN", ""},
        {{"d:g"}, 1, 0, "D:\\GAMES", ""},
        {{"B"}, 1, 0, "C:\\UTIL\\BIN", ""},
        {{"BINS"}, 1, 1, "", ""},
        // More terms than components; the same letter in two places.
        {{"X", "U", "B"}, 1, 1, "", ""},
        {{"B", "B"}, 1, 1, "", ""},
        // A wanted drive with a section and no match: D's GAMES is not looked at.
        {{"C:G"}, 1, 1, "", ""},
        // An emptied first term still counts as a term.
        {{"C:", "B"}, 1, 0, "C:\\UTIL\\BIN", ""},
        {{"D:", "G"}, 1, 1, "", ""},
        {{"C:"}, 1, 1, "", ""},
        {{"E:"}, 1, 'E', "", ""},
        // A non-letter initial that no section holds.
        {{"1"}, 1, 1, "", ""},
        {{"~"}, 0, 0, "", ""},
        // Selections past the matches; listings numbered from 1 - n.
        {{"U"}, 2, 1, "", ""},
        {{"U"}, 0, 0, "", " 1 = c:/util\n"},
        {{"G"}, -9, 0, "", "10 = d:/games\n"},
        {{"ZZ"}, 0, 0, "", ""},
        // No term at all finds nothing.
        {{}, 1, 1, "", ""},
        {{}, 0, 0, "", ""},
    };
    for (const Row &row : rows) {
        std::string label;
        for (auto &t : row.terms) label += t + " ";
        label += "n=" + std::to_string(row.n);
        Outcome o = search(row.terms, row.n);
        EXPECT_EQ(o.result, row.result) << label;
        EXPECT_EQ(o.target, row.target) << label;
        EXPECT_EQ(o.printed, row.printed) << label;
    }
}

// A file scanned from a tree, for the matches that need more than one.
class StructureSearchTree : public StructureSearch {
protected:
    void SetUp() override {
        StructureSearch::SetUp();
        for (const char *p : {"UTIL/BIN", "X/USR/BIN", "UTIL/X/BIN", "1994", "_TMP", "{X}"})
            mkdirs('C', p);
    }
    std::string scanned() {
        start();
        char text[] = "c";
        output([&] { createStructure(text); });
        return readWhole(host('C', "QDDIRS.DAT"));
    }
};


TEST_F(StructureSearchTree, ConsecutiveParentsAndNumbering) {
    std::string file = scanned();
    plant(file);
    const Row rows[] = {
        {{"U", "B"}, 0, 0, "", " 1 = c:/util/bin\n 2 = c:/x/usr/bin\n"},
        {{"U", "B"}, 1, 0, "C:\\UTIL\\BIN", ""},
        {{"U", "B"}, 2, 0, "C:\\X\\USR\\BIN", ""},
        {{"U", "B"}, 3, 1, "", ""},
        {{"X", "U", "B"}, 1, 0, "C:\\X\\USR\\BIN", ""},
        {{"U", "X", "B"}, 1, 0, "C:\\UTIL\\X\\BIN", ""},
        {{"U", "B"}, -98, 0, "", "99 = c:/util/bin\n100 = c:/x/usr/bin\n"},
        // Non-letter initials: the run is found behind the smaller ones.
        {{"_"}, 1, 0, "C:\\_TMP", ""},
        {{"{"}, 1, 0, "C:\\{X}", ""},
        {{"1"}, 1, 0, "C:\\1994", ""},
        {{"2"}, 1, 1, "", ""},
    };
    for (const Row &row : rows) {
        std::string label;
        for (auto &t : row.terms) label += t + " ";
        Outcome o = search(row.terms, row.n);
        EXPECT_EQ(o.result, row.result) << label << row.n;
        EXPECT_EQ(o.target, row.target) << label << row.n;
        EXPECT_EQ(o.printed, row.printed) << label << row.n;
    }
}

TEST_F(StructureSearchTree, TheStartDirectoryIsPassedOver) {
    std::string file = scanned();
    hostFinish();
    plant(file, host('C', "UTIL/BIN"));
    ASSERT_STREQ(startDir, "C:\\UTIL\\BIN");
    EXPECT_EQ(search({"U", "B"}, 1).target, "C:\\X\\USR\\BIN");
    EXPECT_EQ(search({"U", "B"}, 2).target, "C:\\X\\USR\\BIN");
    EXPECT_EQ(search({"U", "B"}, 3).result, 1);
    // The listing still shows it.
    EXPECT_EQ(search({"U", "B"}, 0).printed, " 1 = c:/util/bin\n 2 = c:/x/usr/bin\n");
    hostFinish();
    plant(file, host('C', "X/USR/BIN"));
    EXPECT_EQ(search({"U", "B"}, 1).target, "C:\\UTIL\\BIN");
    EXPECT_EQ(search({"U", "B"}, 2).result, 1);
    hostFinish();
    plant(file, host('C', "UTIL"));
    EXPECT_EQ(search({"UT"}, 1).result, 1);
}

// What the intact worked file lists for each query, and where the line
// end of every listed entry stands: a truncated file shows exactly the
// matches whose whole line survived.
struct Listed {
    std::vector<std::string> terms;
    std::vector<std::pair<size_t, std::string>> lines;  // line end offset, listing text
};

TEST_F(StructureSearch, TruncatedFilesGiveWhatSurvives) {
    const std::string intact = workedExample();
    const Listed queries[] = {
        {{"B"}, {{117, "c:/util/bin"}}},
        {{"U", "B"}, {{117, "c:/util/bin"}}},
        {{"D"}, {{121, "c:/dos"}}},
        {{"U"}, {{126, "c:/util"}}},
        {{"_"}, {{241, "d:/_tmp"}}},
        {{"G"}, {{247, "d:/games"}}},
    };
    for (size_t length = 0; length <= intact.size(); length++) {
        plant(intact.substr(0, length));
        for (const Listed &q : queries) {
            std::string expected;
            int number = 1;
            for (auto &line : q.lines)
                if (line.first < length)
                    expected += " " + std::to_string(number++) + " = " + line.second + "\n";
            EXPECT_EQ(search(q.terms, 0).printed, expected) << q.terms[0] << " at " << length;
        }
        Outcome wanted = search({"D:G"}, 1);
        int expectedResult = length < 133 ? 'D' : length <= 247 ? 1 : 0;
        EXPECT_EQ(wanted.result, expectedResult) << length;
        hostFinish();
    }
}

struct Damage {
    const char *what;
    size_t at;       // offset of a 32-bit field
    uint32_t value;
    const char *listingB;  // listing of "B"
    const char *listingG;  // listing of "G"
};

TEST_F(StructureSearch, DamagedOffsetsEndTheWalk) {
    const Damage cases[] = {
        {"next past the end", 1, 0x7FFFFF00u, " 1 = c:/util/bin\n", ""},
        {"next to 0", 1, 0, " 1 = c:/util/bin\n", ""},
        {"next to itself", 1, 1, " 1 = c:/util/bin\n", ""},
        {"next into its own section", 1, 100, " 1 = c:/util/bin\n", ""},
        {"next above 2 GB", 1, 0xFFFFFFF0u, " 1 = c:/util/bin\n", ""},
        {"last next back into the first", 129, 1, " 1 = c:/util/bin\n", " 1 = d:/games\n"},
        {"last next to itself", 129, 128, " 1 = c:/util/bin\n", " 1 = d:/games\n"},
        {"slot past the end", 9, 0x7FFFFF00u, "", " 1 = d:/games\n"},
        {"slot to itself", 9, 9, "", " 1 = d:/games\n"},
        {"slot into the next section", 9, 242, "", " 1 = d:/games\n"},
        {"slot mid-line", 9, 110, "", " 1 = d:/games\n"},
        {"slot on another run", 9, 122, "", " 1 = d:/games\n"},
        {"slot to the end line", 157, 248, " 1 = c:/util/bin\n", ""},
        {"slot above 2 GB", 157, 0x80000000u, " 1 = c:/util/bin\n", ""},
    };
    for (const Damage &d : cases) {
        std::string file = workedExample();
        for (int i = 0; i < 4; i++) file[d.at + i] = char((d.value >> (8 * i)) & 0xFF);
        plant(file);
        EXPECT_EQ(search({"B"}, 0).printed, d.listingB) << d.what;
        EXPECT_EQ(search({"G"}, 0).printed, d.listingG) << d.what;
        hostFinish();
    }
}

TEST_F(StructureSearch, ALineTooLongIsPassedOver) {
    // Section C: slot B points at a line of B's longer than an entry can be
    // here (a build with a longer limit wrote it), then BIN; section D
    // intact.  The long line keeps its place in the run and matches nothing,
    // not even by the part that fits.
    std::string c(5 + 104, '\0');
    c[0] = 'C';
    std::string lines = std::string(ENTRY_MAX + 35, 'B') + "\nBIN\n\n";
    uint32_t next = uint32_t(c.size() + lines.size());
    for (int i = 0; i < 4; i++) c[1 + i] = char((next >> (8 * i)) & 0xFF);
    c[5 + 4] = char(109);
    std::string d = workedExample().substr(128);
    // Move D's offsets to where D now starts.
    std::string file = c + lines + d;
    uint32_t slotG = next + (242 - 128);
    for (int i = 0; i < 4; i++) file[next + 5 + 4 * 6 + i] = char((slotG >> (8 * i)) & 0xFF);
    plant(file);
    EXPECT_EQ(search({"B"}, 0).printed, " 1 = c:/bin\n");
    EXPECT_EQ(search({"BBB"}, 0).printed, "");
    EXPECT_EQ(search({"G"}, 0).printed, " 1 = d:/games\n");
}

TEST_F(StructureSearch, FourZeroBytesHoldNoSection) {
    plant(std::string(4, '\0'));
    EXPECT_EQ(search({"X"}, 1).result, 1);
    EXPECT_EQ(search({"X"}, 0).result, 0);
    EXPECT_EQ(search({"C:X"}, 1).result, 'C');
}

TEST_F(StructureSearch, AMissingFileEndsTheRun) {
    start("C:\\NONE.DAT");
    std::string term = "X";
    char *terms[] = {&term[0]};
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the message is on standard output
            searchStructure(1, terms, 1);
        },
        ::testing::ExitedWithCode(2), "^Unable to open \"c:/none.dat\".\n$");
}

}  // namespace

namespace {

// Random damage to the worked file: bytes overwritten, offsets bent, the
// file cut.  Every search must end, and print only well-formed lines.
TEST_F(StructureSearch, SurvivesRandomDamage) {
    const std::string intact = workedExample();
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xFFFFFF; };
    const std::vector<std::vector<std::string>> queries = {{"B"}, {"U", "B"}, {"_"}, {"G"}, {"D:G"}, {"\x01"}};
    for (int round = 0; round < 400; round++) {
        std::string file = intact;
        int changes = 1 + int(next() % 4);
        for (int k = 0; k < changes; k++) {
            size_t at = next() % file.size();
            switch (next() % 3) {
            case 0: file[at] = char(next()); break;
            case 1:  // an offset field pointed somewhere in or past the file
                if (at + 4 <= file.size()) {
                    uint32_t v = next() % 400;
                    for (int i = 0; i < 4; i++) file[at + i] = char((v >> (8 * i)) & 0xFF);
                }
                break;
            default: file[at] = '\n'; break;
            }
        }
        if (next() % 4 == 0) file.resize(next() % file.size());
        plant(file);
        for (const auto &q : queries) {
            Outcome o = search(q, 0);
            EXPECT_TRUE(o.result == 0 || o.result == 'D') << round;
            std::istringstream lines(o.printed);
            std::string line;
            while (std::getline(lines, line))
                EXPECT_TRUE(line.size() >= 8 && line.compare(2, 3, " = ") == 0 && line[6] == ':')
                    << "round " << round << ": " << line;
            o = search(q, 1);
            EXPECT_TRUE(o.result == 0 || o.result == 1 || o.result == 'D') << round;
            if (o.result == 0) {
                EXPECT_TRUE(o.target[0] >= 'A' && o.target[0] <= 'Z') << round;
                EXPECT_EQ(o.target.substr(1, 2), ":\\") << round;
            }
        }
        hostFinish();
    }
}

// A listing on a drive with long names first tells the platform the paths
// it will show, so that workers find their long forms from the names kept
// by an earlier run.  What it shows is what a run without kept names shows,
// and where matches are few among many lines it stops telling them.
class LongListing : public StructureDrives {
protected:
    std::string structureFile = "C:\\QDDIRS.DAT";
    void TearDown() override {
        hostTest.keptNamesMargin = 3000000000LL;
        StructureDrives::TearDown();
    }
    // The listing of term; alone: on one CPU, where nothing is told ahead.
    std::string listing(const char *term, long *answeredAhead, bool alone = false) {
        cpu_set_t all, one;
        sched_getaffinity(0, sizeof all, &all);
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        if (alone) sched_setaffinity(0, sizeof one, &one);
        start(structureFile);
        std::string text = term;
        char *terms[] = {&text[0]};
        std::string printed = output([&] { searchStructure(1, terms, 0); });
        hostFinish();
        if (alone) sched_setaffinity(0, sizeof all, &all);
        *answeredAhead = hostCounters.answeredAhead;
        return printed;
    }
};

TEST_F(LongListing, ShowsWhatARunWithoutKeptNamesShows) {
    hostTest.keptNamesMargin = 20 * 1000 * 1000;
    drive('C');
    for (int i = 1; i <= 30; i++)
        mkdirs('C', "Sigma Project " + std::to_string(i) + "/Sigma Part " + std::to_string(i));
    for (int i = 1; i <= 300; i++) mkdirs('C', "Tango " + std::to_string(i));
    for (int i = 1; i <= 20; i++) mkdirs('C', "Tiger " + std::to_string(i));
    drive('D');  // a second section: told, then asked, after the first
    for (int i = 1; i <= 10; i++) mkdirs('D', "Sigma Other " + std::to_string(i));
    start();
    std::string scan = "cd";
    output([&] { createStructure(&scan[0]); });
    hostFinish();
    struct timespec pause = {0, 60 * 1000 * 1000};
    nanosleep(&pause, nullptr);  // the tree and the file's folder older than the margin
    struct Case {
        const char *term;
        long lines;
        long ahead;  // answered by workers when the platform works ahead
    } cases[] = {
        {"S", 70, 70},  // " 1 = c:/Sigma Project 1" and on, then d:
        {"TI", 20, 0},  // after 300 lines of TANGO*: not told
    };
    std::string kept = runtime + "/longnames";
    for (const Case &c : cases) {
        long ahead;
        unlink(kept.c_str());
        std::string alone = listing(c.term, &ahead, true);
        EXPECT_EQ(std::count(alone.begin(), alone.end(), '\n'), c.lines) << c.term;
        unlink(kept.c_str());
        EXPECT_EQ(listing(c.term, &ahead), alone) << c.term << ": workers list";
        EXPECT_EQ(listing(c.term, &ahead), alone) << c.term << ": workers read the kept names";
        EXPECT_EQ(ahead, platformWorksAhead() ? c.ahead : 0) << c.term;
    }
}


// A scan keeps the long names its walk read, written as it goes: the first
// listing after it lists no directory but the one it opens the structure
// file in, on one CPU and with workers, and shows what a run without kept
// names shows, also once a directory has changed since.  The directory
// that the scan wrote its structure file in has changed by then: its names
// come from that same listing.
TEST_F(LongListing, TheFirstListingAfterAScanListsNoDirectory) {
    hostTest.keptNamesMargin = 20 * 1000 * 1000;
    drive('C');
    drive('D');
    structureFile = "D:\\QDDIRS.DAT";
    for (int i = 1; i <= 30; i++)
        mkdirs('C', "Sigma Project " + std::to_string(i) + "/Sigma Part " + std::to_string(i) + "/Sigma Item");
    struct timespec pause = {0, 60 * 1000 * 1000};
    nanosleep(&pause, nullptr);  // older than the margin
    const std::string kept = runtime + "/longnames";
    auto scan = [&] {
        unlink(kept.c_str());
        start(structureFile);
        std::string drives = "c";
        output([&] { createStructure(&drives[0]); });
        hostFinish();
        ASSERT_EQ(access(kept.c_str(), F_OK), 0) << "the scan keeps names";
    };
    auto fresh = [&] {
        long ahead;
        unlink(kept.c_str());
        return listing("S", &ahead, true);
    };
    scan();
    long ahead;
    std::string first = listing("S", &ahead, true);
    EXPECT_EQ(hostCounters.directoryListings, 1) << "one CPU: D's root alone";
    scan();
    EXPECT_EQ(listing("S", &ahead), first);
    EXPECT_EQ(hostCounters.directoryListings, 1) << "with workers: D's root alone";
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 90);
    EXPECT_EQ(first, fresh());
    structureFile = "C:\\QDDIRS.DAT";
    scan();
    EXPECT_EQ(listing("S", &ahead, true), first);
    EXPECT_EQ(hostCounters.directoryListings, 1) << "C's root alone, where the structure file is";

    // A new name that sorts first takes the projects' first alias and moves
    // the others on: the root is listed again, and the listing is the one a
    // fresh read gives.
    scan();
    mkdirs('C', "Sigma Proj 0");
    std::string changed = listing("S", &ahead, true);
    EXPECT_GT(hostCounters.directoryListings, 0);
    EXPECT_NE(changed, first);
    EXPECT_EQ(changed, fresh());
}

// The block of a directory with more names than the kept names' writer
// buffers goes to the file in pieces: the first listing after the scan
// still finds all of them there and lists no directory for them.
TEST_F(LongListing, ADirectoryOfManyNamesIsKeptByTheScan) {
    hostTest.keptNamesMargin = 20 * 1000 * 1000;
    drive('C');
    drive('D');
    structureFile = "D:\\QDDIRS.DAT";
    for (int i = 1; i <= 9000; i++) mkdirs('C', "Many/Sigma " + std::to_string(i));
    struct timespec pause = {0, 60 * 1000 * 1000};
    nanosleep(&pause, nullptr);  // older than the margin
    const std::string kept = runtime + "/longnames";
    start(structureFile);
    std::string drives = "c";
    output([&] { createStructure(&drives[0]); });
    hostFinish();
    long ahead;
    std::string first = listing("S", &ahead, true);
    EXPECT_EQ(hostCounters.directoryListings, 1) << "D's root alone";
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 9000);
    unlink(kept.c_str());
    EXPECT_EQ(listing("S", &ahead, true), first);
}

// A signal that ends a scan takes the new file of long names with it, as it
// takes the structure file's temporary file: neither is left in the
// runtime directory or beside the structure file.
TEST_F(LongListing, ASignalDuringAScanLeavesNoNewFile) {
    hostTest.keptNamesMargin = 20 * 1000 * 1000;
    drive('C');
    for (int i = 1; i <= 40; i++)
        for (int j = 1; j <= 5; j++) mkdirs('C', "Sigma Project " + std::to_string(i) + "/Part " + std::to_string(j));
    struct timespec pause = {0, 60 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    auto entries = [](const std::string &dir) {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> runtimeBefore = entries(runtime), driveBefore = entries(host('C'));
    for (int step : {1, 30, 150}) {
        SCOPED_TRACE("signal at step " + std::to_string(step));
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            static int steps, at;
            at = step;
            hostTest.hook = [](HostStep s, const char *) {
                if (s == HostStep::ENTER && ++steps == at) raise(SIGTERM);
            };
            start();
            std::string drives = "c";
            freopen("/dev/null", "w", stderr);
            createStructure(&drives[0]);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        std::vector<std::string> now = entries(runtime);
        now.erase(std::remove_if(now.begin(), now.end(),
                                 [&](const std::string &n) {
                                     return std::count(runtimeBefore.begin(), runtimeBefore.end(), n) ||
                                            n == "state" || n == "resident" || n == "sessions";
                                 }),
                  now.end());
        EXPECT_TRUE(now.empty()) << now[0];
        EXPECT_EQ(entries(host('C')), driveBefore);
    }
}

}  // namespace
