// What the hosted program guards against on its own: words typed by
// habit, files of its own that are links, pipes or second names, the
// question before a deletion on a terminal, and names that would reach a
// terminal raw.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "companion_block.h"
#include "harness.h"
#include "structure_bytes.h"

namespace {

// Runs qd on a new terminal (standard input, output and error), typing
// input; returns all it printed.  Raw mode: no echo, no line-end changes.
RunResult onTerminal(const Sandbox &box, const std::vector<std::string> &args,
                     const std::string &cwd, const std::string &input) {
    struct termios raw;
    memset(&raw, 0, sizeof raw);
    cfmakeraw(&raw);
    int master;
    pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        alarm(20);  // kept across exec: a run that waits for ever ends
        std::vector<std::string> env;
        for (auto &kv : box.environment()) env.push_back(kv.first + "=" + kv.second);
        std::vector<char *> envp, argv;
        for (auto &s : env) envp.push_back(const_cast<char *>(s.c_str()));
        envp.push_back(nullptr);
        argv.push_back(const_cast<char *>(QD_BINARY));
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execve(QD_BINARY, argv.data(), envp.data());
        _exit(127);
    }
    if (!input.empty() && write(master, input.data(), input.size()) != ssize_t(input.size()))
        throw std::runtime_error("cannot type on the terminal");
    RunResult r;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has ended
        r.out.append(buf, size_t(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class HostedSafety : public ::testing::Test {
protected:
    Sandbox box;
    std::string file;  // the structure file

    void SetUp() override {
        box.drive('C');
        plantCompanion(box, 0, "C:\\QDDIRS.DAT");
        file = box.host('C', "QDDIRS.DAT");
    }
    void plant(const Entries &entries) { writeWhole(file, structureBytes({{'C', entries}})); }

    // Runs qd with QD_CDFILE as it is (the sandbox's own runs remove it
    // first), ended after 10 seconds if it waits for ever (exit 124).
    RunResult guarded(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"10", QD_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram("/usr/bin/timeout", all, box.environment(), box.where(), box.root);
    }
};

TEST_F(HostedSafety, ReservedWordsAnswerAndDeleteNothing) {
    const std::vector<std::string> dirs = {"h", "help", "version", "v", "V"};
    for (const std::string &dir : dirs) {
        box.mkdirs('C', dir);
        box.file('C', dir + "/F.TXT", "x");
    }
    plant({"H", "HELP", "VERSION", "V"});
    std::string before = readWhole(file);
    RunResult usage = box.qd({"?"});
    for (const char *word : {"-h", "--help", "--version", "-v", "-V"}) {
        RunResult r = box.qd({word});
        EXPECT_EQ(r.code, 0) << word;
        bool version = std::string(word) != "-h" && std::string(word) != "--help";
        EXPECT_EQ(r.out, version ? "qd 1.0\n" : usage.out) << word;
        EXPECT_EQ(readWhole(file), before) << word;
        for (const std::string &dir : dirs) EXPECT_TRUE(exists(box.host('C', dir + "/F.TXT"))) << word;
    }
    // Directories really named h and v.
    for (const char *arg : {"-h/", "-./v"}) {
        RunResult r = box.qd({arg});
        EXPECT_EQ(r.code, 0) << arg;
    }
    EXPECT_FALSE(exists(box.host('C', "h")));
    EXPECT_FALSE(exists(box.host('C', "v")));
    EXPECT_TRUE(exists(box.host('C', "help/F.TXT")));
}

// A long option of another program is no removal: the usage goes to
// standard error with exit code 8, before any command of the line runs.
// "--name" of a directory that is there still takes it out of the
// database, and a directory named "--x" goes with "-./--x".
TEST_F(HostedSafety, ALongOptionOfAnotherProgramShowsTheUsage) {
    box.mkdirs('C', "build/out");
    box.mkdirs('C', "--x");
    box.mkdirs('C', "keep");
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    file = box.host('C', "qddirs.dat");  // as '@' names a file it makes
    std::string before = readWhole(file);
    RunResult usage = box.qd({"?"});
    for (std::vector<std::string> args : {std::vector<std::string>{"--nonsense"},
                                          {"--color=auto"}, {"--x"}, {"-keep", "--all"}}) {
        RunResult r = box.qd(args);
        EXPECT_EQ(r.code, 8) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_NE(r.err.find(usage.out), std::string::npos) << r.err;
        EXPECT_EQ(readWhole(file), before) << args[0];
        EXPECT_TRUE(exists(box.host('C', "keep"))) << args[0];
    }
    RunResult r = box.qd({"--build"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(checkStructure(readWhole(file)).entriesOf('C'), (Entries{"--X", "KEEP"}));
    EXPECT_TRUE(exists(box.host('C', "build/out")));
    r = box.qd({"-./--x"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_FALSE(exists(box.host('C', "--x")));
}

// QD_CDFILE, the state and the resident file must be regular files of the
// user's with one name: anything else is refused before the run does
// anything, and left as it was.
TEST_F(HostedSafety, OwnFilesThatAreNotPlainFilesAreRefused) {
    box.mkdirs('C', "GO");
    plant({"GO"});
    ASSERT_EQ(box.qd({"c:\\"}).code, 0);  // state and resident exist now
    std::string victim = box.root + "/victim";
    std::string state = box.runtime + "/state", resident = box.runtime + "/resident";
    struct Case {
        const char *what;
        std::string path;
        int kind;  // 0 link to the victim, 1 hard link to it, 2 FIFO
    } cases[] = {
        {"QD_CDFILE", box.cdfile, 0}, {"QD_CDFILE", box.cdfile, 1}, {"QD_CDFILE", box.cdfile, 2},
        {"state", state, 0},          {"state", state, 1},          {"state", state, 2},
        {"resident", resident, 1},
    };
    std::string residentBytes = box.resident(), stateBytes = readWhole(state);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " kind " + std::to_string(c.kind));
        std::string saved = readWhole(c.path);
        unlink(c.path.c_str());
        writeWhole(victim, "precious");
        int made = c.kind == 0   ? symlink(victim.c_str(), c.path.c_str())
                   : c.kind == 1 ? link(victim.c_str(), c.path.c_str())
                                 : mkfifo(c.path.c_str(), 0600);
        ASSERT_EQ(made, 0);
        RunResult r = guarded({"go"});
        EXPECT_EQ(r.code, 8);
        EXPECT_NE(r.err.find(c.path), std::string::npos) << r.err;
        EXPECT_EQ(readWhole(victim), "precious");
        struct stat st;
        ASSERT_EQ(lstat(c.path.c_str(), &st), 0);
        EXPECT_EQ(c.kind == 0 ? S_ISLNK(st.st_mode) : c.kind == 1 ? S_ISREG(st.st_mode)
                                                                  : S_ISFIFO(st.st_mode),
                  true);
        unlink(c.path.c_str());
        unlink(victim.c_str());
        if (c.path != box.cdfile) writeWhole(c.path, saved);
        chmod(c.path.c_str(), 0600);
    }
    EXPECT_EQ(box.resident(), residentBytes);
    EXPECT_EQ(guarded({"go"}).code, 0);
}

// A run killed while it saved the state leaves state.XXXXXX behind; a later
// run removes one that is old, not one that another run may be writing.
TEST_F(HostedSafety, StaleStateTemporariesAreRemoved) {
    std::string old = box.runtime + "/state.Ab12Cd", fresh = box.runtime + "/state.Xy34Zw";
    writeWhole(old, "*C");
    writeWhole(fresh, "*C");
    struct timeval past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimes(old.c_str(), past), 0);
    plant({});
    EXPECT_EQ(box.qd({}).code, 0);
    EXPECT_FALSE(exists(old));
    EXPECT_TRUE(exists(fresh));
}

// On a terminal '-' asks once before it deletes; only y goes on.
TEST_F(HostedSafety, ADeletionAsksOnATerminal) {
    struct Case {
        const char *answer;
        bool deleted;
    } cases[] = {{"n\n", false}, {"\n", false}, {"yes\n", false}, {"y\n", true}, {"Y\n", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("answer ") + c.answer);
        box.mkdirs('C', "Tree/SUB");
        box.file('C', "Tree/SUB/F.TXT", "x");
        plant({"TREE", "SUB/TREE"});
        std::string before = readWhole(file);
        RunResult r = onTerminal(box, {"-tree"}, box.host('C'), c.answer);
        EXPECT_NE(r.out.find("Remove \"c:/Tree\" and everything in it? [y/N]"), std::string::npos)
            << r.out;
        EXPECT_EQ(exists(box.host('C', "Tree")), !c.deleted);
        EXPECT_EQ(r.code, c.deleted ? 0 : 5);
        if (!c.deleted) EXPECT_EQ(readWhole(file), before);
    }
    // Scripts are not asked.
    box.mkdirs('C', "Tree/SUB");
    plant({"TREE", "SUB/TREE"});
    EXPECT_EQ(box.qd({"-tree"}).code, 0);
    EXPECT_FALSE(exists(box.host('C', "Tree")));
}

// A root's removal drops the drive's whole section: on a terminal it asks
// first, with the deletion's rules, whether the root is typed for '-' or
// for '--' and from wherever it is typed.
TEST_F(HostedSafety, ARootRemovalAsksOnATerminal) {
    struct Case {
        const char *command, *answer;
        bool dropped;
    } cases[] = {{"-/", "n\n", false},   {"-c:\\", "\n", false}, {"--/", "yes\n", false},
                 {"-/", "y\n", true},    {"-c:\\", "Y\n", true}, {"--/", "y\n", true}};
    box.mkdirs('C', "Tree/SUB");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + ", answer " + c.answer);
        plant({"TREE", "SUB/TREE"});
        std::string before = readWhole(file);
        RunResult r = onTerminal(box, {c.command}, box.host('C', "Tree"), c.answer);
        EXPECT_NE(r.out.find("Remove drive C from the database? [y/N]"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.code, c.dropped ? 0 : 5) << r.out;
        if (c.dropped) {
            EXPECT_EQ(checkStructure(readWhole(file)).entriesOf('C'), Entries{});
        } else {
            EXPECT_NE(r.out.find("Unable to remove \"C:\\\"."), std::string::npos) << r.out;
            EXPECT_EQ(readWhole(file), before);
        }
        EXPECT_TRUE(exists(box.host('C', "Tree/SUB")));
    }
    // Without a terminal nothing is asked, as specified for a root.
    plant({"TREE", "SUB/TREE"});
    RunResult r = box.qd({"-/"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("[y/N]"), std::string::npos) << r.out;
    EXPECT_EQ(checkStructure(readWhole(file)).entriesOf('C'), Entries{});
}

// An '@' with drives typed that would drop the sections of other drives
// asks first on a terminal; one that keeps every drive of the file, a
// rescan of them all and a script are not asked.
TEST_F(HostedSafety, AScanThatDropsDrivesAsksOnATerminal) {
    box.drive('D');
    box.drive('U');
    box.mkdirs('U', "bin");
    const std::string question = "Replace the database of C, D with one of U alone? [y/N]";
    struct Case {
        const char *command, *answer;
        bool asked, replaced;
    } cases[] = {
        {"@u", "n\n", true, false},  {"@u", "\n", true, false},  {"@u", "yes\n", true, false},
        {"@u", "y\n", true, true},   {"@U", "Y\n", true, true},  {"@dc", "", false, true},
        {"@cdu", "", false, true},    {"@", "", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + ", answer " + c.answer);
        writeWhole(file, structureBytes({{'C', {"OLD"}}, {'D', {}}}));
        std::string before = readWhole(file);
        RunResult r = onTerminal(box, {c.command}, box.host('C'), c.answer);
        EXPECT_EQ(r.out.find(question) != std::string::npos, c.asked) << r.out;
        EXPECT_EQ(r.code, c.replaced ? 0 : 3) << r.out;
        EXPECT_EQ(r.out.find("Creating") != std::string::npos, c.replaced && c.command[1]) << r.out;
        if (!c.replaced) EXPECT_EQ(readWhole(file), before);
        else EXPECT_NE(readWhole(file), before);
    }
    // Without a terminal nothing is asked, as specified for '@'.
    writeWhole(file, structureBytes({{'C', {"OLD"}}, {'D', {}}}));
    RunResult r = box.qd({"@u"});
    EXPECT_EQ(r.out, "Creating \"c:/QDDIRS.DAT\".\nDrive U has 1 directories.\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(checkStructure(readWhole(file)).entriesOf('U'), Entries{"BIN"});
}

// A name with an escape sequence: raw into a file, escaped on a terminal.
TEST_F(HostedSafety, ControlCharactersReachATerminalEscaped) {
    std::string name = "a\x1b]0;owned\x07z";
    box.mkdirs('C', name);
    plant({});
    RunResult redirected = box.qd({}, box.host('C', name));
    EXPECT_NE(redirected.out.find(name), std::string::npos);
    RunResult shown = onTerminal(box, {}, box.host('C', name), "");
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("a^[]0;owned^Gz"), std::string::npos) << shown.out;
}

}  // namespace
