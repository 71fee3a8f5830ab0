// The shell function of "qdres init SHELL" in real bash, zsh and fish, run
// non-interactively: the shell follows qd's moves, stays put when a move
// fails, keeps qd's exit code, passes arguments as typed and leaves no
// temporary file behind.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string shellPath(const std::string &name) {
    for (const char *dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return std::string();
}

std::string quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool isEmptyDir(const std::string &path, std::string &found) {
    std::string listing = path + "/.listing";
    std::string cmd = "ls -A '" + path + "' > '" + listing + "'";
    if (system(cmd.c_str()) != 0) return false;
    found = readWhole(listing);
    unlink(listing.c_str());
    return found == ".listing\n";
}

// One command typed at the shell, and what the shell shows after it.
struct Step {
    std::string args;      // as typed after "qd "
    std::string fishArgs;  // when fish needs it typed otherwise; "" if not
    int code;
    std::string dir;  // below drive C's root, "" for the root itself
};

class ShellTest : public ::testing::TestWithParam<std::string> {
protected:
    Sandbox box;
    std::string shell, tmpdir;

    void SetUp() override {
        shell = shellPath(GetParam());
        if (shell.empty()) GTEST_SKIP() << GetParam() << " is not installed";
        box.drive('C');
        tmpdir = box.root + "/tmp";
        mkdir(tmpdir.c_str(), 0700);
        box.extraEnv["TMPDIR"] = tmpdir;
    }

    bool fish() const { return GetParam() == "fish"; }

    // The line that loads the shell code, as a user's startup file has it.
    // Non-interactive bash expands aliases only when told to.
    std::string prologue(const std::string &qdres) const {
        if (fish()) return quoted(qdres) + " init fish | source\n";
        std::string line = "eval \"$(" + quoted(qdres) + " init " + GetParam() + ")\"\n";
        return GetParam() == "bash" ? "shopt -s expand_aliases\n" + line : line;
    }

    std::string statusLine() const {
        return fish() ? "; echo \"code=$status\"; pwd\n" : "; echo \"code=$?\"; pwd\n";
    }

    ::Run runScript(const std::string &script) {
        std::string path = box.root + "/script";
        writeWhole(path, script);
        return runProgram(shell, {path}, box.environment(), box.where(), box.root);
    }

    void expectNoTemporaryFile() {
        std::string found;
        EXPECT_TRUE(isEmptyDir(tmpdir, found)) << "left in TMPDIR: " << found;
    }
};

TEST_P(ShellTest, FollowsMovesAndKeepsExitCodes) {
    box.mkdirs('C', "work/games");
    box.mkdirs('C', "My Dir");
    box.mkdirs('C', "wgames");
    box.file('C', "wgx");  // what an unquoted wg* would expand to
    ASSERT_EQ(box.qdres({}).code, 0);
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    unlink(box.cdfile.c_str());

    // Run in this order in one shell; history and stack carry over.
    const std::vector<Step> steps = {
        {"w g", "", 0, "work/games"},
        {"nowhere/x", "", 3, "work/games"},  // a failed move stays
        {"/", "", 0, ""},
        {"'My Dir'", "", 0, "My Dir"},
        {"';'", "", 0, ""},                // back to the directory left last
        {"! work", "", 0, "work"},         // saves the root on the stack
        {"'!'", "", 0, ""},                // and takes it back
        {"!", "", 6, ""},                  // the stack is empty now
        {"';;'", "", 0, "work/games"},     // the second directory of the history
        {"/", "", 0, ""},
        {"wg*", "'wg*'", 0, "wgames"},     // fish cannot leave a wildcard unexpanded
    };
    std::string script = prologue(QDRES_BINARY), expected;
    for (const Step &s : steps) {
        std::string args = fish() && !s.fishArgs.empty() ? s.fishArgs : s.args;
        script += "qd " + args + " >/dev/null" + statusLine();
        expected += "code=" + std::to_string(s.code) + "\n" + box.host('C', s.dir) + "\n";
    }
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    expectNoTemporaryFile();
    EXPECT_FALSE(exists(box.cdfile)) << "qd wrote the caller's QD_CDFILE, not its own";
}

// The startup line loads the companion when nothing is resident, and leaves
// one that is resident, with its own structure file, as it is.
TEST_P(ShellTest, TheStartupLineLoadsTheCompanion) {
    box.mkdirs('C', "work");
    std::string script = prologue(QDRES_BINARY) + "qd work >/dev/null" + statusLine();
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "code=0\n" + box.host('C', "work") + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.residentBytes(0, RESIDENT_NAME, 14), std::string("C:\\QDDIRS.DAT") + '\0');

    ASSERT_EQ(box.qdres({"-u"}).code, 0);
    ASSERT_EQ(box.qdres({"C:\\MINE.DAT"}).code, 0);
    std::string before = box.resident();
    r = runScript(script);
    EXPECT_EQ(r.out, "code=0\n" + box.host('C', "work") + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.residentBytes(0, RESIDENT_NAME, 12), std::string("C:\\MINE.DAT") + '\0');
    expectNoTemporaryFile();
}

// Outside every drive qd's current directory is the saved one of its
// current drive: a failed run must not take the shell there.
TEST_P(ShellTest, StaysPutAfterAFailureOutsideTheDrives) {
    box.mkdirs('C', "work");
    ASSERT_EQ(box.qdres({}).code, 0);
    ASSERT_EQ(box.qd({"work"}).code, 0);  // C's saved directory is WORK
    box.workdir = box.root + "/outside";
    mkdir(box.workdir.c_str(), 0755);
    std::string script = prologue(QDRES_BINARY);
    script += "qd nowhere/x >/dev/null" + statusLine();
    script += "qd '!' >/dev/null" + statusLine();
    script += "qd / >/dev/null" + statusLine();
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "code=3\n" + box.workdir + "\ncode=6\n" + box.workdir + "\ncode=0\n" +
                         box.host('C') + "\n");
    expectNoTemporaryFile();
}

// A stand-in for qd beside a copy of qdres shows the arguments exactly as
// they arrive; both live in a directory whose name needs quoting.
TEST_P(ShellTest, PassesArgumentsAsTyped) {
    std::string bin = box.root + "/bin dir's";
    mkdir(bin.c_str(), 0755);
    writeWhole(bin + "/qdres", readWhole(QDRES_BINARY));
    chmod((bin + "/qdres").c_str(), 0755);
    writeWhole(bin + "/qd",
               "#!/bin/sh\n"
               "printf 'cdfile in %s\\n' \"${QD_CDFILE%/*}\"\n"
               "for a do printf '[%s]\\n' \"$a\"; done\n"
               "[ \"$1\" = fail ] && exit 5\n"
               "exit 0\n");
    chmod((bin + "/qd").c_str(), 0755);
    box.file('C', "wgx");

    std::string script = prologue(bin + "/qdres");
    script += "qd 'a b' \"it's\" '*' ';' '!' '$HOME' 'x\"y' '' 'back\\slash'" + statusLine();
    script += "qd ! path" + statusLine();
    script += "qd fail" + statusLine();
    if (!fish()) script += "qd wg*" + statusLine();
    std::string here = box.host('C') + "\n";
    std::string head = "cdfile in " + tmpdir + "\n";
    std::string expected = head + "[a b]\n[it's]\n[*]\n[;]\n[!]\n[$HOME]\n[x\"y]\n[]\n[back\\slash]\n" +
                           "code=0\n" + here +
                           head + "[!]\n[path]\ncode=0\n" + here +
                           head + "[fail]\ncode=5\n" + here;
    if (!fish()) expected += head + "[wg*]\ncode=0\n" + here;
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    expectNoTemporaryFile();
}

// The bash alias and zsh's noglob switch globbing off for the one command
// only, and leave it off when it was.
TEST_P(ShellTest, LeavesGlobbingAsItWas) {
    if (fish()) GTEST_SKIP() << "fish has no switch for globbing";
    box.mkdirs('C', "wgames");
    box.file('C', "wgx");
    ASSERT_EQ(box.qdres({}).code, 0);
    std::string script = prologue(QDRES_BINARY);
    script += "qd / >/dev/null; echo wg*\n";
    script += std::string(GetParam() == "zsh" ? "setopt noglob" : "set -f") +
              "; qd / >/dev/null; echo wg*\n";
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "wgames wgx\nwg*\n");
    EXPECT_EQ(r.err, "");
}

// Under errexit a failing qd still cleans up before the shell stops, and
// the shell stops with qd's code.
TEST_P(ShellTest, ErrexitStopsWithQdsCodeAndNoLeftovers) {
    if (fish()) GTEST_SKIP() << "fish has no errexit";
    ASSERT_EQ(box.qdres({}).code, 0);
    std::string script = "set -e\n" + prologue(QDRES_BINARY);
    script += "qd nowhere/x >/dev/null || echo \"caught $?\"\n";
    script += "qd nowhere/x >/dev/null\necho not reached\n";
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "caught 3\n");
    EXPECT_EQ(r.code, 3);
    expectNoTemporaryFile();
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellTest, ::testing::Values("bash", "zsh", "fish"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

}  // namespace
