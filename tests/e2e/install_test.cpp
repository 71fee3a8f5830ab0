// scripts/install on the clone: the programs and man pages under the prefix
// given, the printed start-up lines working in a new shell as printed, its
// options, and the README's uninstall as printed.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The lines that scripts/install prints for the start-up file: those
// indented by four blanks.
std::string startUpLines(const std::string &out) {
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 4, "    ") == 0) lines += line.substr(4) + "\n";
    return lines;
}

// The commands of a README section's first indented block.
std::string readmeBlock(const std::string &heading) {
    std::string readme = readWhole(std::string(QD_SOURCE_DIR) + "/README.md");
    size_t at = readme.find("\n## " + heading + "\n");
    if (at == std::string::npos) return std::string();
    std::istringstream in(readme.substr(at + heading.size() + 5));
    std::string block;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 4, "    ") == 0) block += line.substr(4) + "\n";
        else if (!block.empty()) break;
    }
    return block;
}

// The default prefix, off the PATH: the PATH line and the init line, which
// work in a new shell; then the README's uninstall, as printed, in a shell
// without either line, leaves nothing behind.
TEST(Install, InstallsIntoThePrefixAndPrintsWorkingStartUpLines) {
    Sandbox box;
    std::string prefix = box.root + "/.local";
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", box.root},
        {"SHELL", "/bin/bash"},
        {"BUILD_DIR", box.root + "/build"},
    };
    ::Run r = runProgram("/bin/bash", {std::string(QD_SOURCE_DIR) + "/scripts/install"}, env,
                         box.root, box.root);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<std::string> installed = {"bin/qd", "bin/qdres", "share/man/man1/qd.1",
                                                "share/man/man1/qdres.1"};
    for (const std::string &f : installed) EXPECT_TRUE(exists(prefix + "/" + f)) << f;
    EXPECT_FALSE(exists(box.root + "/.config/qd")) << "the settings are the user's to write";
    EXPECT_NE(r.out.find(prefix + "/bin is not on your PATH"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("~/.bashrc"), std::string::npos) << r.out;
    std::string lines = startUpLines(r.out);
    EXPECT_EQ(lines, "export PATH=" + prefix + "/bin:\"$PATH\"\n" + "eval \"$(" + prefix +
                         "/bin/qdres init bash)\"\n");

    // What a new shell with the lines in its start-up file does: qd moves
    // it, and qdres and man are found by name.
    box.drive('C');
    box.mkdirs('C', "work/games");
    env["QD_DRIVES"] = box.drives;
    env["QD_RUNTIME_DIR"] = box.runtime;
    std::string man = access("/usr/bin/man", X_OK) == 0 ? " && man -w qd" : "";
    r = runProgram("/bin/bash", {"-c", lines + "qd @c >/dev/null && qd w g && pwd && command -v qdres" + man},
                   env, box.host('C'), box.root);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, box.host('C', "work/games") + "\n" + prefix + "/bin/qdres\n" +
                         (man.empty() ? "" : prefix + "/share/man/man1/qd.1\n"));
    EXPECT_FALSE(exists(box.root + "/.config/qd")) << "qdres init leaves the settings alone";

    std::string uninstall = readmeBlock("Uninstall");
    ASSERT_NE(uninstall, "");
    r = runProgram("/bin/bash", {"-ec", uninstall}, env, box.root, box.root);
    EXPECT_EQ(r.code, 0) << uninstall << r.out << r.err;
    for (const std::string &f : installed) EXPECT_FALSE(exists(prefix + "/" + f)) << f;
}

// A prefix whose path the shell would split or unquote: the lines of each
// shell still work when pasted as printed.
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
        std::string lines = startUpLines(r.out);
        r = runProgram(shell, {"-c", lines + "qd @c >/dev/null\nqd w g\npwd\ncommand -v qdres"}, env,
                       box.host('C'), box.root);
        EXPECT_EQ(r.out, box.host('C', "work/games") + "\n" + prefix + "/bin/qdres\n")
            << shell << ": " << lines << "\n" << r.err;
    }
}

// Options: the usage, a refused option (not a folder named after it), and
// "--" before a prefix that begins with '-'.
TEST(Install, TakesItsOptionsAndRefusesOthers) {
    Sandbox box;
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", box.root},
        {"BUILD_DIR", box.root + "/build"},
    };
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"-h"}, 0, "Usage: scripts/install [--] [PREFIX]\n", ""},
        {{"--help"}, 0, "Usage: scripts/install [--] [PREFIX]\n", ""},
        {{"--version"}, 2, "", "scripts/install: unknown option --version"},
        {{"-x", "here"}, 2, "", "scripts/install: unknown option -x"},
        {{"one", "two"}, 2, "", "scripts/install: one PREFIX at most"},
        {{"--", "-odd"}, 0, "qd and qdres are installed in " + box.root + "/-odd/bin.\n", ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {std::string(QD_SOURCE_DIR) + "/scripts/install"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ::Run r = runProgram("/bin/bash", args, env, box.root, box.root);
        EXPECT_EQ(r.code, c.code) << c.args[0] << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args[0] << r.out;
        if (!c.err.empty()) EXPECT_EQ(r.err.compare(0, c.err.size(), c.err), 0) << c.args[0] << r.err;
    }
    EXPECT_TRUE(exists(box.root + "/-odd/bin/qd"));
    for (const char *stray : {"--version", "-x", "here", "one", "two", "--help"})
        EXPECT_FALSE(exists(box.root + "/" + stray)) << stray;
}

}  // namespace
