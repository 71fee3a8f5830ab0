// The dispatcher end to end: usage, the move and its messages, failCode,
// the '#' step and the match number.
#include "front_fixture.h"

namespace front {
namespace {

const char USAGE[] =
    "\n"
    "qd - change drive and directory quickly; qdres holds qd's memory\n"
    "Copyright (c) 2026 the qd developers. Version 1.0.\n"
    "\n"
    "qd           Display the current status.\n"
    "qd #[#]ext   Use file \"qddirs.ext\" for the directory structure\n"
    "              [and make it permanent].\n"
    "qd @dc       Create directory structure for drives D: and C:.\n"
    "qd @         Update directory structure (rescan drives).\n"
    "qd ....      Equivalent to \"qd ..\\..\\..\".\n"
    "qd;[;...|n]  Move to a previous directory (n = 0 is current directory).\n"
    "qd wg*       Move to first subdirectory starting with \"wg\".\n"
    "qd w/g       Move to subdirectory \"w\" subsubdirectory \"g\".\n"
    "qd wg        Move to subdirectory \"wg\". If that fails search\n"
    "              for a directory that starts with \"wg\".\n"
    "qd w g       Search for a directory starting with \"w\" that\n"
    "              has a subdirectory starting with \"g\".\n"
    "qd w g /h    As above, then move to subsubdirectory \"h\".\n"
    "qd n,partial Select the nth match (or n+1 if already in nth).\n"
    "qd +         Add the current directory and its subdirs to the file.\n"
    "qd +[+]path  Create path if necessary, add it to the file [and move to it].\n"
    "qd -[-]path  Remove path from the file [but don't delete it from disk].\n"
    "qd ! path    Move to path, preserving the current directory on the stack.\n"
    "qd !         Move to the last preserved directory.\n"
    "\n"
    "Searches always begin from the root directory.\n";

class Dispatch : public FrontBox {
protected:
    void SetUp() override {
        box.drive('C', "short");
        box.drive('D', "short");
        box.drive('A', "nodisk");
        box.mkdirs('C', "WORK");
        box.mkdirs('C', "GAMES/WG");
        box.mkdirs('D', "DATA");
        plant(0);
    }
};

TEST_F(Dispatch, UsageOnlyForAQuestionMarkFirstOrSecondInTheFirstArgument) {
    for (const char *first : {"?", "/?", "-?", "x?", "??"}) {
        ::Run r = box.qd({first, "games"});
        EXPECT_EQ(r.out, USAGE) << first;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(box.cwd(), box.host('C')) << first;
    }
    // A '?' in a later argument is no request for the usage: after the
    // ignored "-" it is a target, searched for in a file that is missing.
    ::Run r = box.qd({"-", "?"});
    EXPECT_EQ(r.out.find("qd n,partial"), std::string::npos) << r.out;
    EXPECT_EQ(r.code, 2);
    r = box.qd({"games"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(box.cwd(), box.host('C', "GAMES"));
}

TEST_F(Dispatch, TheThreeMoveMessages) {
    struct Case {
        const char *target, *out;
    } cases[] = {
        {"q:\\", "Q: is an invalid drive.\n"},
        {"a:", "A: is unavailable.\n"},
        {"nosuch\\x", "\"c:nosuch/x\" is an invalid path.\n"},
        {"D:\\DATA\\NO\\", "\"d:/data/no\" is an invalid path.\n"},
        {"d:...", "\"d:../..\" is an invalid path.\n"},
        {"wg*", "\"c:wg*\" is an invalid path.\n"},
    };
    for (const Case &c : cases) {
        ::Run r = qdIn('C', "WORK", {c.target});
        EXPECT_EQ(r.out, c.out) << c.target;
        EXPECT_EQ(r.code, 3) << c.target;
        EXPECT_EQ(box.cwd(), box.host('C', "WORK")) << c.target;  // the start drive is current
    }
    ::Run r = qdIn('C', "WORK", {"d:\\data"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('D', "DATA"));
    EXPECT_EQ(history(), (List{"C:\\WORK"}));
}

TEST_F(Dispatch, FailCodesComeOutOnlyWhenTheArgumentsRunOut) {
    box.drive('E', "short,readonly");
    struct Case {
        std::vector<std::string> args;
        const char *out;
        int code;
        std::string where;
    } cases[] = {
        {{"-"}, "", 0, box.host('C')},
        {{"-", "-"}, "", 0, box.host('C')},
        {{"+e:\\new"}, "Unable to create \"E:\\new\".\n", 4, box.host('C')},
        {{"+e:\\new", "games"}, "Unable to create \"E:\\new\".\n", 0, box.host('C', "GAMES")},
        {{"+e:\\new", "#"}, "Unable to create \"E:\\new\".\n", 0, box.host('C')},
        {{"+e:\\new", "+e:\\new"}, "Unable to create \"E:\\new\".\nUnable to create \"E:\\new\".\n", 4,
         box.host('C')},
        {{"++e:\\new"}, "Unable to create \"E:\\new\".\n\"e:/new\" is an invalid path.\n", 3,
         box.host('C')},
        {{"-e:\\nosuch"}, "Unable to remove \"E:\\nosuch\".\n", 5, box.host('C')},
        {{"--e:\\nosuch", "games"}, "Unable to remove \"E:\\nosuch\".\n", 0, box.host('C', "GAMES")},
        {{"-e:\\nosuch", "#"}, "Unable to remove \"E:\\nosuch\".\n", 0, box.host('C')},
        {{"+e:\\new", "-e:\\nosuch"}, "Unable to create \"E:\\new\".\nUnable to remove \"E:\\nosuch\".\n",
         5, box.host('C')},
    };
    for (const Case &c : cases) {
        ::Run r = box.qd(c.args);
        EXPECT_EQ(r.out, c.out) << c.args[0] << " (" << c.args.size() << ")";
        EXPECT_EQ(r.code, c.code) << c.args[0] << " (" << c.args.size() << ")";
        EXPECT_EQ(box.cwd(), c.where) << c.args[0];
    }
}

TEST_F(Dispatch, ARemoveThatFailsGivesExit5UnlessAMoveOrHashFollows) {
    // The structure file exists, but has no section for E.
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    box.drive('E', "short,readonly");
    box.mkdirs('E', "X");
    ::Run last = box.qd({"-e:\\nosuch"});
    EXPECT_EQ(last.code, 5) << last.out;
    EXPECT_NE(last.out.find("Unable to remove \""), std::string::npos) << last.out;
    ::Run moved = box.qd({"-e:\\nosuch", "games"});
    EXPECT_EQ(moved.code, 0) << moved.out;
    EXPECT_EQ(box.cwd(), box.host('C', "GAMES"));
    EXPECT_EQ(box.qd({"-e:\\nosuch", "##"}).code, 0);

    // "++" makes the path and moves into it, recorded as any move.
    plant(0);
    ::Run made = box.qd({"++made\\here"});
    EXPECT_EQ(made.code, 0) << made.out;
    EXPECT_EQ(box.cwd(), box.host('C', "MADE/HERE"));
    EXPECT_EQ(history(), (List{"C:\\"}));
}

TEST_F(Dispatch, HashSelectsTheExtension) {
    // Bytes after the name's NUL show what "##" writes.
    box.plantResident(0, RESIDENT_NAME, std::string("C:\\QDDIRS.XYZ\0TAIL", 18));
    ::Run r = box.qd({"#"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(nameField().substr(0, 18), std::string("C:\\QDDIRS.XYZ\0TAIL", 18));

    // "#abc" for this run only: the search opens C:\QDDIRS.abc.
    ASSERT_EQ(box.qd({"#abc", "@c"}).code, 0);
    EXPECT_TRUE(exists(box.host('C', "QDDIRS.ABC")));
    r = box.qd({"#abc", "wg"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "GAMES/WG"));
    EXPECT_EQ(nameField().substr(0, 18), std::string("C:\\QDDIRS.XYZ\0TAIL", 18));

    // "##" writes the name and its NUL, nothing beyond.
    r = box.qd({"##ab"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(nameField().substr(0, 18), std::string("C:\\QDDIRS.ab\0\0TAIL", 18));
    r = box.qd({"##"});
    EXPECT_EQ(nameField().substr(0, 18), std::string("C:\\QDDIRS.dat\0TAIL", 18));
    r = box.qd({});
    EXPECT_NE(r.out.find("Directory structure file = c:/qddirs.dat\n"), std::string::npos);

    // '@' prints the name in its display form in place, so a "##" after it
    // in the same run stores that form.
    r = box.qd({"@c", "##y"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(nameField().substr(0, 12), std::string("c:/qddirs.y\0", 12));
}

TEST_F(Dispatch, AnArgumentAfterAHashArgumentIsATarget) {
    box.mkdirs('C', "#X");
    ::Run r = box.qd({"#", "#x"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "#X"));
    r = box.qd({"##abc", "##x"});
    // "##x" is a simple name that is no subdirectory: it is searched for in
    // the file that "##abc" has just selected, which does not exist.
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("qddirs.abc"), std::string::npos) << r.out;
    EXPECT_EQ(nameField().substr(0, 14), std::string("C:\\QDDIRS.abc\0", 14));
}

TEST_F(Dispatch, AHashThatCannotBeCarriedOutStopsTheRun) {
    // 75 characters up to and including the '.': room for 4 more.
    std::string base = "C:\\" + std::string(69, 'D') + "\\Q.";
    ASSERT_EQ(base.size(), 75u);
    box.plantResident(0, RESIDENT_NAME, base + "DAT" + '\0');
    ::Run r = box.qd({"##abcd"});  // 79 characters and the NUL fill the field
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(nameField(), base + "abcd" + '\0');
    EXPECT_EQ(history(), List{});  // the area after the field is untouched
    r = box.qd({"##abcde", "games"});
    EXPECT_EQ(r.out, "The structure file name \"" + base + "abcde\" is longer than 79 characters.\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(nameField().substr(0, 80).find(base + "abcd" + '\0'), 0u);  // unchanged
    EXPECT_EQ(box.cwd(), box.host('C'));                                   // no move

    box.plantResident(0, RESIDENT_NAME, std::string("C:\\QDDIRS\0", 10));
    r = box.qd({"#", "games"});
    EXPECT_EQ(r.out, "The structure file name \"C:\\QDDIRS\" has no extension to replace.\n");
    EXPECT_EQ(r.code, 2);
    r = box.qd({"##x"});
    EXPECT_EQ(r.out, "The structure file name \"C:\\QDDIRS\" has no extension to replace.\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(nameField().substr(0, 10), std::string("C:\\QDDIRS\0", 10));  // nothing written
}

TEST_F(Dispatch, NumbersAndCommas) {
    box.mkdirs('C', "7");
    box.mkdirs('C', "BIN");
    box.mkdirs('C', "WORK/BIN");
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    // A number alone names a directory.
    ::Run r = box.qd({"7"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "7"));
    // n,partial selects; 0 or nothing before the comma lists, no move.
    r = box.qd({"2,bin"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "WORK/BIN"));
    for (const char *list : {",bin", "0,bin", " 0,bin"}) {
        r = box.qd({list});
        EXPECT_EQ(r.out, " 1 = c:/bin\n 2 = c:/work/bin\n") << list;
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(box.cwd(), box.host('C')) << list;
    }
    r = box.qd({"3,bin"});
    EXPECT_EQ(r.out, "No match found.\n");
    EXPECT_EQ(r.code, 3);
    r = box.qd({"65538,bin"});  // low 16 bits: 2
    EXPECT_EQ(box.cwd(), box.host('C', "WORK/BIN"));
    r = box.qd({"x:bin"});
    EXPECT_EQ(r.out, "X: has not been scanned.\n");
    EXPECT_EQ(r.code, 3);
    // After '!' a negative number lists, makes no move and pushes nothing.
    r = box.qd({"!", "-1,bin"});
    EXPECT_EQ(r.out, " 2 = c:/bin\n 3 = c:/work/bin\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C'));
    EXPECT_EQ(stack(), List{});
}

TEST_F(Dispatch, TrailingPath) {
    box.mkdirs('C', "W/G/H");
    box.mkdirs('C', "W/G/HX");
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    ::Run r = box.qd({"w", "g", "/h"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "W/G/H"));
    r = box.qd({"w", "g", "\\h*"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(box.cwd(), box.host('C', "W/G/H"));
    r = box.qd({"w", "g", "/nosuch"});
    EXPECT_EQ(r.out, "\"c:/w/g/nosuch\" is an invalid path.\n");
    EXPECT_EQ(r.code, 3);
    // The trailing path takes the only term: nothing is searched for.
    r = box.qd({"1,/h"});
    EXPECT_EQ(r.out, "No match found.\n");
    EXPECT_EQ(r.code, 3);
    r = box.qd({",/h"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(box.cwd(), box.host('C'));
}

TEST_F(Dispatch, TooManyDotsFailAsAnInvalidPath) {
    ::Run r = qdIn('C', "GAMES/WG", {std::string(200, '.')});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out.substr(0, 8), "\"c:../..");
    EXPECT_EQ(r.out.substr(r.out.size() - 22), "\" is an invalid path.\n");
    EXPECT_EQ(box.cwd(), box.host('C', "GAMES/WG"));
}

}  // namespace
}  // namespace front
