// The '-' command: a tree leaves the structure file and the disk; nothing
// outside the target is touched, a root is never deleted, and a directory
// that is current on its drive is emptied and kept.
#include <sys/stat.h>
#include <unistd.h>

#include "maintain_fixture.h"

namespace {

class MaintainRemove : public MaintainBox {
protected:
    // Everything below dir on the host, as sorted relative paths, but the
    // writers' lock.
    std::vector<std::string> contents(const std::string &dir) {
        std::vector<std::string> all;
        std::string out = box.root + "/.listing";
        std::string cmd = "cd '" + dir + "' && find . -mindepth 1 ! -name " + WRITERS_LOCK +
                          " | sort > '" + out + "'";
        if (system(cmd.c_str()) != 0) return {"?"};
        std::istringstream in(readWhole(out));
        for (std::string line; std::getline(in, line);) all.push_back(line.substr(2));
        return all;
    }
    // A tree with a subdirectory, and read-only, hidden and ordinary files.
    void fillTree(char drive, const std::string &dir) {
        box.mkdirs(drive, dir + "/SUB/DEEP");
        box.mkdirs(drive, dir + "/.hid");
        box.file(drive, dir + "/PLAIN.TXT", "x");
        box.file(drive, dir + "/RO.TXT", "x");
        chmod(box.host(drive, dir + "/RO.TXT").c_str(), 0444);
        box.file(drive, dir + "/.hidden", "x");
        box.file(drive, dir + "/SUB/DEEP/RO2.TXT", "x");
        chmod(box.host(drive, dir + "/SUB/DEEP/RO2.TXT").c_str(), 0444);
        box.file(drive, dir + "/.hid/IN.TXT", "x");
    }
};

TEST_F(MaintainRemove, RemovesTheTreeFromFileAndDisk) {
    useDriveC();
    fillTree('C', "TREE");
    box.mkdirs('C', "KEEP");
    plant({{'C', {"KEEP", "TREE", "SUB/TREE", "DEEP/SUB/TREE", "GONE/TREE"}}});

    ::Run r = run({"-tree"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(exists(box.host('C', "TREE")));
    EXPECT_TRUE(isDir(box.host('C', "KEEP")));
    // GONE/TREE was gone from disk before: its entry stays.
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"GONE/TREE", "KEEP"}));
    EXPECT_EQ(box.cwd(), box.host('C'));
}

TEST_F(MaintainRemove, DoubleMinusLeavesTheDiskAlone) {
    useDriveC();
    fillTree('C', "TREE");
    box.mkdirs('C', "UTIL/BIN");
    plant({{'C', {"TREE", "SUB/TREE", "DEEP/SUB/TREE", "UTIL", "BIN/UTIL"}}});
    std::vector<std::string> before = contents(box.host('C'));

    ::Run r = run({"--tree"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"BIN/UTIL", "UTIL"}));

    // "--" alone: the current directory of the start drive.
    r = run({"--"}, box.host('C', "UTIL"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(structure().entriesOf('C'), Entries{});
    EXPECT_EQ(box.cwd(), box.host('C', "UTIL"));
    EXPECT_EQ(contents(box.host('C')), before);
}

TEST_F(MaintainRemove, ARootLeavesTheFileButNeverTheDisk) {
    useDriveC();
    box.mkdirs('C', "DOS");
    box.file('C', "FILE.TXT", "x");
    plant({{'C', {"DOS"}}});
    std::vector<std::string> before = contents(box.host('C'));
    for (const char *argument : {"-c:\\", "-\\", "-.."}) {
        SCOPED_TRACE(argument);
        plant({{'C', {"DOS"}}});
        ::Run r = run({argument}, box.host('C', "DOS"));
        EXPECT_EQ(r.out, "Removing drive C from \"C:\\QDDIRS.DAT\".\n");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(bytes(), std::string(4, '\0'));
        EXPECT_EQ(contents(box.host('C')), before);
        EXPECT_EQ(box.cwd(), box.host('C', "DOS"));
    }
}

TEST_F(MaintainRemove, TheCurrentDirectoryIsEmptiedAndKept) {
    useDriveC();
    fillTree('C', "WORK");
    plant({{'C', {"WORK", "SUB/WORK", "DEEP/SUB/WORK"}}});

    ::Run r = run({"-."}, box.host('C', "WORK"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(isDir(box.host('C', "WORK")));
    EXPECT_EQ(contents(box.host('C', "WORK")), std::vector<std::string>{});
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"WORK"}));
    EXPECT_EQ(box.cwd(), box.host('C', "WORK"));
}

TEST_F(MaintainRemove, AnotherDrivesCurrentDirectoryIsEmptiedAndKept) {
    useDriveC();
    box.drive('D');
    fillTree('D', "GAMES");
    box.mkdirs('D', "OTHER");
    plant({{'C', {"DOS"}}, {'D', {"GAMES", "SUB/GAMES", "DEEP/SUB/GAMES", "OTHER"}}});
    ASSERT_EQ(run({"d:\\games"}).code, 0);  // D's current directory: GAMES

    ::Run r = run({"-d:\\games"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(isDir(box.host('D', "GAMES")));
    EXPECT_EQ(contents(box.host('D', "GAMES")), std::vector<std::string>{});
    EXPECT_EQ(structure().entriesOf('D'), (Entries{"GAMES", "OTHER"}));
    EXPECT_EQ(box.cwd(), box.host('C')) << "the start drive is current";
    EXPECT_EQ(run({"d:"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('D', "GAMES"));
}

// The target becomes its drive's current directory when the one that was
// lay inside it: it is kept, empty, as a current directory is, and stays
// in the structure file, which lists what is on disk.
TEST_F(MaintainRemove, ATreeHoldingItsDrivesCurrentDirectoryIsEmptied) {
    useDriveC();
    box.mkdirs('C', "A/B/C");
    box.file('C', "A/B/F.TXT", "x");
    plant({{'C', {"A", "B/A", "C/B/A"}}});

    ::Run r = run({"-\\a"}, box.host('C', "A/B"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(isDir(box.host('C', "A")));
    EXPECT_EQ(contents(box.host('C', "A")), std::vector<std::string>{});
    EXPECT_EQ(structure().entriesOf('C'), Entries{"A"});
    EXPECT_EQ(box.cwd(), box.host('C', "A"));
}

TEST_F(MaintainRemove, ATargetTypedRelativelyIsNeverTakenForAnotherDirectory) {
    // The way back into B fails once B is gone, so the drive stays in the
    // emptied R\A; "..\..\a" typed from B would name C:\A from there.
    useDriveC("short");
    box.mkdirs('C', "R/A/B");
    box.mkdirs('C', "A");
    plant({{'C', {"A", "R", "A/R", "B/A/R"}}});

    ::Run r = run({"-..\\..\\a"}, box.host('C', "R/A/B"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(isDir(box.host('C', "A"))) << "outside the target";
    EXPECT_TRUE(isDir(box.host('C', "R/A")));
    EXPECT_FALSE(exists(box.host('C', "R/A/B")));
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"A", "A/R", "R"}));
    EXPECT_EQ(box.cwd(), box.host('C', "R/A"));
}

TEST_F(MaintainRemove, ADirectoryThatCannotBeEnteredStaysWithItsParents) {
    useDriveC();
    // The last level below T ends past the path limit (DOS's 63: seven
    // levels of 8 characters).
    std::string deep = "T/" + levelNames(int(PATH_LIMIT + 8) / 9);
    ASSERT_GT(deep.size(), PATH_LIMIT);
    ASSERT_LE(deep.size() - 9, PATH_LIMIT);
    box.mkdirs('C', deep);
    box.file('C', deep + "/KEPT.TXT", "x");
    std::string sixth = deep.substr(0, deep.size() - 9);
    box.file('C', sixth + "/GOES.TXT", "x");
    box.mkdirs('C', "T/SIBLING");
    plant({{'C', {"T"}}});

    // What is left on disk is what DOS can reach of it, and the file lists
    // that again.
    ::Run r = run({"-t"});
    EXPECT_EQ(r.out, "Unable to remove \"C:\\T\".\n");
    EXPECT_EQ(r.code, 5);
    EXPECT_TRUE(exists(box.host('C', deep + "/KEPT.TXT")));
    EXPECT_FALSE(exists(box.host('C', sixth + "/GOES.TXT")));
    EXPECT_FALSE(exists(box.host('C', "T/SIBLING")));
    // The levels down to the last that fits, LEVEL000/T to the one above
    // the deepest, and T.
    Entries kept;
    std::string entry = "T";
    for (size_t at = 2; at < sixth.size(); at += 9) {
        entry = sixth.substr(at, 8) + "/" + entry;
        kept.push_back(entry);
    }
    kept.push_back("T");
    EXPECT_EQ(structure().entriesOf('C'), kept);
}

TEST_F(MaintainRemove, LinksGoButWhatTheyPointAtStays) {
    useDriveC();
    box.mkdirs('C', "TREE/SUB");
    box.mkdirs('C', "OUTSIDE/DIR");
    box.file('C', "OUTSIDE/DIR/F.TXT", "x");
    box.file('C', "OUTSIDE/G.TXT", "x");
    ASSERT_EQ(symlink(box.host('C', "OUTSIDE/DIR").c_str(), box.host('C', "TREE/TODIR").c_str()), 0);
    ASSERT_EQ(symlink(box.host('C', "OUTSIDE/G.TXT").c_str(), box.host('C', "TREE/SUB/TOFILE").c_str()), 0);
    ASSERT_EQ(symlink(box.host('C', "OUTSIDE").c_str(), box.host('C', "LINKED").c_str()), 0);
    chmod(box.host('C', "OUTSIDE/G.TXT").c_str(), 0444);
    plant({{'C', {"OUTSIDE", "DIR/OUTSIDE", "TREE", "SUB/TREE"}}});
    std::vector<std::string> outside = contents(box.host('C', "OUTSIDE"));

    ::Run r = run({"-tree"});
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(exists(box.host('C', "TREE")));
    EXPECT_EQ(contents(box.host('C', "OUTSIDE")), outside);
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"DIR/OUTSIDE", "OUTSIDE"}));

    // A link as the target is no directory to enter.
    r = run({"-linked"});
    EXPECT_EQ(r.out, "Unable to remove \"C:\\LINKED\".\n");
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(contents(box.host('C', "OUTSIDE")), outside);
}

TEST_F(MaintainRemove, NothingIsDeletedWhenTheStructureFileCannotBeReplaced) {
    useDriveC();
    fillTree('C', "TREE");
    plant({{'C', {"TREE", "SUB/TREE"}}});
    std::string before = bytes();
    std::vector<std::string> disk = contents(box.host('C', "TREE"));
    chmod(filePath().c_str(), 0444);

    ::Run r = box.qd({"-\\tree"}, box.host('C', "TREE/SUB"));
    EXPECT_EQ(r.out,
              "Unable to replace \"c:/QDDIRS.DAT\": the new content is in \"c:/QDDIRS.$~$\".\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(bytes(), before);
    EXPECT_EQ(checkStructure(readWhole(temporaryPath())).entriesOf('C'), Entries{});
    EXPECT_EQ(contents(box.host('C', "TREE")), disk);
    EXPECT_EQ(box.cwd(), box.host('C', "TREE/SUB")) << "the drives are put back";
}

TEST_F(MaintainRemove, ATargetThatCannotBeEnteredIsReported) {
    useDriveC();
    box.file('C', "FILE.TXT", "x");
    plant({{'C', {"DOS"}}});
    std::string before = bytes();
    struct Case {
        std::string argument, out;
    } cases[] = {
        {"-nothere", "Unable to remove \"C:nothere\".\n"},
        {"--\\file.txt", "Unable to remove \"C:\\FILE.TXT\".\n"},
        {"-q:\\x", "Unable to remove \"Q:\\x\".\n"},
    };
    for (const Case &c : cases) {
        ::Run r = run({c.argument});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(bytes(), before);
        EXPECT_TRUE(exists(box.host('C', "FILE.TXT")));
    }
}

TEST_F(MaintainRemove, ATargetCutToFitIsNeverActedOn) {
    // "C:" + 256 letters + "\B" does not fit targetPath (of 260 on DOS); the cut form
    // would name AAAAAAAA itself (DOS truncates the long component), so the
    // whole tree would go instead of its subdirectory B.
    useDriveC("short");
    box.mkdirs('C', "AAAAAAAA/B");
    box.file('C', "AAAAAAAA/KEEP.TXT", "x");
    plant({{'C', {"AAAAAAAA", "B/AAAAAAAA"}}});
    std::string before = bytes();
    for (const char *command : {"-", "+", "--"}) {
        ::Run r = run({command + std::string(PLATFORM_PATH_SIZE - 4, 'a') + "\\b"});
        EXPECT_EQ(r.code, command[0] == '+' ? 4 : 5) << command;
        EXPECT_TRUE(exists(box.host('C', "AAAAAAAA/KEEP.TXT"))) << command;
        EXPECT_TRUE(isDir(box.host('C', "AAAAAAAA/B"))) << command;
        EXPECT_EQ(bytes(), before) << command;
    }
}

// A tree is refused whole, before the structure file changes, when it holds
// what qd needs or is another drive's root; the platform says why.
TEST_F(MaintainRemove, TreesThatMustStayAreRefusedWhole) {
    struct Case {
        const char *argument, *why;
        bool runtimeInside;
    } cases[] = {
        {"-data", "holds the structure file", false},
        {"-rt", "holds the runtime directory", true},
        {"-c:\\x\\sub", "is the root of drive D", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        Sandbox b;
        b.drive('C');
        b.drives += ";D=" + b.host('C', "X/SUB");
        if (c.runtimeInside) {
            b.runtime = b.host('C', "RT");
            mkdir(b.runtime.c_str(), 0700);
        }
        b.mkdirs('C', "DATA");
        b.mkdirs('C', "X/SUB/IN");
        b.file('C', "X/SUB/F.TXT", "x");
        b.file('C', "DATA/F.TXT", "x");
        plantCompanion(b, 0, "C:\\DATA\\QDDIRS.DAT");
        std::string file = b.host('C', "DATA/QDDIRS.DAT");
        writeWhole(file, structureBytes({{'C', {"DATA", "X", "SUB/X", "IN/SUB/X", "RT"}}}));
        ASSERT_EQ(b.qd({"c:\\"}).code, 0);  // the runtime directory has its state now
        std::string before = readWhole(file);
        std::vector<std::string> disk = contents(b.host('C'));

        ::Run r = b.qd({c.argument});
        EXPECT_EQ(r.code, 5);
        EXPECT_NE(r.out.find("Unable to remove"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(readWhole(file), before);
        EXPECT_EQ(contents(b.host('C')), disk);
    }
}

// Drive D's root inside the tree is passed over as a mount would be; the
// rest of the tree goes, and what stays is listed again.
TEST_F(MaintainRemove, AnotherDrivesRootInsideTheTreeIsNotEmptied) {
    useDriveC();
    box.drives += ";D=" + box.host('C', "X/SUB");
    box.mkdirs('C', "X/SUB/IN");
    box.mkdirs('C', "X/OTHER");
    box.file('C', "X/SUB/F.TXT", "x");
    box.file('C', "X/G.TXT", "x");
    plant({{'C', {"X", "SUB/X", "IN/SUB/X", "OTHER/X"}}});

    ::Run r = run({"-c:\\x"});
    EXPECT_EQ(r.code, 5);
    EXPECT_EQ(contents(box.host('C', "X")), (std::vector<std::string>{"SUB", "SUB/F.TXT", "SUB/IN"}));
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"IN/SUB/X", "SUB/X", "X"}));
}

// Outside every drive a relative target has nothing to be relative to but
// a directory saved by some other run: + and - refuse it; a full path works.
TEST_F(MaintainRemove, RelativeTargetsOutsideEveryDriveAreRefused) {
    useDriveC();
    fillTree('C', "TREE");
    plant({{'C', {"TREE", "SUB/TREE"}}});
    ASSERT_EQ(run({"c:\\tree\\sub"}).code, 0);  // C's saved directory: TREE\SUB
    std::string before = bytes();
    std::vector<std::string> disk = contents(box.host('C'));
    struct Case {
        const char *argument;
        int code;
    } cases[] = {{"-deep", 5}, {"--deep", 5}, {"-c:deep", 5}, {"-.", 5}, {"--", 5},
                 {"+new", 4}, {"++new", 3}, {"+", 4}};  // ++: the move fails after it
    for (const Case &c : cases) {
        ::Run r = run({c.argument}, box.root);
        EXPECT_EQ(r.code, c.code) << c.argument;
        EXPECT_NE(r.err.find("outside every drive"), std::string::npos) << c.argument;
        EXPECT_EQ(bytes(), before) << c.argument;
        EXPECT_EQ(contents(box.host('C')), disk) << c.argument;
    }
    ::Run r = run({"-c:\\tree\\sub\\deep"}, box.root);
    EXPECT_EQ(r.code, 0);
    EXPECT_FALSE(exists(box.host('C', "TREE/SUB/DEEP")));
}

// Deeper than a DOS path may go, the current directory of the drive is the
// nearest ancestor that fits, not where the user stands: every relative
// target of + and - is refused as outside every drive, and a relative move
// fails, so nothing happens in the ancestor.  A simple name is searched for;
// full paths work as anywhere else.
TEST_F(MaintainRemove, RelativeTargetsBeyondThePathLimitAreRefused) {
    useDriveC();
    // near is 7 characters short of the limit, so that near/BUILD fits; deep,
    // one level below it, is past the limit, and near stands in for it.
    const size_t size = PATH_LIMIT - 7;
    std::string near;
    for (int level = 100; near.size() + 9 + 2 <= size; level++)
        near += (near.empty() ? "" : "/") + ("LEVEL" + std::to_string(level));
    near += "/" + std::string(size - near.size() - 1, 'N');
    std::string deep = near + "/DEEPDEEP";
    ASSERT_EQ(near.size(), size);
    for (const std::string &dir : {near, deep}) {
        box.mkdirs('C', dir + "/BUILD");
        box.file('C', dir + "/BUILD/F.TXT", "x");
        box.mkdirs('C', dir + "/SUB/X");
    }
    plant({{'C', {}}});
    ASSERT_EQ(run({"@"}).code, 0);
    std::string before = bytes();
    std::vector<std::string> disk = contents(box.host('C'));
    std::string here = box.host('C', deep);

    struct Case {
        const char *argument;
        int code;
        const char *out;
    } cases[] = {
        {"-build", 5, "Unable to remove \"C:build\".\n"},
        {"--build", 5, "Unable to remove \"C:build\".\n"},
        {"-c:sub", 5, "Unable to remove \"C:sub\".\n"},
        {"-..", 5, "Unable to remove \"C:..\".\n"},
        {"+made/below", 4, "Unable to create \"C:made\\below\".\n"},
        {"+", 4, "Unable to create \"C:.\".\n"},
        {"++sub", 3, "Unable to create \"C:sub\".\n\"c:sub\" is an invalid path.\n"},
        {"sub/x", 3, "\"c:sub/x\" is an invalid path.\n"},
        {"..", 3, "\"c:..\" is an invalid path.\n"},
        {"su*", 3, "\"c:su*\" is an invalid path.\n"},
        {"c:", 3, "\"c:.\" is an invalid path.\n"},
    };
    for (const Case &c : cases) {
        ::Run r = run({c.argument}, here);
        EXPECT_EQ(r.code, c.code) << c.argument;
        EXPECT_EQ(r.out, c.out) << c.argument;
        if (c.argument[0] == '-' || c.argument[0] == '+') {
            EXPECT_NE(r.err.find("outside every drive"), std::string::npos) << c.argument;
        }
        EXPECT_EQ(box.cwd(), here) << c.argument;
        EXPECT_EQ(bytes(), before) << c.argument;
        EXPECT_EQ(contents(box.host('C')), disk) << c.argument;
    }

    // A simple name is looked for in the database, not in the ancestor: SUB
    // there is found as the first SUB of the database.
    ::Run r = run({"sub"}, here);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(box.cwd(), box.host('C', near + "/SUB"));
    r = run({"-c:\\" + near + "\\build"}, here);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(exists(box.host('C', near + "/BUILD")));
    EXPECT_TRUE(isDir(box.host('C', deep + "/BUILD")));
}

}  // namespace
