// scripts/install on the clone: the programs and man pages under the prefix
// given, and the printed start-up line working in a new shell as printed.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

TEST(Install, InstallsIntoThePrefixAndPrintsAWorkingStartUpLine) {
    Sandbox box;
    std::string prefix = box.root + "/prefix";
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", box.root},
        {"SHELL", "/bin/bash"},
        {"BUILD_DIR", box.root + "/build"},
    };
    ::Run r = runProgram("/bin/bash", {std::string(QD_SOURCE_DIR) + "/scripts/install", prefix}, env,
                         box.root, box.root);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    for (const char *f : {"bin/qd", "bin/qdres", "share/man/man1/qd.1", "share/man/man1/qdres.1"})
        EXPECT_TRUE(exists(prefix + "/" + f)) << f;
    // The prefix is not on the PATH, so the line names qdres in full.
    std::string line = "eval \"$(" + prefix + "/bin/qdres init bash)\"";
    ASSERT_NE(r.out.find("\n    " + line + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("~/.bashrc"), std::string::npos) << r.out;

    // What a new shell with the line in its start-up file does.
    box.drive('C');
    box.mkdirs('C', "work/games");
    env["QD_DRIVES"] = box.drives;
    env["QD_RUNTIME_DIR"] = box.runtime;
    r = runProgram("/bin/bash", {"-c", line + "\nqd @c >/dev/null && qd w g && pwd"}, env,
                   box.host('C'), box.root);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, box.host('C', "work/games") + "\n");
}

// A prefix whose path the shell would split or unquote: the line of each
// shell still works when pasted as printed.
TEST(Install, QuotesAPrefixThatTheShellWouldSplit) {
    Sandbox box;
    std::string prefix = box.root + "/my prefix's";
    box.drive('C');
    box.mkdirs('C', "work/games");
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", box.root},
        {"BUILD_DIR", box.root + "/build"},  // built once, reused by the later runs
        {"QD_DRIVES", box.drives},
        {"QD_RUNTIME_DIR", box.runtime},
    };
    for (std::string shell : {"/usr/bin/bash", "/usr/bin/zsh", "/usr/bin/fish"}) {
        if (access(shell.c_str(), X_OK) != 0) continue;
        env["SHELL"] = shell;
        ::Run r = runProgram("/bin/bash", {std::string(QD_SOURCE_DIR) + "/scripts/install", prefix}, env,
                             box.root, box.root);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        size_t at = r.out.find("\n    ");
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string line = r.out.substr(at + 5, r.out.find('\n', at + 1) - at - 5);
        r = runProgram(shell, {"-c", line + "\nqd @c >/dev/null\nqd w g\npwd"}, env, box.host('C'),
                       box.root);
        EXPECT_EQ(r.out, box.host('C', "work/games") + "\n") << shell << ": " << line << "\n" << r.err;
    }
}

}  // namespace
