// The settings file: every run of qd and qdres reads it, so that a shell,
// a timer and cron agree; a variable that is set wins over its line; a bad
// line stops the run before anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

class Settings : public ::testing::Test {
protected:
    Sandbox box;
    std::string config;  // the file's default place, below HOME

    void SetUp() override {
        box.drive('C');
        std::string dir = box.root + "/.config/qd";
        std::filesystem::create_directories(dir);
        config = dir + "/config";
    }
};

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST_F(Settings, GiveEveryRunItsDrivesPruneAndHints) {
    box.drive('D');
    box.mkdirs('C', "proj/node_modules/pkg/lib");
    box.mkdirs('C', "work");
    box.mkdirs('D', "data");
    writeWhole(config, "# qd's settings\n"
                       "\n"
                       "  drives = C=~/C;D=" + box.host('D') + "  \n"
                       "prune=node_modules:*.egg#info\n"
                       "hints = 1\n");
    // What a timer or cron job has: none of the variables.
    box.unsetEnv = {"QD_DRIVES", "QD_PRUNE", "QD_HINTS", "XDG_CONFIG_HOME"};
    ASSERT_EQ(box.qdres({}).code, 0);
    RunResult r = box.qd({"@cd"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive C has 3 directories.\nDrive D has 1 directories.\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(box.qd({"d:da"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('D', "data"));

    // A variable that is set wins, also when it is empty.
    box.extraEnv["QD_PRUNE"] = "";
    r = box.qd({"@c"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive C has 5 directories.\n");
    box.extraEnv["QD_DRIVES"] = "C=" + box.host('D');
    EXPECT_EQ(box.qd({"@c"}).out, "Creating \"c:/qddirs.dat\".\nDrive C has 1 directories.\n");
    box.extraEnv.erase("QD_DRIVES");

    // hints = 1 shows them where no terminal is; QD_HINTS=0 wins.
    ASSERT_EQ(box.qdres({"-u"}).code, 0);
    r = box.qd({"work"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "qd: hint: load the companion")) << r.err;
    box.extraEnv["QD_HINTS"] = "0";
    EXPECT_EQ(box.qd({"work"}).err, "");

    // XDG_CONFIG_HOME moves the file.
    box.extraEnv.erase("QD_HINTS");
    box.unsetEnv = {"QD_DRIVES", "QD_PRUNE", "QD_HINTS"};
    box.extraEnv["XDG_CONFIG_HOME"] = box.root + "/elsewhere";
    std::filesystem::create_directories(box.root + "/elsewhere/qd");
    writeWhole(box.root + "/elsewhere/qd/config", "drives = C=" + box.host('D') + "\n");
    ASSERT_EQ(box.qdres({}).code, 0);
    EXPECT_EQ(box.qd({"@c"}).out, "Creating \"c:/qddirs.dat\".\nDrive C has 1 directories.\n");
}

// A line that is not a setting is named with its number, and neither qd
// nor qdres writes anything: no structure file, no resident memory, no
// state.  The file's own lines are checked also where a variable is set
// (here QD_DRIVES), as a timer without it would meet them.
TEST_F(Settings, ABadLineIsNamedAndNothingIsWritten) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"prune = x\nnot a setting\n", ":2: expected key = value, found \"not a setting\""},
        {"colour = red\n", ":1: unknown setting \"colour\""},
        {"hints = yes\n", ":1: hints takes 0 (never) or 1 (always), not \"yes\""},
        {"match = wide\n", ":1: match takes deep or consecutive"},
        {"# twice\nprune = a\nprune = b\n", ":3: prune is given twice (first on line 2)"},
        {"drives = C=relative\n", ":1: drives: entry \"C=relative\": the path must be absolute"},
        {"drives = C=/tmp,fast\n", ":1: drives: entry \"C=/tmp,fast\": unknown flag"},
    };
    for (const Case &c : cases) {
        writeWhole(config, c.text);
        for (std::vector<std::string> args : {std::vector<std::string>{"qdres"}, {"qdres", "init", "bash"},
                                              {"qd", "@c"}, {"qd", "/"}}) {
            bool qd = args[0] == "qd";
            args.erase(args.begin());
            RunResult r = qd ? box.qd(args) : box.qdres(args);
            std::string what = c.text + (qd ? " qd " : " qdres ") + (args.empty() ? "" : args[0]);
            EXPECT_EQ(r.code, 8) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_TRUE(has(r.err, config + c.message)) << what << "\n" << r.err;
            EXPECT_FALSE(exists(box.host('C', "qddirs.dat"))) << what;
            EXPECT_FALSE(exists(box.runtime + "/resident")) << what;
            EXPECT_FALSE(exists(box.runtime + "/state")) << what;
            EXPECT_EQ(readWhole(box.cdfile), "") << what;
        }
    }
    // A settings file that is there and cannot be read is no file of
    // settings to pass over.
    unlink(config.c_str());
    mkdir(config.c_str(), 0700);
    RunResult r = box.qd({"@c"});
    EXPECT_EQ(r.code, 8);
    EXPECT_TRUE(has(r.err, "the settings file " + config + " cannot be read")) << r.err;
    EXPECT_FALSE(exists(box.host('C', "qddirs.dat")));
}

}  // namespace
