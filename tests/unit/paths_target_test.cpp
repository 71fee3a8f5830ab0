// parseTarget and tryDirect over the hosted backend.
#include <string>
#include <vector>

#include "paths/target.h"
#include "paths_fixture.h"

namespace {

class Targets : public HostedPaths {
protected:
    // Runs tryDirect on a copy of typed (or on targetPath itself) and
    // returns its result; the parsed form is what parseTarget leaves.
    static std::string parsed(const char *typed) {
        char text[TARGET_PATH_SIZE];
        strcpy(text, typed);
        parseTarget(text);
        return targetPath;
    }
    static int direct(const char *typed, bool inPlace = false) {
        static char text[TARGET_PATH_SIZE];
        char *buffer = inPlace ? targetPath : text;
        strcpy(buffer, typed);
        return tryDirect(buffer);
    }
};

TEST_F(Targets, ExamplesOnAShortDrive) {
    box.drive('C', "short");
    box.drive('D', "short");
    box.mkdirs('C', "GAMES");
    box.mkdirs('C', "WGAMES");
    box.mkdirs('C', "A/WGAMES");
    box.mkdirs('C', "A/WGX");
    box.file('C', "WGFILE");
    box.file('C', "NOTDIR");
    start();
    struct Case {
        const char *typed, *parsed;
        int direct;
        const char *after;  // targetPath after tryDirect
    } cases[] = {
        {"", "C:.", 1, "C:."},
        {"d:", "D:.", 1, "D:."},
        {"d:\\", "D:\\", 1, "D:\\"},
        {"\\", "C:\\", 1, "C:\\"},
        {"/", "C:\\", 1, "C:\\"},
        {"games", "C:games", 1, "C:games"},
        {"Games", "C:Games", 1, "C:Games"},
        {"music", "C:music", 0, "C:music"},
        {"notdir", "C:notdir", 0, "C:notdir"},  // a file is searched for too
        {"games/", "C:games", 1, "C:games"},
        {"music/", "C:music", 0, "C:music"},
        {"games\\\\", "C:games\\", 1, "C:games\\"},  // one separator only
        {"w/g", "C:w\\g", 1, "C:w\\g"},
        {".", "C:.", 1, "C:."},
        {"..", "C:..", 1, "C:.."},
        {"...", "C:..\\..", 1, "C:..\\.."},
        {"....", "C:..\\..\\..", 1, "C:..\\..\\.."},
        {"..../dos", "C:..\\..\\..\\dos", 1, "C:..\\..\\..\\dos"},
        {"d:...\\x", "D:..\\..\\x", 1, "D:..\\..\\x"},
        {"D:Mixed/Case", "D:Mixed\\Case", 1, "D:Mixed\\Case"},
        {".x", "C:.x", 1, "C:.x"},
        {"a\\...", "C:a\\...", 1, "C:a\\..."},  // dots inside are kept
        {"wg*", "C:wg*", 1, "C:WGAMES"},
        {"a\\wg*", "C:a\\wg*", 1, "C:a\\WGAMES"},
        {"zz*", "C:zz*", 1, "C:zz*"},            // nothing matches
        {"notd*", "C:notd*", 1, "C:notd*"},      // only a file matches
        {"wg*/", "C:wg*", 1, "C:wg*"},           // no star case: found, but not completed
        {"d:wg*", "D:wg*", 1, "D:wg*"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(parsed(c.typed), c.parsed) << "typed: " << c.typed;
        EXPECT_EQ(direct(c.typed), c.direct) << "typed: " << c.typed;
        EXPECT_STREQ(targetPath, c.after) << "typed: " << c.typed;
        EXPECT_EQ(direct(c.typed, true), c.direct) << "in place: " << c.typed;
        EXPECT_STREQ(targetPath, c.after) << "in place: " << c.typed;
        EXPECT_EQ(targetTooLong, 0);
    }
}

TEST_F(Targets, ChangesTheTypedTextOnlyAsStated) {
    box.drive('C', "short");
    start();
    char text[] = "w/g/";
    parseTarget(text);
    EXPECT_STREQ(text, "w\\g");
    char search[] = "Music/";
    EXPECT_EQ(tryDirect(search), 0);
    EXPECT_STREQ(search, "Music");  // what the search then gets
}

TEST_F(Targets, StartDriveIsTheDefault) {
    box.drive('C', "short");
    box.drive('D', "short");
    box.mkdirs('D', "X/GAMES");
    start(box.host('D', "X"));
    EXPECT_EQ(parsed("games"), "D:games");
    EXPECT_EQ(direct("games"), 1);
    EXPECT_EQ(direct("c:games"), 0);
    EXPECT_EQ(parsed("c:games"), "C:games");
}

TEST_F(Targets, LongNameDriveGivesTheFullShortPath) {
    box.drive('C');
    box.mkdirs('C', "TOOLS/GAMES");
    box.mkdirs('C', "TOOLS/Program Files");
    box.file('C', "TOOLS/readme.txt");
    start(box.host('C', "TOOLS"));
    EXPECT_EQ(parsed("games"), "C:\\TOOLS\\GAMES");
    EXPECT_EQ(direct("games"), 1);
    EXPECT_EQ(direct("readme.txt"), 1);  // a file, but its full path has a '\'
    EXPECT_EQ(direct("music"), 0);       // no such name: searched
    EXPECT_STREQ(targetPath, "C:music");
    std::string pf = parsed("program files/");
    EXPECT_EQ(pf.substr(0, 11), "C:\\TOOLS\\PR");
    EXPECT_EQ(pf.find(' '), std::string::npos);
    EXPECT_EQ(parsed(".."), "C:\\");
}

TEST_F(Targets, DotsThatDoNotFitAreCutAndFlagged) {
    box.drive('C', "short");
    start();
    // N dots take 3 N - 4 characters behind "C:": the most that fit
    // targetPath (87 of 260 bytes, which they fill exactly).
    const size_t most = (TARGET_PATH_SIZE + 1) / 3;
    std::string fits(most, '.');
    std::string expanded = "C:..";
    for (size_t i = 2; i < most; i++) expanded += "\\..";
    EXPECT_EQ(parsed(fits.c_str()), expanded);
    EXPECT_EQ(targetTooLong, 0);

    struct Case {
        std::string typed;
        int direct;
    } cases[] = {{std::string(most + 1, '.'), 1}, {std::string(most + 3, '.') + "\\dos", 1},
                 {std::string(4 * TARGET_PATH_SIZE, '.'), 1},
                 {"d:" + std::string(TARGET_PATH_SIZE + 40, 'x'), 0}};  // a simple name: searched for
    for (const Case &c : cases) {
        const std::string &typed = c.typed;
        std::vector<char> room(typed.begin(), typed.end());
        room.push_back('\0');
        char *text = room.data();
        EXPECT_EQ(tryDirect(text), c.direct) << typed.size();
        EXPECT_EQ(targetTooLong, 1) << typed.size();
        EXPECT_EQ(strlen(targetPath), size_t(TARGET_PATH_SIZE - 1));
    }
    // The in-place form reads a copy and never writes past the buffer.
    memset(targetPath, '.', TARGET_PATH_SIZE - 1);
    targetPath[TARGET_PATH_SIZE - 1] = '\0';
    parseTarget(targetPath);
    EXPECT_EQ(targetTooLong, 1);
    EXPECT_EQ(strlen(targetPath), size_t(TARGET_PATH_SIZE - 1));
}

}  // namespace
