// The structure file end to end: '@' creates and rescans it, and a target
// that names no subdirectory is searched in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "companion_block.h"
#include "harness.h"
#include "structure_bytes.h"

namespace {

// bytes as "hexdump -C -v" shows them: 16 bytes a line behind the offset,
// the printable ones again between bars, and the length on a line of its own.
std::string hexDump(const std::string &bytes) {
    std::string out;
    char cell[16];
    for (size_t line = 0; line < bytes.size(); line += 16) {
        snprintf(cell, sizeof cell, "%08zx  ", line);
        out += cell;
        std::string shown;
        for (size_t i = line; i < line + 16; i++) {
            if (i < bytes.size()) {
                unsigned char c = (unsigned char)bytes[i];
                snprintf(cell, sizeof cell, "%02x ", c);
                out += cell;
                shown += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
            } else {
                out += "   ";
            }
            if (i == line + 7) out += ' ';
        }
        out += " |" + shown + "|\n";
    }
    snprintf(cell, sizeof cell, "%08zx\n", bytes.size());
    return out + cell;
}

// The lines of the first fenced block in text whose first line is a dump's
// ("00000000  "), as one string.
std::string dumpIn(const std::string &text) {
    size_t at = text.find("```\n00000000  ");
    if (at == std::string::npos) return "";
    at += 4;
    size_t end = text.find("```", at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

std::string sectionC() { return workedExample().substr(0, 128); }
std::string sectionD() { return workedExample().substr(128); }
std::string sectionCAlone() { return moved(sectionC(), 0, 0); }

// Two short-name drives with the worked example's directories, a drive
// without a disk, and the companion resident with C:\QDDIRS.DAT.
class StructureE2E : public ::testing::Test {
protected:
    Sandbox box;

    void SetUp() override {
        box.drive('C', "short");
        box.drive('D', "short");
        box.drive('A', "nodisk");
        box.mkdirs('C', "DOS");
        box.mkdirs('C', "UTIL/BIN");
        box.mkdirs('D', "GAMES");
        box.mkdirs('D', "_TMP");
        resident("C:\\QDDIRS.DAT");
    }
    void resident(const std::string &name) { plantCompanion(box, 0, name); }
    std::string file() { return readWhole(box.host('C', "QDDIRS.DAT")); }
};

TEST_F(StructureE2E, CreateGivesTheWorkedExample) {
    ::Run r = box.qd({"@cd"});
    EXPECT_EQ(r.out,
              "Creating \"c:/qddirs.dat\".\n"
              "Drive C has 3 directories.\n"
              "Drive D has 2 directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(file(), workedExample());
    // The format's description shows this very file, so it cannot drift
    // from what the program writes.
    std::string described = dumpIn(readWhole(std::string(QD_SOURCE_DIR) + "/doc/format.md"));
    EXPECT_EQ(described, hexDump(file())) << "doc/format.md's dump should read:\n" << hexDump(file());
}

struct FileCase {
    const char *argument;
    const char *created;   // what '@' with the argument prints after "Creating"
    const char *rescanned; // what '@' alone then prints after "Updating"
    std::string bytes;
};

TEST_F(StructureE2E, CreateFormsAndTheirRescans) {
    const std::string dc = moved(sectionD(), -128, 121) + moved(sectionC(), 121, 0);
    const std::string cc = moved(sectionC(), 0, 128) + moved(sectionC(), 128, 0);
    const FileCase cases[] = {
        {"@dc", "Drive D has 2 directories.\nDrive C has 3 directories.\n",
         "Drive D has 2 directories.\nDrive C has 3 directories.\n", dc},
        {"@DC", "Drive D has 2 directories.\nDrive C has 3 directories.\n",
         "Drive D has 2 directories.\nDrive C has 3 directories.\n", dc},
        {"@cc", "Drive C has 3 directories.\nDrive C has 3 directories.\n",
         "Drive C has 3 directories.\nDrive C has 3 directories.\n", cc},
        {"@c:", "Drive C has 3 directories.\nDrive : will be ignored.\n",
         "Drive C has 3 directories.\n", sectionCAlone()},
    };
    for (const FileCase &c : cases) {
        ::Run r = box.qd({c.argument});
        EXPECT_EQ(r.out, std::string("Creating \"c:/qddirs.dat\".\n") + c.created) << c.argument;
        EXPECT_EQ(r.code, 0) << c.argument;
        EXPECT_EQ(file(), c.bytes) << c.argument;

        // The rescan reads the drives back from the file, a file without a
        // section as the drive byte 00h.
        std::string rescanned = c.rescanned;
        r = box.qd({"@"});
        EXPECT_EQ(r.out, std::string("Updating \"c:/qddirs.dat\".\n") + rescanned) << c.argument;
        EXPECT_EQ(r.code, 0) << c.argument;
        EXPECT_EQ(file(), c.bytes) << "rescan after " << c.argument;
    }
}

TEST_F(StructureE2E, EveryDriveKeepsItsDirectory) {
    // D's current directory is GAMES, C's is UTIL\BIN where the run starts.
    box.workdir = box.host('D', "GAMES");
    ASSERT_EQ(box.qd({"@d"}).code, 0);
    box.workdir = box.host('C', "UTIL/BIN");
    for (const char *argument : {"@dac", "@", "@cd"}) {
        ::Run r = box.qd({argument, "D:."});
        EXPECT_EQ(r.code, 0) << argument << r.out;
        EXPECT_EQ(box.cwd(), box.host('D', "GAMES")) << argument;
        r = box.qd({argument, "C:."});
        EXPECT_EQ(box.cwd(), box.host('C', "UTIL/BIN")) << argument;
    }
    // And without a move, the shell stays where it was.
    box.qd({"@cd"});
    EXPECT_EQ(box.cwd(), box.host('C', "UTIL/BIN"));
}

TEST_F(StructureE2E, FileThatCannotBeOpenedEndsTheRun) {
    resident("C:\\NODIR\\QDDIRS.DAT");
    ::Run r = box.qd({"@", "@c"});
    EXPECT_EQ(r.out, "Unable to open \"c:/nodir/qddirs.dat\".\n");
    EXPECT_EQ(r.code, 2);
    r = box.qd({"@c", "@c"});
    EXPECT_EQ(r.out, "Creating \"c:/nodir/qddirs.dat\".\nUnable to create \"c:/nodir/qddirs.dat\".\n");
    EXPECT_EQ(r.code, 2);
    r = box.qd({"zz"});
    EXPECT_EQ(r.out, "Unable to open \"c:/nodir/qddirs.dat\".\n");
    EXPECT_EQ(r.code, 2);
}

TEST_F(StructureE2E, ANewFileOnAReadOnlyDiskIsNotCreated) {
    box.drive('R', "short,readonly");
    resident("R:\\QDDIRS.DAT");
    ::Run r = box.qd({"@c"});
    EXPECT_EQ(r.out, "Creating \"r:/qddirs.dat\".\nUnable to create \"r:/qddirs.dat\".\n");
    EXPECT_EQ(r.code, 2);
}

TEST_F(StructureE2E, AFullDiskIsReported) {
    // Files may grow to 150 bytes: the disk is full in D's section.  The
    // limit and the ignored signal pass on to the program.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limit = saved;
    limit.rlim_cur = 150;
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    ::Run r = box.qd({"@cd", "dos"});
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(r.out,
              "Creating \"c:/qddirs.dat\".\n"
              "Drive C has 3 directories.\n"
              "Drive D has 2 directories.\n"
              "Unable to write \"c:/qddirs.dat\".\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(box.cwd(), box.host('C'));
}

struct SearchRow {
    std::vector<std::string> args;
    const char *out;
    int code;
    const char *where;  // drive letter and path below it where the shell goes
};

TEST_F(StructureE2E, SearchWorkedExample) {
    writeWhole(box.host('C', "QDDIRS.DAT"), workedExample());
    const SearchRow rows[] = {
        {{"bin"}, "", 0, "C:UTIL/BIN"},
        {{"u", "b"}, "", 0, "C:UTIL/BIN"},
        {{"u", "d"}, "No match found.\n", 3, ""},
        {{"d:g"}, "", 0, "D:GAMES"},
        {{"_"}, "", 0, "D:_TMP"},
        {{"e:x"}, "E: has not been scanned.\n", 3, ""},
        {{"0,u"}, " 1 = c:/util\n", 0, ""},
        // A wanted drive with a section and no match: D is not searched.
        {{"c:g"}, "No match found.\n", 3, ""},
        // More terms than components, and a term longer than the name.
        {{"x", "u", "b"}, "No match found.\n", 3, ""},
        {{"bins"}, "No match found.\n", 3, ""},
        {{"1"}, "No match found.\n", 3, ""},
        {{"2,u"}, "No match found.\n", 3, ""},
        {{",g"}, " 1 = d:/games\n", 0, ""},
    };
    for (const SearchRow &row : rows) {
        std::string label;
        for (auto &a : row.args) label += a + " ";
        ::Run r = box.qd(row.args);
        EXPECT_EQ(r.out, row.out) << label;
        EXPECT_EQ(r.code, row.code) << label;
        if (*row.where) {
            std::string where = row.where;
            EXPECT_EQ(box.cwd(), box.host(where[0], where.substr(2))) << label;
        }
    }
}

TEST_F(StructureE2E, SearchSkipsTheStartDirectory) {
    box.mkdirs('C', "X/USR/BIN");
    box.mkdirs('C', "UTIL/X/BIN");
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    ::Run r = box.qd({"0,u", "b"});
    EXPECT_EQ(r.out, " 1 = c:/util/bin\n 2 = c:/x/usr/bin\n");
    box.workdir = box.host('C', "UTIL/BIN");
    r = box.qd({"u", "b"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "X/USR/BIN"));
    box.workdir = box.host('C', "X/USR/BIN");
    r = box.qd({"2,u", "b"});
    EXPECT_EQ(r.out, "No match found.\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(StructureE2E, NoDriveToScanKeepsTheFile) {
    ASSERT_EQ(box.qd({"@cd"}).code, 0);
    const std::string before = file();
    const char *typos[] = {"@a", "@aq:", "@q", "@#"};
    for (const char *typo : typos) {
        ::Run r = box.qd({typo});
        EXPECT_EQ(r.code, 3) << typo;
        EXPECT_EQ(file(), before) << typo;
    }
    // The arguments after it still run, and the code is the last failure's.
    ::Run r = box.qd({"@a", "games"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('D', "GAMES"));

    // Every drive of the file gone: the rescan keeps the file for when they
    // are back.
    ASSERT_EQ(box.qd({"@d"}).code, 0);
    const std::string onlyD = file();
    box.extraEnv["QD_DRIVES"] = "C=" + box.host('C') + ",short;D=,nodisk";
    r = box.qd({"@"});
    EXPECT_EQ(r.out, "Updating \"c:/qddirs.dat\".\nDrive D will be ignored.\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(file(), onlyD);
}

TEST_F(StructureE2E, SearchOfAnEmptyFile) {
    writeWhole(box.host('C', "QDDIRS.DAT"), std::string(4, '\0'));
    ::Run r = box.qd({"zz"});
    EXPECT_EQ(r.out, "No match found.\n");
    EXPECT_EQ(r.code, 3);
    r = box.qd({"c:zz"});
    EXPECT_EQ(r.out, "C: has not been scanned.\n");
    EXPECT_EQ(r.code, 3);
}

TEST_F(StructureE2E, LongNameDriveListsLongForms) {
    box.drive('L');
    box.mkdirs('L', "Program Files/Tools");
    ::Run r = box.qd({"@l"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive L has 2 directories.\n");
    r = box.qd({"0,p", "t"});
    EXPECT_EQ(r.out, " 1 = l:/Program Files/Tools\n");
    EXPECT_EQ(r.code, 0);
    r = box.qd({"p", "t"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('L', "Program Files/Tools"));
}

}  // namespace
