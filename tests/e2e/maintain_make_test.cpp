// The '+' command: making the missing directories of a path and adding
// them to the structure file, with every drive's current directory put back.
#include "maintain_fixture.h"

namespace {

class MaintainMake : public MaintainBox {};

TEST_F(MaintainMake, MakesWhatIsMissingAndAddsTheTopmostNewDirectory) {
    useDriveC("short");
    box.mkdirs('C', "WORK/SUB");
    box.mkdirs('C', "A");
    box.mkdirs('C', "X/Y");
    struct Case {
        std::string cwd;  // below C's root
        std::string argument;
        std::vector<std::string> made;  // directories that exist afterwards
        Entries entries;                // the section afterwards
    } cases[] = {
        {"WORK", "+", {"WORK/SUB"}, {"OTHER", "SUB/WORK", "WORK"}},
        {"", "+\\a\\b\\c", {"A/B/C"}, {"B/A", "C/B/A", "OTHER"}},
        {"", "+\\a\\new", {"A/NEW"}, {"NEW/A", "OTHER"}},
        {"X/Y", "+..\\..\\new\\sub", {"NEW/SUB"}, {"NEW", "OTHER", "SUB/NEW"}},
        {"", "+\\a/b2/c2", {"A/B2/C2"}, {"B2/A", "C2/B2/A", "OTHER"}},
        // Every stop exists: only the last directory is new.
        {"", "+work\\sub\\deeper", {"WORK/SUB/DEEPER"}, {"DEEPER/SUB/WORK", "OTHER"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argument);
        plant({{'C', {"OTHER"}}});
        std::string cwd = c.cwd.empty() ? box.host('C') : box.host('C', c.cwd);
        ::Run r = run({c.argument}, cwd);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.code, 0);
        for (auto &m : c.made) EXPECT_TRUE(isDir(box.host('C', m))) << m;
        EXPECT_EQ(structure().entriesOf('C'), c.entries);
        EXPECT_EQ(box.cwd(), cwd) << "the start directory is current again";
    }
}

TEST_F(MaintainMake, AnExistingTargetIsRefreshed) {
    useDriveC();
    box.mkdirs('C', "UTIL/BIN");
    box.mkdirs('C', "UTIL/NEW");
    plant({{'C', {"UTIL", "BIN/UTIL", "DOS"}}});

    ::Run r = run({"+util"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"BIN/UTIL", "DOS", "NEW/UTIL", "UTIL"}));
}

TEST_F(MaintainMake, ATargetOnAnotherDriveLeavesThatDrivesDirectoryAlone) {
    useDriveC();
    box.drive('D');
    box.mkdirs('D', "GAMES");
    plant({{'C', {"DOS"}}});
    ASSERT_EQ(run({"d:\\games"}).code, 0);  // D's current directory: GAMES

    ::Run r = run({"+d:\\new"});
    EXPECT_EQ(r.out, "Adding drive D to \"C:\\QDDIRS.DAT\" : 1 directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(isDir(box.host('D', "new")));
    EXPECT_EQ(box.cwd(), box.host('C')) << "the start drive is current";
    EXPECT_EQ(structure().entriesOf('D'), (Entries{"NEW"}));

    // A relative target is made below D's current directory, which is still
    // GAMES, and "++" moves there.
    r = run({"++d:sub"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('D', "GAMES/sub"));
    EXPECT_EQ(structure().entriesOf('D'), (Entries{"NEW", "SUB/GAMES"}));
}

TEST_F(MaintainMake, DoublePlusMovesIntoWhatItMade) {
    useDriveC();
    plant({{'C', {"DOS"}}});
    ::Run r = run({"++new\\sub"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "new/sub"));
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"DOS", "NEW", "SUB/NEW"}));
}

TEST_F(MaintainMake, NothingMadeIsReportedAndNothingAdded) {
    useDriveC();
    box.drive('D', "readonly");
    box.file('C', "X", "a file");
    plant({{'C', {"DOS"}}});
    std::string before = bytes();
    struct Case {
        std::string argument, out;
    } cases[] = {
        {"+\\x\\y", "Unable to create \"C:\\x\\y\".\n"},  // a file in the way
        {"+x", "Unable to create \"C:\\X\".\n"},          // the target is a file
        {"+d:\\new", "Unable to create \"D:\\new\".\n"},  // write-protected
        {"+q:\\new", "Unable to create \"Q:\\new\".\n"},  // no such drive
    };
    for (const Case &c : cases) {
        ::Run r = run({c.argument});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(bytes(), before);
        EXPECT_EQ(box.cwd(), box.host('C'));
    }
    EXPECT_FALSE(exists(box.host('D', "new")));
}

TEST_F(MaintainMake, NothingIsMadeDeeperThanDosCanGo) {
    // Levels of eight characters up to the path limit (seven give a DOS
    // path of 62 characters); one more could never be made current, so it
    // is not made.
    useDriveC("short");
    std::string host = levelNames(FIT_LEVELS), dos = "\\" + host;
    for (char &c : dos)
        if (c == '/') c = '\\';
    box.mkdirs('C', host);
    plant({{'C', {"DOS"}}});
    std::string before = bytes();
    ::Run r = run({"+" + dos + "\\deeper00"});
    EXPECT_EQ(r.out, "Unable to create \"C:" + dos + "\\deeper00\".\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_FALSE(exists(box.host('C', host + "/DEEPER00")));
    EXPECT_EQ(bytes(), before);
}

TEST_F(MaintainMake, APartlyMadePathAddsWhatWasMadeAndFails) {
    useDriveC("short");
    plant({{'C', {"DOS"}}});
    // "bad+name" is no short name: the walk makes NEW, then stops there.
    ::Run r = run({"+\\new\\bad+name\\x"});
    EXPECT_EQ(r.out, "Unable to create \"C:\\new\\bad+name\".\n");
    EXPECT_EQ(r.code, 4);
    EXPECT_TRUE(isDir(box.host('C', "NEW")));
    EXPECT_EQ(structure().entriesOf('C'), (Entries{"DOS", "NEW"}));
    EXPECT_EQ(box.cwd(), box.host('C'));
}

TEST_F(MaintainMake, LongNamesAreMadeAsTypedAndAddedByTheirShortNames) {
    useDriveC();
    plant({{'C', {"DOS"}}});
    ::Run r = run({"++My Projects\\First One"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "My Projects/First One"));
    Entries e = structure().entriesOf('C');
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], "DOS");
    EXPECT_EQ(e[1], "FIRSTO~1/MYPROJ~1");
    EXPECT_EQ(e[2], "MYPROJ~1");
}

}  // namespace
