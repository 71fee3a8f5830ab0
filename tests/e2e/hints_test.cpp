// Hints on standard error: what to do about a missing structure file, a
// companion not loaded, and directories a scan left out for their depth.
// Standard output stays exactly what it is without them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion_block.h"
#include "harness.h"

namespace {

class Hints : public ::testing::Test {
protected:
    Sandbox box;

    void companion() { plantCompanion(box, 0); }

    // Runs qd with hints asked for, and again with them switched off:
    // standard output and the exit code must not differ.
    ::Run hinted(const std::vector<std::string> &args) {
        box.extraEnv["QD_HINTS"] = "0";
        ::Run quiet = box.qd(args);
        box.extraEnv["QD_HINTS"] = "1";
        ::Run r = box.qd(args);
        box.extraEnv.erase("QD_HINTS");
        EXPECT_EQ(quiet.err, "");
        EXPECT_EQ(r.out, quiet.out);
        EXPECT_EQ(r.code, quiet.code);
        return r;
    }
};

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Hints, AMissingStructureFileSaysHowToCreateIt) {
    box.drive('C');
    box.drive('D');
    box.drive('A', "nodisk");
    box.mkdirs('C', "work");
    companion();
    struct Case {
        std::vector<std::string> args;
        const char *out;
        const char *command;
    } cases[] = {
        {{"w"}, "Unable to open \"c:/qddirs.dat\".\n", "qd @cd\n"},  // the drives a scan can read
        {{"#x", "w"}, "Unable to open \"c:/qddirs.x\".\n", "qd '#x' @cd\n"},
    };
    for (auto &c : cases) {
        ::Run r = hinted(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.code, 2);
        EXPECT_TRUE(has(r.err, "does not exist yet")) << r.err;
        EXPECT_TRUE(has(r.err, c.command)) << r.err;
    }
    // Following the hint works.
    ASSERT_EQ(box.qd({"@cd"}).code, 0);
    EXPECT_EQ(box.qd({"w"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', "work"));
}

// A file that cannot be created is not helped by '@': no hint to run it.
TEST_F(Hints, NoCreateHintWhenTheFileCannotBeMade) {
    box.drive('C', "readonly");
    companion();
    ::Run r = hinted({"@c"});
    EXPECT_EQ(r.code, 2);
    EXPECT_FALSE(has(r.err, "does not exist")) << r.err;

}

TEST_F(Hints, WithoutTheCompanionTheInitLineOfTheUsersShell) {
    box.drive('C');
    struct Case {
        const char *shell, *line, *file;
    } cases[] = {
        {"/bin/bash", "eval \"$(qdres init bash)\"", "~/.bashrc"},
        {"/usr/bin/zsh", "eval \"$(qdres init zsh)\"", "~/.zshrc"},
        {"/usr/bin/fish", "qdres init fish | source", "~/.config/fish/config.fish"},
        {"", "eval \"$(qdres init bash)\"", "~/.bashrc"},
    };
    for (auto &c : cases) {
        box.extraEnv["SHELL"] = c.shell;
        ::Run r = hinted({"w"});
        EXPECT_EQ(r.out, "You must run \"QDRes\" first.\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, std::string("\n    ") + c.line + "\n")) << c.shell << r.err;
        EXPECT_TRUE(has(r.err, c.file)) << c.shell << r.err;
    }
}

// Eight levels of LONGDI~1 make a short path of 71 characters: the eighth
// is left out of the scan, and a drive rooted at the seventh reaches it.
TEST_F(Hints, AScanTellsWhatItLeftOutForDepthAndTheWayToReachIt) {
    box.drive('C');
    std::string chain, parent;
    for (int i = 1; i <= 8; i++) {
        parent = chain;
        chain += (i > 1 ? "/" : "") + std::string("Long directory ") + std::to_string(i);
    }
    box.mkdirs('C', chain);
    box.mkdirs('C', "Long directory 1/Long directory 2/Long directory 3/Long directory 4/"
                    "Long directory 5/Long directory 6/Long directory 7/Also too deep");
    companion();
    ::Run r = hinted({"@c"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive C has 7 directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.err, "left out 2 directories")) << r.err;
    EXPECT_TRUE(has(r.err, "\n    " + box.host('C', parent + "/Also too deep") + "\n")) << r.err;
    std::string advice = "add D=" + box.host('C', parent) + " to QD_DRIVES and run qd @cd";
    ASSERT_TRUE(has(r.err, advice)) << r.err;

    // The advice, followed.
    box.drives += ";D=" + box.host('C', parent);
    r = hinted({"@cd"});
    EXPECT_EQ(r.out,
              "Creating \"c:/qddirs.dat\".\nDrive C has 7 directories.\nDrive D has 2 directories.\n");
    EXPECT_FALSE(has(r.err, "left out")) << r.err;
    ASSERT_EQ(box.qd({"d:long"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', chain));

    // A run that scans nothing says nothing of depth, even when it fails
    // to enter a deep directory.
    r = hinted({"\\LONGDI~1\\LONGDI~1\\LONGDI~1\\LONGDI~1\\LONGDI~1\\LONGDI~1\\LONGDI~1\\LONGDI~1"});
    EXPECT_FALSE(has(r.err, "left out")) << r.err;
}

// Hints go to a terminal only, unless QD_HINTS=1 asks for them: a script
// or a cron job that collects standard error gets none.
TEST_F(Hints, OnlyForATerminalUnlessAskedFor) {
    box.drive('C');
    ::Run r = box.qd({"w"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
}

}  // namespace
