// QD.COM and QDRES.COM in DOSBox: the shared scenarios (scenario.h) beside
// the hosted build, and what only DOS has (the companion's hooks and memory,
// memory running out).  DOSBox mounts host folders as drives, so a run's
// results are read straight from them.
#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "scenario.h"
#include "validator.h"

namespace {

class DosMachine : public DosBed {
public:
    std::string root;
    bool umb = false;  // upper memory blocks for LOADHIGH, whatever DOSBox's default

    DosMachine() {
        char templ[] = "/tmp/qddos.XXXXXX";
        if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
        root = templ;
        mkdir((root + "/T").c_str(), 0755);
        mkdir((root + "/T/O").c_str(), 0755);
        copyFile(QD_COM, root + "/T/QD.COM");
        copyFile(QDRES_COM, root + "/T/QDRES.COM");
        copyFile(HOOK2D_COM, root + "/T/HOOK2D.COM");
        copyFile(FAKE24_COM, root + "/T/FAKE24.COM");
        copyFile(FAKELFN_COM, root + "/T/FAKELFN.COM");
        copyFile(EATMEM_COM, root + "/T/EATMEM.COM");
        copyFile(BREAKAT_COM, root + "/T/BREAKAT.COM");
        copyFile(SCREEN_COM, root + "/T/SCREEN.COM");
        copyFile(MEMLIST_COM, root + "/T/MEMLIST.COM");
    }
    ~DosMachine() {
        if (getenv("QD_KEEP_SANDBOX")) return;
        if (system(("chmod -R u+rwx '" + root + "'; rm -rf '" + root + "'").c_str()) != 0) {
        }
    }

    std::string host(char letter, const std::string &path = "") const {
        std::string dir = root + "/" + std::string(1, letter);
        return path.empty() ? dir : dir + "/" + path;
    }

    void lay(const Scenario &s) override {
        // A drive without a disk is a folder too; FAKE24 makes it fail.
        for (auto &d : s.drives) mkdir(host(d[0]).c_str(), 0755);
        for (auto &item : s.dirs) {
            char letter;
            std::string path;
            splitDir(item, letter, path);
            std::error_code error;
            std::filesystem::create_directories(host(letter, path), error);
            ASSERT_FALSE(error) << path;
        }
        for (auto &item : s.plant) {
            Planted file = planted(item);
            writeWhole(host(file.letter, file.path), "x");
            if (file.readOnly) chmod(host(file.letter, file.path).c_str(), 0444);
        }
    }

    bool run(const Scenario &s, std::vector<Outcome> &outcomes, std::string &log) override {
        return runAll(s.drives, s.steps, outcomes, log);
    }

    std::string tree(char letter) override {
        return ::run("cd '" + host(letter) + "' && find . | LC_ALL=C sort");
    }

    std::string file(char letter, const std::string &path) override {
        return readWhole(host(letter, path));
    }

    void put(char letter, const std::string &path, const std::string &bytes) override {
        writeWhole(host(letter, path), bytes);
    }

    // Runs every step in one DOSBox session; false when DOSBox hung.
    bool runAll(const std::vector<std::string> &drives, const std::vector<Step> &steps,
                std::vector<Outcome> &outcomes, std::string &log) {
        writeWhole(root + "/T/RUN.BAT",
                   batchFile(steps, "T:\\", "T:\\O\\", [](const std::string &) { return true; },
                             "EXIT"));
        // The normal core: the dynamic one now and then corrupts DOSBox's
        // own heap after a program has deleted a tree.
        std::string conf =
            "[sdl]\noutput=surface\n[cpu]\ncore=normal\ncycles=max\n"
            "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n";
        if (umb) conf += "[dos]\numb=true\n";
        conf += "[autoexec]\n";
        for (auto &d : drives) conf += "mount " + d.substr(0, 1) + " \"" + host(d[0]) + "\"\n";
        conf += "mount t \"" + root + "/T\"\n";
        conf += drives[0].substr(0, 1) + ":\ncall T:\\RUN.BAT\nexit\n";
        writeWhole(root + "/dosbox.conf", conf);

        // A HOME of its own: DOSBox writes its default configuration there,
        // and parallel runs must not share one.
        std::string command = "cd '" + root + "' && HOME='" + root + "' SDL_VIDEODRIVER=dummy "
                              "SDL_AUDIODRIVER=dummy timeout 240 dosbox -conf dosbox.conf "
                              "-noconsole 2>&1";
        log = ::run(command);
        if (!exists(root + "/T/O/DONE")) return false;
        outcomes = readOutcomes(root + "/T/O", steps.size());
        return true;
    }
};

class DosBox : public testing::TestWithParam<Scenario> {};

TEST_P(DosBox, Scenario) {
    DosMachine dos;
    runScenario(GetParam(), dos);
}

INSTANTIATE_TEST_SUITE_P(Shared, DosBox, testing::ValuesIn(scenariosFor(ON_DOSBOX)), scenarioName);

const char *LOADED = "QDRes is resident on multiplex number 0. Structure file: C:\\QDDIRS.DAT\n";

// DOS only: the companion cannot take itself out of INT 2Dh when another
// program has hooked it since, says so, and keeps answering through it.
TEST(DosBoxOnly, UnloadRefusedBehindAnotherHook) {
    DosMachine dos;
    mkdir(dos.host('C').c_str(), 0755);
    std::vector<Step> steps = {
        {"QDRES", LOADED, 0, nullptr},
        {"HOOK2D", "", 0, nullptr},
        {"QDRES /U", "QDRes cannot be unloaded: another program has hooked INT 2Dh after it.\n"
                     "Unload that program first.\n", 1, nullptr},
        {"QD C:\\", "", 0, "C:\\"},
        {"QDRES", "QDRes is already resident on multiplex number 0. Structure file: "
                  "C:\\QDDIRS.DAT\n", 0, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C"}, steps, got, log)) << log;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].command);
        EXPECT_EQ(got[i].out, steps[i].out);
        EXPECT_EQ(got[i].code, steps[i].code);
        if (steps[i].cwd) EXPECT_EQ(got[i].cwd, steps[i].cwd);
    }
}

// DOS only: the critical-error handler where DOS allows no "fail" (FAKE24's
// errors): it unwinds to the program, with AL = FFh from an FCB service and
// the carry from the others.  A: is no drive here, so its calls fail
// without a critical error.
TEST(DosBoxOnly, CriticalErrorHandlerUnwinds) {
    DosMachine dos;
    mkdir(dos.host('C').c_str(), 0755);
    mkdir(dos.host('B').c_str(), 0755);
    copyFile(CRITTEST_COM, dos.root + "/T/CRITTEST.COM");
    std::vector<Step> steps = {
        {"FAKE24", "", NOT_CHECKED, nullptr},
        {"CRITTEST", "0Fh B: AL=FF handler=1\n3Bh B: CF=1 handler=1\n16h A: AL=FF handler=0\n"
                     "39h A: CF=1 handler=0\n3Ch A: CF=1 handler=0\n", NOT_CHECKED, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C", "B"}, steps, got, log)) << log;
    EXPECT_EQ(got[1].out, steps[1].out);
}

// DOS only: loading keeps a little memory, unloading gives all of it back
// (the resident part and the environment, which the companion frees).
TEST(DosBoxOnly, UnloadGivesTheMemoryBack) {
    DosMachine dos;
    mkdir(dos.host('C').c_str(), 0755);
    std::vector<Step> steps = {
        {"MEM", nullptr, NOT_CHECKED, nullptr},
        {"QDRES", LOADED, 0, nullptr},
        {"MEM", nullptr, NOT_CHECKED, nullptr},
        {"QDRES /U", "QDRes is unloaded from multiplex number 0.\n", 0, nullptr},
        {"MEM", nullptr, NOT_CHECKED, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C"}, steps, got, log)) << log;
    EXPECT_EQ(got[1].out, steps[1].out);
    EXPECT_EQ(got[3].out, steps[3].out);
    EXPECT_NE(got[0].out, got[2].out) << "MEM shows no memory kept while resident";
    EXPECT_EQ(got[0].out, got[4].out) << "memory was not given back:\n" << got[4].out;
}

// One memory block of a MEMLIST listing.
struct MemoryBlock {
    unsigned segment = 0, owner = 0, paragraphs = 0;
    std::string name;
};

std::vector<MemoryBlock> memoryBlocks(const std::string &listing) {
    std::vector<MemoryBlock> blocks;
    for (size_t at = 0, end; at < listing.size(); at = end + 1) {
        end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        MemoryBlock b;
        char name[16] = "";
        if (sscanf(listing.substr(at, end - at).c_str(), "%x %x %x %15s", &b.segment, &b.owner,
                   &b.paragraphs, name) >= 3) {
            b.name = name;
            blocks.push_back(b);
        }
    }
    return blocks;
}

// DOS only: the companion loaded high.  DOSBox's LOADHIGH puts a program
// into the largest free block, so conventional memory is made scarcer than
// the 16 KB upper memory block left free beside another program.  The
// installer fits there, and so its resident part stays above A000h, keeps
// the memory of qd from there and unloads from there.
TEST(DosBoxOnly, LoadsHighIntoASixteenKilobyteUpperMemoryBlock) {
    DosMachine dos;
    dos.umb = true;
    mkdir(dos.host('C').c_str(), 0755);
    mkdir(dos.host('C', "UTIL").c_str(), 0755);
    std::vector<Step> steps = {
        {"EATMEM 12", "", 0, nullptr},
        {"LH T:\\EATMEM 16", "", 0, nullptr},
        {"T:\\MEMLIST", nullptr, NOT_CHECKED, nullptr},
        {"LH T:\\QDRES", LOADED, 0, nullptr},
        {"T:\\MEMLIST", nullptr, NOT_CHECKED, nullptr},
        {"EATMEM U", "", 0, nullptr},
        {"QD UTIL", "", 0, "C:\\UTIL"},
        {"QD ;", "", 0, "C:\\"},
        {"QDRES /U", "QDRes is unloaded from multiplex number 0.\n", 0, nullptr},
        {"T:\\MEMLIST", nullptr, NOT_CHECKED, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C"}, steps, got, log)) << log;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].command);
        if (steps[i].out) EXPECT_EQ(got[i].out, steps[i].out);
        if (steps[i].code != NOT_CHECKED) EXPECT_EQ(got[i].code, steps[i].code);
        if (steps[i].cwd) EXPECT_EQ(got[i].cwd, steps[i].cwd);
    }

    // Before: the largest free block is the upper one of 16 KB.
    unsigned largestFree = 0, largestAt = 0;
    for (auto &b : memoryBlocks(got[2].out))
        if (b.owner == 0 && b.paragraphs > largestFree) {
            largestFree = b.paragraphs;
            largestAt = b.segment;
        }
    EXPECT_GE(largestAt, 0xA000u) << got[2].out;
    EXPECT_LE(largestFree * 16, 16u * 1024) << got[2].out;

    // While loaded: the companion's own block (its PSP and the resident
    // part) lies above A000h and is under 1 KB.
    int resident = 0;
    for (auto &b : memoryBlocks(got[4].out))
        if (b.name == "QDRES" && b.owner == b.segment) {
            ++resident;
            EXPECT_GE(b.segment, 0xA000u) << got[4].out;
            EXPECT_LT(b.paragraphs * 16, 1024u) << got[4].out;
        }
    EXPECT_EQ(resident, 1) << got[4].out;

    // Unloaded: nothing of it is left.
    for (auto &b : memoryBlocks(got[9].out))
        EXPECT_FALSE(b.name == "QDRES" && b.owner != 0) << got[9].out;
}

// DOS only: more directories than memory holds.  The scan stops where the
// memory ends, says so, writes a well-formed section of what it kept and
// ends with exit code 2; an update that cannot hold its whole subtree, or
// a merge that cannot keep every old entry, leaves the structure file as
// it was.
TEST(DosBoxOnly, MemoryRunsOutWithoutLosingTheFile) {
    DosMachine dos;
    // C: 800 directories of 62 characters below a chain of six; D: 100 new
    // directories, where QDDIRS.ONE lists 700 long old ones.
    const std::string chain = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF";
    ASSERT_EQ(system(("mkdir -p '" + dos.host('C', chain) + "' && cd '" + dos.host('C', chain) +
                      "' && for i in $(seq 1000 1799); do mkdir L000$i; done")
                         .c_str()),
              0);
    ASSERT_EQ(system(("mkdir -p '" + dos.host('D', "NEW") + "' && cd '" + dos.host('D', "NEW") +
                      "' && for i in $(seq 100 199); do mkdir N0000$i; done")
                         .c_str()),
              0);
    std::string one;
    {
        // One section of 700 entries of 62 characters, in entry order.
        std::vector<std::string> old;
        char name[80];
        for (int i = 0; i < 700; i++) {
            snprintf(name, sizeof name, "K%07d/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG", i);
            old.push_back(name);
        }
        one = "D" + std::string(108, '\0');
        one[5 + 4 * ('K' - 'A')] = char(109);
        for (auto &e : old) one += e + "\n";
        one += "\n";
    }
    ASSERT_EQ(checkStructure(one).error, "");
    writeWhole(dos.host('C', "QDDIRS.ONE"), one);
    // Free memory for QD.COM, its 64 KB of data and about 40 KB of entries:
    // some 600 of the 800.
    long programKb = (long(readWhole(QD_COM).size()) + 256 + 1023) / 1024;
    std::vector<Step> steps = {
        {"QDRES", LOADED, 0, nullptr},
        {"EATMEM " + std::to_string(programKb + 64 + 41), "", 0, nullptr},
        {"QD @C", nullptr, 2, nullptr},
        {"QD FFFFFFFF", "", 0, nullptr},
        {"QD --\\AAAAAAAA", "Not enough memory to update \"c:/qddirs.dat\".\n", 2, nullptr},
        {"QD ##ONE", "", 0, nullptr},
        {"QD +D:\\NEW", "Not enough memory to update \"c:/qddirs.one\".\n", 2, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C", "D"}, steps, got, log)) << log;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].command);
        if (steps[i].out) EXPECT_EQ(got[i].out, steps[i].out);
        EXPECT_EQ(got[i].code, steps[i].code);
    }

    // "Drive C has N directories." and the line that says the rest is out.
    const std::string head = "Creating \"c:/qddirs.dat\".\nDrive C has ";
    const std::string tail =
        " directories.\nNot enough memory for more directories: the rest of the drive was left "
        "out.\n";
    const std::string &scan = got[2].out;
    ASSERT_EQ(scan.compare(0, head.size(), head), 0) << scan;
    ASSERT_GT(scan.size(), head.size() + tail.size());
    ASSERT_EQ(scan.compare(scan.size() - tail.size(), tail.size(), tail), 0) << scan;
    int count = atoi(scan.c_str() + head.size());
    EXPECT_GT(count, 500);
    EXPECT_LT(count, 806);
    StructureCheck written = checkStructure(readWhole(dos.host('C', "QDDIRS.DAT")));
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.drives(), "C");
    EXPECT_EQ(int(written.entriesOf('C').size()), count);
    // The directories above the cut are all there: a directory is recorded
    // before the ones below it.
    EXPECT_EQ(got[3].cwd, "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF");

    EXPECT_TRUE(readWhole(dos.host('C', "QDDIRS.ONE")) == one) << "the merge lost old entries";
    EXPECT_FALSE(exists(dos.host('C', "QDDIRS.$~$")));
}

}  // namespace
