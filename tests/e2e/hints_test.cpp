// Hints on standard error: what to do about a missing structure file, a
// companion not loaded, and directories a scan left out for their depth.
// Standard output stays exactly what it is without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // The programs under test, reached through PATH as after an install.
    std::string bin = std::string(QDRES_BINARY).substr(0, std::string(QDRES_BINARY).rfind('/'));
    box.extraEnv["PATH"] = bin + ":/usr/bin:/bin";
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
        EXPECT_TRUE(has(r.err, "load the companion with: qdres\n")) << c.shell << r.err;
        EXPECT_TRUE(has(r.err, std::string("\n    ") + c.line + "\n")) << c.shell << r.err;
        EXPECT_TRUE(has(r.err, c.file)) << c.shell << r.err;
    }
}

// A qdres that PATH does not find (or finds another one first) is named in
// full, quoted for the shell where its path needs it, so that the hint's
// commands work as typed.
TEST_F(Hints, NamesQdresInFullWhenPathDoesNotFindIt) {
    box.drive('C');
    std::string bin = box.root + "/it's here";
    mkdir(bin.c_str(), 0755);
    for (const char *program : {QD_BINARY, QDRES_BINARY}) {
        std::string name = std::string(program).substr(std::string(program).rfind('/'));
        writeWhole(bin + name, readWhole(program));
        chmod((bin + name).c_str(), 0755);
    }
    std::string other = box.root + "/other";
    mkdir(other.c_str(), 0755);
    writeWhole(other + "/qdres", "#!/bin/sh\n");
    chmod((other + "/qdres").c_str(), 0755);
    struct Case {
        const char *path, *shell, *command, *line;
    } cases[] = {
        {"/usr/bin:/bin", "/bin/bash", "'ROOT/it'\\''s here/qdres'",
         "eval \"$('ROOT/it'\\''s here/qdres' init bash)\""},
        {"/usr/bin:/bin", "/usr/bin/fish", "'ROOT/it\\'s here/qdres'",
         "'ROOT/it\\'s here/qdres' init fish | source"},
        {"OTHER:BIN:/usr/bin", "/bin/bash", "'ROOT/it'\\''s here/qdres'",
         "eval \"$('ROOT/it'\\''s here/qdres' init bash)\""},
        {"BIN:/usr/bin", "/bin/bash", "qdres", "eval \"$(qdres init bash)\""},
    };
    auto filled = [&](std::string s) {
        for (auto [word, value] : {std::pair<std::string, std::string>{"ROOT", box.root},
                                   {"OTHER", other}, {"BIN", bin}})
            for (size_t at; (at = s.find(word)) != std::string::npos;) s.replace(at, word.size(), value);
        return s;
    };
    for (auto &c : cases) {
        std::map<std::string, std::string> env = box.environment();
        env["PATH"] = filled(c.path);
        env["SHELL"] = c.shell;
        env["QD_HINTS"] = "1";
        ::Run r = runProgram(bin + "/qd", {"w"}, env, box.host('C'), box.root);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(has(r.err, "load the companion with: " + filled(c.command) + "\n")) << c.path << r.err;
        EXPECT_TRUE(has(r.err, "\n    " + filled(c.line) + "\n")) << c.path << r.err;
    }
    // The full command works as the hint shows it.
    std::map<std::string, std::string> env = box.environment();
    ::Run r = runProgram("/bin/bash", {"-c", filled(cases[0].command)}, env, box.host('C'), box.root);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "resident")) << r.out;
}

// Levels of LONGDI~1, one more than fit the path limit (eight make a short
// path of 71 characters, past DOS's 63): the last is left out of the scan,
// and a drive rooted at the one before (parent) reaches it.
std::string longChain(std::string &parent) {
    std::string chain;
    for (int i = 1; i <= FIT_LEVELS + 1; i++) {
        parent = chain;
        chain += (i > 1 ? "/" : "") + std::string("Long directory ") + std::to_string(i);
    }
    return chain;
}
const std::string fitting = "Drive C has " + std::to_string(FIT_LEVELS) + " directories.\n";

TEST_F(Hints, AScanTellsWhatItLeftOutForDepthAndTheWayToReachIt) {
    box.drive('C');
    std::string parent, chain = longChain(parent);
    box.mkdirs('C', chain);
    box.mkdirs('C', parent + "/Also too deep");
    companion();
    ::Run r = hinted({"@c"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\n" + fitting);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.err, "left out 2 directories")) << r.err;
    EXPECT_TRUE(has(r.err, "\n    " + box.host('C', parent + "/Also too deep") + "\n")) << r.err;
    std::string advice = "add D=" + box.host('C', parent) + " to QD_DRIVES and run qd @cd";
    ASSERT_TRUE(has(r.err, advice)) << r.err;

    // The advice, followed.
    box.drives += ";D=" + box.host('C', parent);
    r = hinted({"@cd"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\n" + fitting + "Drive D has 2 directories.\n");
    EXPECT_FALSE(has(r.err, "left out")) << r.err;
    ASSERT_EQ(box.qd({"d:long"}).code, 0);
    EXPECT_EQ(box.cwd(), box.host('C', chain));

    // A run that scans nothing says nothing of depth, even when it fails
    // to enter a deep directory.
    std::string tooDeep;
    for (int i = 0; i <= FIT_LEVELS; i++) tooDeep += "\\LONGDI~1";
    r = hinted({tooDeep});
    EXPECT_FALSE(has(r.err, "left out")) << r.err;
}

// Without QD_DRIVES, drive C is the home directory: a table naming the new
// drive alone would drop C, so the advice names both, and following it
// keeps C in the database.
TEST_F(Hints, WithoutADriveTableTheDepthAdviceKeepsDriveC) {
    box.drive('C');
    std::string parent, chain = longChain(parent);
    box.mkdirs('C', chain);
    box.extraEnv["HOME"] = box.host('C');
    box.extraEnv["QD_DRIVES"] = "";
    companion();
    ::Run r = hinted({"@c"});
    std::string table = "C=" + box.host('C') + ";D=" + box.host('C', parent);
    ASSERT_TRUE(has(r.err, "set QD_DRIVES to \"" + table + "\" and run qd @cd")) << r.err;

    box.extraEnv["QD_DRIVES"] = table;
    r = hinted({"@cd"});
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\n" + fitting + "Drive D has 1 directories.\n");
    EXPECT_EQ(r.code, 0);
}

// Without QD_DRIVES the advice goes to the settings file: a drives line
// to add, or the line there to change, and following it works.
TEST_F(Hints, WithoutQdDrivesTheDepthAdviceNamesTheSettingsFile) {
    box.drive('C');
    std::string parent, chain = longChain(parent);
    box.mkdirs('C', chain);
    box.unsetEnv = {"QD_DRIVES"};
    box.extraEnv["HOME"] = box.host('C');
    companion();
    std::string table = "C=" + box.host('C') + ";D=" + box.host('C', parent);
    ::Run r = hinted({"@c"});
    ASSERT_TRUE(has(r.err, "add \"drives = " + table + "\" to ~/.config/qd/config and run qd @cd")) << r.err;

    std::string config = box.host('C', ".config/qd/config");
    std::filesystem::create_directories(box.host('C', ".config/qd"));
    writeWhole(config, "# drives\ndrives = C=~\n");
    r = hinted({"@c"});
    ASSERT_TRUE(has(r.err, "make line 2 of ~/.config/qd/config \"drives = C=~;D=" + box.host('C', parent) +
                               "\" and run qd @cd"))
        << r.err;
    writeWhole(config, "drives = C=~;D=" + box.host('C', parent) + "\n");
    r = hinted({"@cd"});
    // The levels that fit, and .config and .config/qd.
    EXPECT_EQ(r.out, "Creating \"c:/qddirs.dat\".\nDrive C has " + std::to_string(FIT_LEVELS + 2) +
                         " directories.\nDrive D has 1 directories.\n");
    EXPECT_FALSE(has(r.err, "left out")) << r.err;
}

// Most of what a scan leaves out for depth lies in trees that tools make
// (.venv, node_modules): the hint names those folders with the prune line
// that leaves such trees out, where the user keeps settings, and names a
// deeper drive only for the rest.  Following it, the next scan leaves out
// only the rest.
TEST_F(Hints, DepthLeftOutInToolTreesAdvisesPruning) {
    box.drive('C');
    std::string parent, chain = longChain(parent);
    box.mkdirs('C', chain);
    // Deeper than the path limit, whatever the folder above.
    std::string deep;
    for (int i = 1; i <= FIT_LEVELS; i++) deep += "Long directory " + std::to_string(i) + "/";
    deep += "Too deep";
    box.mkdirs('C', "proj/.venv/a/" + deep);
    box.mkdirs('C', "proj/.venv/b/" + deep);
    box.mkdirs('C', "web/node_modules/" + deep);
    companion();
    std::string config = box.root + "/.config/qd/config";
    struct Case {
        std::string settings;  // the settings file, "" for none
        bool variable;         // QD_PRUNE is set
        std::string advice;
    } cases[] = {
        {"", false, "add \"prune = .venv:node_modules\" to ~/.config/qd/config and run qd @c"},
        {"# mine\nprune = target\n", false,
         "make line 2 of ~/.config/qd/config \"prune = target:.venv:node_modules\" and run qd @c"},
        {"", true, "set QD_PRUNE to 'build:.venv:node_modules' and run qd @c"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(box.root + "/.config");
        if (!c.settings.empty()) {
            std::filesystem::create_directories(box.root + "/.config/qd");
            writeWhole(config, c.settings);
        }
        if (c.variable) box.extraEnv["QD_PRUNE"] = "build";
        else box.unsetEnv = {"QD_PRUNE"};
        ::Run r = hinted({"@c"});
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(has(r.err, "the scan left out 4 directories (and all below)")) << r.err;
        EXPECT_TRUE(has(r.err, "qd: hint: 3 of them lie in folders that tools fill:\n"
                               "    " + box.host('C', "proj/.venv") + " (2)\n"
                               "    " + box.host('C', "web/node_modules") + " (1)\n"))
            << r.err;
        EXPECT_TRUE(has(r.err, "to leave such trees out, " + c.advice)) << r.err;
        EXPECT_TRUE(has(r.err, "qd: hint: 1 of them lies elsewhere, such as\n    " +
                                   box.host('C', chain) + "\n"))
            << r.err;
        box.extraEnv.erase("QD_PRUNE");
    }
    // The first advice, followed.
    std::filesystem::create_directories(box.root + "/.config/qd");
    writeWhole(config, "prune = .venv:node_modules\n");
    ::Run r = hinted({"@c"});
    EXPECT_TRUE(has(r.err, "left out 1 directory (and all below) whose DOS path would pass " +
                           std::to_string(PATH_LIMIT) + " characters, such as\n    " + box.host('C', chain) + "\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "tools fill")) << r.err;
}

// A match of the database that is gone from the disk: the database is
// out of date, and the hint gives the commands that mend it.  A search
// whose only match is the directory the run began in says so.
TEST_F(Hints, ASearchSaysWhyItFoundNothingUseful) {
    box.drive('C');
    box.mkdirs('C', "music/Old Records");
    box.mkdirs('C', "bill");
    companion();
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    rmdir(box.host('C', "music/Old Records").c_str());
    ::Run r = hinted({"mu", "old"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, "qd: hint: the database is out of date: c:/music/oldrec~1 is no longer on the "
                     "disk; qd +c:/ rescans drive C, qd @ every drive\n");
    // The command it gives, followed.
    ASSERT_EQ(box.qd({"+c:/"}).code, 0);
    r = hinted({"mu", "old"});
    EXPECT_EQ(r.out, "No match found.\n");
    EXPECT_EQ(r.err, "");

    box.workdir = box.host('C', "bill");
    r = hinted({"bill"});
    EXPECT_EQ(r.out, "No match found.\n");
    EXPECT_EQ(r.err, "qd: hint: the only match, c:/bill, is the directory you are in\n");
    // Not for a typed path that is missing, nor for a trailing path below a
    // match, nor where another match exists.
    for (std::vector<std::string> args : {std::vector<std::string>{"nowhere/x"}, {"bi", "/none"}, {"zz"}}) {
        r = hinted(args);
        EXPECT_EQ(r.code, 3) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

// What qd writes to standard error when that is a terminal (standard
// output goes to a file): the pseudo-terminal's bytes until it closes.
std::string terminalErr(const Sandbox &box, const std::vector<std::string> &args) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "<no pty>";
    int s = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (s < 0) return "<no pty>";
    pid_t pid = fork();
    if (pid == 0) {
        int o = open((box.root + "/.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(s, 2);
        if (chdir(box.host('C').c_str()) != 0) _exit(126);
        std::vector<std::string> env;
        for (auto &kv : box.environment()) env.push_back(kv.first + "=" + kv.second);
        std::vector<char *> envp, argv = {const_cast<char *>(QD_BINARY)};
        for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        envp.push_back(nullptr);
        argv.push_back(nullptr);
        execve(QD_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    close(s);
    // Reads end (EIO) once the child's copy of the terminal closes too.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// Hints go to a terminal only, unless QD_HINTS=1 asks for them: a script
// that collects standard error gets none.  Those about a scan reach it
// too, so that a timer or cron job hears what its scan left out; QD_HINTS=0
// silences them as well.
TEST_F(Hints, OnlyForATerminalUnlessAskedFor) {
    box.drive('C');
    ::Run r = box.qd({"w"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(terminalErr(box, {"w"}), "qdres init bash")) << terminalErr(box, {"w"});
    box.extraEnv["QD_HINTS"] = "0";
    EXPECT_EQ(terminalErr(box, {"w"}), "");

    std::string parent;
    box.mkdirs('C', longChain(parent));
    companion();
    EXPECT_EQ(box.qd({"@c"}).err, "");
    box.extraEnv.erase("QD_HINTS");
    r = box.qd({"@c"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.err, "qd: hint: the scan left out 1 directory")) << r.err;
}

}  // namespace
