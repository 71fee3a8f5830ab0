// Typed targets end to end: every form of the resolution table on a drive
// without long names, and a long-name drive.
#include "front_fixture.h"

namespace front {
namespace {

using Targets = FrontBox;

TEST_F(Targets, EveryFormOnAShortDrive) {
    box.drive('C', "short");
    box.drive('D', "short");
    const std::string start = "A/B/C/D";
    for (const char *d : {"A/B/C/D/GAMES", "A/B/C/D/WGAMES", "A/B/C/D/WGX", "A/B/C/D/SUB/WGAMES",
                          "A/B/C/D/W/G", "A/DOS", "A/MUSIC"})
        box.mkdirs('C', d);
    box.file('C', "A/B/C/D/MUSIC");  // a file of the name: still searched for
    box.mkdirs('D', "P/Q/R");
    box.mkdirs('D', "P/X");
    plant(0);
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    ASSERT_EQ(box.qd({"d:\\p\\q\\r"}).code, 0);  // D's current directory for the rows below

    struct Case {
        const char *typed;
        const char *out;    // "" for a move
        char drive;         // where the move ends
        const char *where;
    } cases[] = {
        {"", "", 'C', "A/B/C/D"},
        {"d:", "", 'D', "P/Q/R"},
        {"d:...\\x", "", 'D', "P/X"},  // from D's current directory, which it changes
        {"d:\\", "", 'D', ""},
        {"\\", "", 'C', ""},
        {"/", "", 'C', ""},
        {"games", "", 'C', "A/B/C/D/GAMES"},
        {"GAMES/", "", 'C', "A/B/C/D/GAMES"},
        {"music", "", 'C', "A/MUSIC"},  // found in the structure file
        {"music/", "", 'C', "A/MUSIC"},
        {"w/g", "", 'C', "A/B/C/D/W/G"},
        {"x/y", "\"c:x/y\" is an invalid path.\n", 'C', "A/B/C/D"},
        {".", "", 'C', "A/B/C/D"},
        {"..", "", 'C', "A/B/C"},
        {"...", "", 'C', "A/B"},
        {"....", "", 'C', "A"},
        {"..../dos", "", 'C', "A/DOS"},
        {"wg*", "", 'C', "A/B/C/D/WGAMES"},
        {"sub\\wg*", "", 'C', "A/B/C/D/SUB/WGAMES"},
        {"zz*", "\"c:zz*\" is an invalid path.\n", 'C', "A/B/C/D"},
    };
    for (const Case &c : cases) {
        ::Run r = qdIn('C', start, {c.typed});
        EXPECT_EQ(r.out, c.out) << "typed: " << c.typed;
        EXPECT_EQ(r.code, *c.out ? 3 : 0) << "typed: " << c.typed;
        EXPECT_EQ(box.cwd(), box.host(c.drive, c.where)) << "typed: " << c.typed;
    }
    // What a move records is the directory reached, in its full form.
    ASSERT_EQ(qdIn('C', start, {"...."}).code, 0);
    EXPECT_EQ(history()[0], "C:\\A\\B\\C\\D");
    ASSERT_EQ(qdIn('C', "A", {";"}).code, 0);
    EXPECT_EQ(history()[0], "C:\\A");
    EXPECT_EQ(box.cwd(), box.host('C', start));
}

TEST_F(Targets, ALongNameDriveResolvesToTheFullShortPath) {
    box.drive('C');
    box.mkdirs('C', "TOOLS/Games");
    box.mkdirs('C', "TOOLS/Program Files/Tools");
    box.file('C', "TOOLS/readme.txt");
    plant(0);
    ::Run r = qdIn('C', "TOOLS", {"games"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "TOOLS/Games"));
    EXPECT_EQ(history(), (List{"C:\\TOOLS"}));

    r = qdIn('C', "TOOLS", {"program files/tools/"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "TOOLS/Program Files/Tools"));
    r = qdIn('C', "TOOLS/Program Files/Tools", {"..."});
    EXPECT_EQ(box.cwd(), box.host('C', "TOOLS"));
    List h = history();
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h[0].substr(0, 11), "C:\\TOOLS\\PR");  // its short form
    EXPECT_EQ(h[0].find(' '), std::string::npos);

    // A file has a full path with a '\': tried directly, and the move fails
    // with the long form shown.
    r = qdIn('C', "TOOLS", {"readme.txt"});
    EXPECT_EQ(r.out, "\"c:/TOOLS/readme.txt\" is an invalid path.\n");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(box.cwd(), box.host('C', "TOOLS"));
}

// Long names are found by their first letters: their aliases keep six of
// them (DOCUME~1, MYMUSI~1), so initials longer than two reach them.
TEST_F(Targets, LongNamesAreFoundByTheirFirstLetters) {
    box.drive('C');
    for (const char *d : {"Work", "Documents/Letters", "Document Scans", "My Music/Old Records"})
        box.mkdirs('C', d);
    plant(0);
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    struct Case {
        std::vector<std::string> typed;
        const char *where;
    } cases[] = {
        {{"docu"}, "Document Scans"},  // first in byte order: DOCUME~1
        {{"2,docu"}, "Documents"},
        {{"docu", "let"}, "Documents/Letters"},
        {{"mymu", "old"}, "My Music/Old Records"},
    };
    for (const Case &c : cases) {
        ::Run r = qdIn('C', "Work", c.typed);
        EXPECT_EQ(r.code, 0) << c.typed[0] << ": " << r.out;
        EXPECT_EQ(box.cwd(), box.host('C', c.where)) << c.typed[0];
    }
}

}  // namespace
}  // namespace front
