// The shell function of "qdres init SHELL" in real bash, zsh and fish, each
// run as an interactive shell reading a script: the shell follows qd's
// moves and nothing else, keeps qd's exit code, fails when it cannot
// follow, passes arguments as typed and leaves no temporary file behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>

#include "harness.h"

namespace {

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
    std::string args;        // as typed after "qd "
    std::string quotedArgs;  // when bash and fish need a wildcard quoted; "" if not
    int code;
    std::string dir;  // below drive C's root, "" for the root itself
};

// An interactive bash without a terminal says so on standard error; the
// rest of standard error is the shell code's and qd's.
std::string withoutJobControlNotes(const std::string &err) {
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("cannot set terminal process group") != std::string::npos) continue;
        if (line.find("no job control in this shell") != std::string::npos) continue;
        kept += line + "\n";
    }
    return kept;
}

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
        box.extraEnv["TERM"] = "dumb";
    }

    bool fish() const { return GetParam() == "fish"; }
    bool zsh() const { return GetParam() == "zsh"; }

    // The line that loads the shell code, as a user's startup file has it.
    std::string prologue(const std::string &qdres) const {
        if (fish()) return quoted(qdres) + " init fish | source\n";
        return "eval \"$(" + quoted(qdres) + " init " + GetParam() + ")\"\n";
    }

    std::string statusLine() const {
        return fish() ? "; echo \"code=$status\"; pwd\n" : "; echo \"code=$?\"; pwd\n";
    }

    // The script runs in an interactive shell, as typed at a prompt (bash
    // expands aliases only there), without the user's startup files.
    ::Run runScript(const std::string &script) {
        std::string path = box.root + "/script";
        writeWhole(path, script);
        std::vector<std::string> args;
        if (fish()) args = {"--no-config", "-i", path};
        else if (zsh()) args = {"-f", "-i", path};
        else args = {"--norc", "--noprofile", "-i", path};
        ::Run r = runProgram(shell, args, box.environment(), box.where(), box.root);
        r.err = withoutJobControlNotes(r.err);
        return r;
    }

    // Lines of "qd ARGS" each followed by its code and the shell's
    // directory, and what they print.
    void runSteps(const std::vector<Step> &steps, std::string &script, std::string &expected) {
        for (const Step &s : steps) {
            std::string args = !zsh() && !s.quotedArgs.empty() ? s.quotedArgs : s.args;
            script += "qd " + args + " >/dev/null" + statusLine();
            expected += "code=" + std::to_string(s.code) + "\n" + box.host('C', s.dir) + "\n";
        }
    }

    // A stand-in for qd beside a copy of qdres, in a directory whose name
    // needs quoting: it runs body (sh) with the arguments as given.
    std::string standIn(const std::string &body) {
        std::string bin = box.root + "/bin dir's";
        mkdir(bin.c_str(), 0755);
        writeWhole(bin + "/qdres", readWhole(QDRES_BINARY));
        chmod((bin + "/qdres").c_str(), 0755);
        writeWhole(bin + "/qd", "#!/bin/sh\n" + body);
        chmod((bin + "/qd").c_str(), 0755);
        return bin + "/qdres";
    }

    void expectNoTemporaryFile() {
        std::string found;
        EXPECT_TRUE(isEmptyDir(tmpdir, found)) << "left in TMPDIR: " << found;
    }

    // Types each line at the interactive shell on a terminal of its own (so
    // with job control, as in a terminal window) once it prompts for it, and
    // returns all the terminal showed.  The prompt is set first; its typed
    // form differs from the prompt shown, so that the echo of the line is not
    // taken for the prompt.
    std::string typeOnTerminal(const std::vector<std::string> &lines) {
        const std::string prompt = "<ready>";
        std::vector<std::string> typed = {fish() ? "function fish_prompt; echo -n '<rea''dy>'; end"
                                                 : "PS1='<rea''dy>'"};
        typed.insert(typed.end(), lines.begin(), lines.end());
        typed.push_back("exit");
        int master;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) throw std::runtime_error("forkpty failed");
        if (pid == 0) {
            alarm(30);  // kept across exec: a shell that hangs ends
            std::vector<std::string> args;
            if (fish()) args = {"--no-config", "-i"};
            else if (zsh()) args = {"-f", "-i"};
            else args = {"--norc", "--noprofile", "-i"};
            execProgram(shell, args, box.environment(), box.where());
        }
        std::string shown;
        size_t sent = 0, seen = 0;
        ssize_t wrote = write(master, (typed[sent] + "\n").data(), typed[sent].size() + 1);
        sent++;
        char buf[4096];
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the shell has ended
            shown.append(buf, size_t(n));
            for (size_t at; (at = shown.find(prompt, seen)) != std::string::npos;) {
                seen = at + prompt.size();
                if (sent < typed.size()) {
                    wrote = write(master, (typed[sent] + "\n").data(), typed[sent].size() + 1);
                    sent++;
                }
            }
        }
        (void)wrote;
        close(master);
        waitProgram(pid);
        return shown;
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
        {"wg*", "'wg*'", 0, "wgames"},     // only zsh leaves a wildcard unexpanded
    };
    std::string script = prologue(QDRES_BINARY), expected;
    runSteps(steps, script, expected);
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    expectNoTemporaryFile();
    EXPECT_FALSE(exists(box.cdfile)) << "qd wrote the caller's QD_CDFILE, not its own";
}

// Long names typed as the user sees them reach qd through the function in
// every shell: accents, other scripts, blanks in quotes, and matches in
// depth when the shell exports QD_MATCH=deep.
TEST_P(ShellTest, FindsDirectoriesByTheirLongNames) {
    for (const char *p : {"Documents/Résumé drafts", "Documents/Фото 2024/Лето", "Documents/meeting notes/q1",
                          "frontend-portal/src/components/Header"})
        box.mkdirs('C', p);
    ASSERT_EQ(box.qdres({}).code, 0);
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    unlink(box.cdfile.c_str());
    const std::vector<Step> steps = {
        {"résumé", "", 0, "Documents/Résumé drafts"},
        {"фото лето", "", 0, "Documents/Фото 2024/Лето"},
        {"'meeting notes' q1", "", 0, "Documents/meeting notes/q1"},
        {"frontend", "", 0, "frontend-portal"},
        {"fro hea", "", 3, "frontend-portal"},
    };
    std::string script = prologue(QDRES_BINARY), expected;
    runSteps(steps, script, expected);
    script += fish() ? "set -gx QD_MATCH deep\n" : "export QD_MATCH=deep\n";
    runSteps({{"fro hea", "", 0, "frontend-portal/src/components/Header"}}, script, expected);
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    expectNoTemporaryFile();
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
    r = runScript(script);
    EXPECT_EQ(r.out, "code=0\n" + box.host('C', "work") + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.residentBytes(0, RESIDENT_NAME, 12), std::string("C:\\MINE.DAT") + '\0');
    expectNoTemporaryFile();
}

// Only a move moves the shell.  Outside every drive qd's current directory
// is the saved one of its current drive, and deeper than the path limit it
// is the deepest ancestor that fits: the status, the usage, '#', '@', '+'
// and failed moves leave the shell where it is all the same, while a move
// to that very directory takes it there (from the deep one by its full
// path: a relative one is refused there).
TEST_P(ShellTest, StaysPutUnlessTheRunMoves) {
    box.mkdirs('C', "work");
    // One level of "abcdefgh" more than the path limit holds.
    std::string deep = "abcdefgh";
    for (int level = 0; level < FIT_LEVELS; level++) deep += "/abcdefgh";
    const std::string fits = deep.substr(0, 9 * FIT_LEVELS - 1);
    box.mkdirs('C', deep);
    ASSERT_EQ(box.qdres({}).code, 0);
    ASSERT_EQ(box.qd({"@c"}).code, 0);
    ASSERT_EQ(box.qd({"work"}).code, 0);  // C's saved directory is WORK
    std::string outside = box.root + "/outside";
    mkdir(outside.c_str(), 0755);

    struct Place {
        std::string dir, moveThere;  // the shell's directory; a move to qd's own there
        std::string qdDir;           // qd's current directory there, below C
    };
    for (const Place &place : {Place{outside, "/work", "work"},
                               Place{box.host('C', deep), "/" + fits, fits}}) {
        box.workdir = place.dir;
        std::string script = prologue(QDRES_BINARY), expected;
        const std::vector<std::pair<std::string, int>> stays = {
            {"", 0}, {"'?'", 0}, {"'#'", 0}, {"@", 0}, {"+/made", 0},
            {"nowhere/x", 3}, {"'!'", 6},
        };
        for (const auto &step : stays) {
            // The scan tells a script what it left out (the deep directory)
            // on standard error; here only where the shell stands counts.
            script += "qd " + step.first + " >/dev/null" + (step.first == "@" ? " 2>/dev/null" : "") +
                      statusLine();
            expected += "code=" + std::to_string(step.second) + "\n" + place.dir + "\n";
        }
        script += "qd " + place.moveThere + " >/dev/null" + statusLine();
        expected += "code=0\n" + box.host('C', place.qdDir) + "\n";
        ::Run r = runScript(script);
        EXPECT_EQ(r.out, expected) << place.dir;
        EXPECT_EQ(r.err, "") << place.dir;
        rmdir(box.host('C', "made").c_str());
    }
    expectNoTemporaryFile();
}

// A shell whose directory was removed goes to qd's current directory after
// any run, so that it stands somewhere real again.
TEST_P(ShellTest, LeavesADirectoryThatIsGone) {
    box.mkdirs('C', "work");
    box.mkdirs('C', "gone");
    ASSERT_EQ(box.qdres({}).code, 0);
    ASSERT_EQ(box.qd({"work"}).code, 0);  // C's saved directory is WORK
    box.workdir = box.host('C', "gone");
    std::string script = prologue(QDRES_BINARY);
    script += "rmdir " + quoted(box.host('C', "gone")) + "\n";
    script += "qd >/dev/null" + statusLine();
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "code=0\n" + box.host('C', "work") + "\n");
    EXPECT_EQ(r.err, "");
}

// qd is one simple command wherever it stands: a list that skips it runs
// nothing of it.
TEST_P(ShellTest, IsOneSimpleCommand) {
    box.mkdirs('C', "victim/inner");
    ASSERT_EQ(box.qdres({}).code, 0);
    std::string script = prologue(QDRES_BINARY);
    script += "false && qd -victim\n";
    script += "true || qd ++made\n";
    script += "qd / | cat\n";  // in a pipeline too
    script += "echo done; pwd\n";
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "done\n" + box.host('C') + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(isDir(box.host('C', "victim/inner")));
    EXPECT_FALSE(exists(box.host('C', "made")));
    expectNoTemporaryFile();
}

// The shell goes to exactly the directory that qd names, also when the
// name ends in a newline and a sibling has the name without it.
TEST_P(ShellTest, FollowsANameEndingInANewline) {
    box.mkdirs('C', "end");
    box.mkdirs('C', "end\n");
    ASSERT_EQ(box.qdres({}).code, 0);
    std::string typed = fish() ? "end\\n" : "$'end\\n'";
    std::string script = prologue(QDRES_BINARY);
    script += "qd " + typed + " >/dev/null" + statusLine();
    script += fish() ? "test \"$PWD\" = " + quoted(box.host('C', "end\n")) + "; and echo exact\n"
                     : "[ \"$PWD\" = " + quoted(box.host('C', "end\n")) + " ] && echo exact\n";
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "code=0\n" + box.host('C', "end\n") + "\nexact\n");
    EXPECT_EQ(r.err, "");
}

// When the shell cannot follow, the command fails: no temporary file can be
// made (qd does not run), or the directory cannot be entered; qd's own
// failure keeps its code.
TEST_P(ShellTest, FailsWhenTheShellCannotFollow) {
    box.mkdirs('C', "work");
    std::string qdres = standIn(
        "printf '%s\\0' \"$2\" > \"$QD_CDFILE\"\n"
        "echo ran\n"
        "exit \"$1\"\n");
    std::string script = prologue(qdres);
    script += "qd 0 " + quoted(box.host('C', "work")) + statusLine();
    script += "qd 0 " + quoted(box.root + "/missing") + " 2>/dev/null" + statusLine();
    script += "qd 5 " + quoted(box.root + "/missing") + " 2>/dev/null" + statusLine();
    script += std::string(fish() ? "set -x TMPDIR " : "export TMPDIR=") + quoted(box.root + "/none") + "\n";
    script += "qd 0 " + quoted(box.host('C')) + statusLine();
    std::string work = box.host('C', "work") + "\n";
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "ran\ncode=0\n" + work + "ran\ncode=1\n" + work + "ran\ncode=5\n" + work +
                         "code=1\n" + work);
    EXPECT_NE(r.err.find(box.root + "/none"), std::string::npos) << r.err;  // mktemp says why
}

// The arguments reach qd exactly as typed and quoted.
TEST_P(ShellTest, PassesArgumentsAsTyped) {
    std::string qdres = standIn(
        "printf 'cdfile in %s\\n' \"${QD_CDFILE%/*}\"\n"
        "for a do printf '[%s]\\n' \"$a\"; done\n"
        "[ \"$1\" = fail ] && exit 5\n"
        "exit 0\n");
    box.file('C', "wgx");

    std::string script = prologue(qdres);
    script += "qd 'a b' \"it's\" '*' ';' '!' '$HOME' 'x\"y' '' 'back\\slash'" + statusLine();
    script += "qd ! path" + statusLine();
    script += "qd fail" + statusLine();
    if (zsh()) script += "qd wg*" + statusLine();
    std::string here = box.host('C') + "\n";
    std::string head = "cdfile in " + tmpdir + "\n";
    std::string expected = head + "[a b]\n[it's]\n[*]\n[;]\n[!]\n[$HOME]\n[x\"y]\n[]\n[back\\slash]\n" +
                           "code=0\n" + here +
                           head + "[!]\n[path]\ncode=0\n" + here +
                           head + "[fail]\ncode=5\n" + here;
    if (zsh()) expected += head + "[wg*]\ncode=0\n" + here;
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    expectNoTemporaryFile();
}

// zsh's noglob switches globbing off for the one command only, and leaves
// it off when it was.
TEST_P(ShellTest, LeavesGlobbingAsItWas) {
    if (!zsh()) GTEST_SKIP() << "only zsh switches globbing off for qd";
    box.mkdirs('C', "wgames");
    box.file('C', "wgx");
    ASSERT_EQ(box.qdres({}).code, 0);
    std::string script = prologue(QDRES_BINARY);
    script += "qd / >/dev/null; echo wg*\n";
    script += "setopt noglob; qd / >/dev/null; echo wg*\n";
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, "wgames wgx\nwg*\n");
    EXPECT_EQ(r.err, "");
}

// Two shells open at once are sessions of their own: neither's history nor
// stack reaches the other, while the structure file is shared.  Setting
// QD_RUNTIME_DIR before the startup line shares one memory on purpose.
TEST_P(ShellTest, EachShellHasItsOwnMemory) {
    box.mkdirs('C', "work");
    box.mkdirs('C', "games");
    box.mkdirs('C', "other");
    std::string xdg = box.root + "/xdg";
    mkdir(xdg.c_str(), 0700);
    box.extraEnv["XDG_RUNTIME_DIR"] = xdg;
    box.extraEnv["QD_RUNTIME_DIR"] = "";
    const std::string ready = box.root + "/a.ready", done = box.root + "/b.done";
    std::string wait = fish() ? "while not test -e %s; sleep 0.02; end\n"
                              : "while ! [ -e %s ]; do sleep 0.02; done\n";
    auto waitFor = [&](const std::string &path) {
        std::string w = wait;
        w.replace(w.find("%s"), 2, quoted(path));
        return w;
    };
    for (bool shared : {false, true}) {
        unlink(ready.c_str());
        unlink(done.c_str());
        std::string own = shared ? std::string(fish() ? "set -gx QD_RUNTIME_DIR " : "export QD_RUNTIME_DIR=") +
                                       quoted(box.root + "/shared") + "\n"
                                 : std::string();
        // A moves to WORK, then to GAMES saving WORK on the stack, and waits
        // while B moves and pops; then A pops and goes back.
        std::string a = own + prologue(QDRES_BINARY);
        a += "qd work >/dev/null" + statusLine();
        a += "qd ! /games >/dev/null" + statusLine();
        a += "touch " + quoted(ready) + "\n" + waitFor(done);
        a += "qd '!' >/dev/null" + statusLine();
        a += "qd ';' >/dev/null" + statusLine();
        std::string b = waitFor(ready) + own + prologue(QDRES_BINARY);
        b += "qd /other >/dev/null" + statusLine();
        b += "qd '!' >/dev/null" + statusLine();
        b += "qd ';' >/dev/null" + statusLine();
        b += "touch " + quoted(done) + "\n";
        writeWhole(box.root + "/a", a);
        writeWhole(box.root + "/b", b);
        std::string flags = fish() ? "--no-config -i" : zsh() ? "-f -i" : "--norc --noprofile -i";
        std::string driver = shell + " " + flags + " " + quoted(box.root + "/a") + " > " +
                             quoted(box.root + "/a.out") + " 2>/dev/null &\n" + shell + " " +
                             flags + " " + quoted(box.root + "/b") + " > " +
                             quoted(box.root + "/b.out") + " 2>/dev/null\nwait\n";
        writeWhole(box.root + "/driver", driver);
        ::Run r = runProgram("/bin/sh", {box.root + "/driver"}, box.environment(), box.where(),
                             box.root);
        ASSERT_EQ(r.code, 0) << r.err;
        auto at = [&](int code, const std::string &dir) {
            return "code=" + std::to_string(code) + "\n" + box.host('C', dir) + "\n";
        };
        if (!shared) {
            EXPECT_EQ(readWhole(box.root + "/a.out"),
                      at(0, "work") + at(0, "games") + at(0, "work") + at(0, ""));
            EXPECT_EQ(readWhole(box.root + "/b.out"), at(0, "other") + at(6, "other") + at(0, ""));
        } else {
            // B pops what A saved; A then finds the stack empty, and goes
            // back to where B was last.
            EXPECT_EQ(readWhole(box.root + "/a.out"),
                      at(0, "work") + at(0, "games") + at(6, "games") + at(0, "work"));
            EXPECT_EQ(readWhole(box.root + "/b.out"), at(0, "other") + at(0, "work") + at(0, ""));
        }
    }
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

// Ctrl-C while qd runs ends the line as it would end any command, and the
// function's temporary file goes all the same; the user's own trap for the
// interrupt stays as it was.  The stand-in sends SIGINT to its process
// group, as the terminal does for Ctrl-C.
TEST_P(ShellTest, AnInterruptLeavesNoTemporaryFile) {
    box.mkdirs('C', "work");
    std::string xdg = box.root + "/xdg";  // where fish keeps its own files, not TMPDIR
    mkdir(xdg.c_str(), 0700);
    box.extraEnv["XDG_RUNTIME_DIR"] = xdg;
    std::string qdres = standIn(
        "if [ \"$1\" = int ]; then kill -INT 0; sleep 10; fi\n"
        "printf '%s\\0' \"$1\" > \"$QD_CDFILE\"\n");
    std::string init = prologue(qdres);
    init.pop_back();  // the line's end is typed with it
    const std::string result = quoted(box.root + "/result");
    const std::string listing = "ls -A " + quoted(box.root + "/tmp") + " >> " + result;
    const std::string moved = "qd " + quoted(box.host('C', "work")) + "; pwd >> " + result;
    const std::string work = box.host('C', "work") + "\n";
    std::vector<std::string> lines;
    std::string expected;
    if (fish()) {
        // fish goes on with the line after the cancelled function.
        lines = {init, "qd int; echo \"rest $status\" >> " + result, listing, moved};
        expected = "rest 130\n" + work;
    } else {
        std::string traps = std::string(zsh() ? "trap" : "trap -p INT") + " >> " + result;
        lines = {
            init,
            "qd int; echo \"rest $?\" >> " + result,  // the rest of the line is dropped
            "echo \"after $?\" >> " + result + "; " + listing + "; " + traps,
            "trap 'echo user trap' INT",
            "qd int; echo \"rest $?\" >> " + result,  // with a trap, the line goes on
            listing + "; " + traps,
            moved,
        };
        expected = std::string(zsh() ? "after 1\n" : "after 130\n") + "rest 130\n" +
                   (zsh() ? "trap -- 'echo user trap' INT\n" : "trap -- 'echo user trap' SIGINT\n") +
                   work;
    }
    std::string shown = typeOnTerminal(lines);
    EXPECT_EQ(readWhole(box.root + "/result"), expected) << shown;
    expectNoTemporaryFile();
}

// A script that uses the function and is interrupted while qd runs ends as
// the interrupt ends it, without leaving the file.  (zsh ends a script at
// once on SIGINT, before any code of the function can run.)
TEST_P(ShellTest, AnInterruptedScriptLeavesNoTemporaryFile) {
    if (GetParam() != "bash") GTEST_SKIP() << "only bash runs code after the interrupt";
    std::string qdres = standIn("kill -INT 0; sleep 10\n");
    writeWhole(box.root + "/script", prologue(qdres) + "qd x\necho not reached\n");
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        alarm(30);
        execProgram(shell, {"--norc", "--noprofile", box.root + "/script"}, box.environment(),
                    box.where());
    }
    std::string shown;
    char buf[4096];
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) shown.append(buf, size_t(n));
    close(master);
    EXPECT_EQ(waitProgram(pid), 128 + SIGINT) << shown;
    EXPECT_EQ(shown.find("not reached"), std::string::npos) << shown;
    expectNoTemporaryFile();
}

// A tree with three matches for "w g", a name with a blank, a hidden
// directory and a history of two directories, for the completion tests.
void completionFixture(Sandbox &box) {
    box.mkdirs('C', "work/games");
    box.mkdirs('C', "wide/glass");
    box.mkdirs('C', "wx/gold");
    box.mkdirs('C', "My Dir/sub");
    box.mkdirs('C', ".hid");
    if (box.qdres({}).code != 0 || box.qd({"@c"}).code != 0) throw std::runtime_error("fixture");
    box.qd({"/wide"}, box.host('C', "work"));  // the history: WIDE, then WORK
    box.qd({"/"}, box.host('C', "wide"));
}

// What "qdres complete" offers for the words typed after qd (the last one
// being completed), run in C's root, and that it changes neither the
// companion's memory nor the drives' state.
TEST(Completion, OffersMatchesHistoryAndSubdirectories) {
    Sandbox box;
    box.drive('C');
    completionFixture(box);
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    const std::string matches = "c:/work/games\t1\nc:/wide/glass\t2\nc:/wx/gold\t3\n";
    const std::vector<Case> cases = {
        {{"w", "g"}, matches},                  // the database's matches, in order
        {{"2,w", "g"}, matches},                // a match number typed already
        {{"wo"}, "c:/work\t1\n"},
        {{"My"}, "c:/My Dir\t1\n"},
        {{"zz"}, ""},                           // no match, no such subdirectory
        {{"c:/w"}, "c:/wide/\t\nc:/work/\t\nc:/wx/\t\n"},  // paths as qd takes them
        {{"/wi"}, "/wide/\t\n"},                // '/' is the drive's root
        {{"work/"}, "work/games/\t\n"},
        {{"-wi"}, "-wide/\t\n"},                // the path after '-' and '+'
        {{"++wo"}, "++work/\t\n"},
        {{""}, "My Dir/\t\nwide/\t\nwork/\t\nwx/\t\n"},  // as cd offers them
        {{".h"}, ".hid/\t\n"},
        {{";"}, ";1\tc:/wide\n;2\tc:/work\n"},  // the numbered history
        {{";2"}, ";2\tc:/work\n"},             // what the word may still become
        {{";;"}, ";;\tc:/work\n"},             // a run of ';' selects one entry
        {{";;;"}, ""},
        {{"!", ""}, "c:/wide\t1\nc:/work\t2\n"},
        {{"@"}, ""},
    };
    std::string resident = box.resident(), state = readWhole(box.runtime + "/state");
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &w : c.words) shown += "[" + w + "]";
        ::Run r = runProgram(QDRES_BINARY, [&] {
            std::vector<std::string> args = {"complete"};
            args.insert(args.end(), c.words.begin(), c.words.end());
            return args;
        }(), box.environment(), box.host('C'), box.root);
        EXPECT_EQ(r.code, 0) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
    // Run from WORK, where qd would save WORK as C's directory, it saves
    // nothing.
    ::Run r = runProgram(QDRES_BINARY, {"complete", "w"}, box.environment(), box.host('C', "work"),
                         box.root);
    EXPECT_EQ(r.out, "c:/wide\t1\nc:/work\t2\nc:/wx\t3\n");
    EXPECT_EQ(box.resident(), resident);
    EXPECT_EQ(readWhole(box.runtime + "/state"), state);
}

// What qd would print when it cannot list (no companion, no structure file)
// never reaches the line as a candidate: without the companion the
// subdirectories are offered, and without the database nothing.
TEST(Completion, OffersNoneOfQdsMessages) {
    Sandbox box;
    box.drive('C');
    completionFixture(box);
    auto offered = [&](const std::string &word) {
        ::Run r = runProgram(QDRES_BINARY, {"complete", word}, box.environment(), box.host('C'),
                             box.root);
        return r.out;
    };
    ASSERT_EQ(unlink(box.host('C', "qddirs.dat").c_str()), 0);
    EXPECT_EQ(offered("w"), "");
    EXPECT_EQ(offered(";"), ";1\tc:/wide\n;2\tc:/work\n");  // the history needs no database
    ASSERT_EQ(box.qdres({"-u"}).code, 0);
    EXPECT_EQ(offered("w"), "wide/\t\nwork/\t\nwx/\t\n");
    EXPECT_EQ(offered(";"), "");
}

// Each shell's completion, driven without a terminal, offers the database's
// matches for "qd w g" and the subdirectories for a path; a picked match
// after the initials takes the shell there.
TEST_P(ShellTest, CompletesFromTheDatabase) {
    completionFixture(box);
    std::string script = prologue(QDRES_BINARY), expected;
    if (fish()) {
        script += "complete -C 'qd w g'\ncomplete -C 'qd c:/w'\n";
        expected = "c:/work/games\t1\nc:/wide/glass\t2\nc:/wx/gold\t3\n"
                   "c:/wide/\nc:/work/\nc:/wx/\n";
    } else if (zsh()) {
        // compadd exists only while the line editor completes; a stand-in
        // shows what the completer hands it.
        script += "typeset -A compstate\n"
                  "compadd() { print -r -- \"compadd $* insert=$compstate[insert]\"; }\n"
                  "words=(qd w g); CURRENT=3; PREFIX=g; _qd\n"
                  "compstate=(); words=(qd c:/w); CURRENT=2; PREFIX=c:/w; _qd\n";
        expected = "compadd -U -V qd -l -d __qd_shown -- c:/work/games c:/wide/glass c:/wx/gold "
                   "insert=menu\n"
                   "compadd -U -S  -- c:/wide/ c:/work/ c:/wx/ insert=\n";
    } else {
        // What bash sets before it calls the completion function; ':' is one
        // of its word breaks, so the drive is not part of the word replaced.
        script += "COMP_LINE='qd w g'; COMP_POINT=6; COMP_WORDS=(qd w g); COMP_CWORD=2\n"
                  "_qd_complete; printf '%s\\n' \"${COMPREPLY[@]}\"\n"
                  "COMP_LINE='qd c:/w'; COMP_POINT=7; COMP_WORDS=(qd c : /w); COMP_CWORD=3\n"
                  "_qd_complete; printf '%s\\n' \"${COMPREPLY[@]}\"\n"
                  "COMP_LINE='qd My\\ Dir/'; COMP_POINT=11; COMP_WORDS=(qd 'My\\ Dir/'); COMP_CWORD=1\n"
                  "_qd_complete; printf '%s\\n' \"${COMPREPLY[@]}\"\n"
                  // Inside an open quote the text goes in unescaped.
                  "COMP_LINE=\"qd 'My D\"; COMP_POINT=7; COMP_WORDS=(qd \"'My D\"); COMP_CWORD=1\n"
                  "_qd_complete; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
        // The word as typed comes last, so that Tab does not put the
        // matches' common beginning in its place.
        expected = "c:/work/games\nc:/wide/glass\nc:/wx/gold\ng\n/wide/\n/work/\n/wx/\n"
                   "My\\ Dir/sub/\nMy Dir/\n";
    }
    script += "qd w g c:/wide/glass" + statusLine();
    expected += "code=0\n" + box.host('C', "wide/glass") + "\n";
    ::Run r = runScript(script);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellTest, ::testing::Values("bash", "zsh", "fish"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return info.param;
                         });

}  // namespace
