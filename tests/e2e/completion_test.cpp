// Completion of qd's arguments in the real line editors of bash, zsh and
// fish: each shell runs interactively on a terminal of tmux's (a server of
// the test's own), Tab and Enter are typed as keys, and the test reads the
// line the shell ran and the directory it then stands in from the screen.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// An interactive shell on a tmux terminal, 200 columns wide so that no
// line of the test wraps.  The prompt, set by the first line typed, is
// "<ready:DIR>", so the screen tells when the shell waits for a line and
// where it stands.
class Terminal {
public:
    Terminal(const Sandbox &box, const std::string &shell, const std::vector<std::string> &args)
        : box(box), socket(box.root + "/tmux") {
        std::vector<std::string> command = {"new-session", "-d", "-x", "200", "-y", "50", "-c",
                                            box.host('C'), "env", "-i"};
        for (auto &kv : box.environment()) command.push_back(kv.first + "=" + kv.second);
        command.push_back("TERM=screen");
        command.push_back(shell);
        command.insert(command.end(), args.begin(), args.end());
        started = tmux(command).code == 0;
    }
    ~Terminal() { tmux({"kill-server"}); }

    bool ok() const { return started; }

    // Types keys: text as it stands, '\t' as Tab and '\n' as Enter.
    void type(const std::string &keys) {
        std::string text;
        auto flush = [&] {
            if (!text.empty()) tmux({"send-keys", "-l", text});
            text.clear();
        };
        for (char c : keys) {
            if (c == '\t' || c == '\n') {
                flush();
                tmux({"send-keys", c == '\t' ? "Tab" : "Enter"});
            } else if (c == ';') {
                // tmux reads a ';' that ends an argument as its own command
                // separator, so it goes as a byte.
                flush();
                tmux({"send-keys", "-H", "3b"});
            } else {
                text += c;
            }
        }
        flush();
    }

    // The whole screen, scrollback included, lines joined where they
    // wrapped.
    std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-2000"}).out; }

    // Waits until the screen shows the prompt count times (20 s at most,
    // for a machine under load); the screen then.
    std::string waitForPrompts(size_t count) {
        for (int i = 0; i < 400; i++) {
            std::string shown = screen();
            if (prompts(shown) >= count) return shown;
            usleep(50000);
        }
        return screen();
    }

    static size_t prompts(const std::string &shown) {
        size_t n = 0;
        for (size_t at = 0; (at = shown.find("<ready:", at)) != std::string::npos; at++) n++;
        return n;
    }

private:
    const Sandbox &box;
    std::string socket;
    bool started = false;

    ::Run tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"-S", socket, "-f", "/dev/null"});
        std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", box.root},
                                                  {"TERM", "screen"}};
        return runProgram("/usr/bin/tmux", args, env, box.root, box.root);
    }
};

// One line typed: the keys, then what the shell shows of the line it ran
// and the directory below drive C it stands in afterwards.
struct Typed {
    std::string keys, line, dir;
};

class LineEditor : public ::testing::TestWithParam<std::string> {
protected:
    Sandbox box;
    std::string shell;

    void SetUp() override {
        shell = shellPath(GetParam());
        if (shell.empty()) GTEST_SKIP() << GetParam() << " is not installed";
        if (access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
        box.drive('C');
        box.mkdirs('C', "work/games");
        box.mkdirs('C', "wide/glass");
        box.mkdirs('C', "wx/gold");
        box.mkdirs('C', "My Dir/sub");
        box.mkdirs('C', "ex!cl/in");
        std::string tmp = box.root + "/tmp";
        mkdir(tmp.c_str(), 0700);
        box.extraEnv["TMPDIR"] = tmp;
        ASSERT_EQ(box.qdres({}).code, 0);
        ASSERT_EQ(box.qd({"@c"}).code, 0);
    }

    // The lines that set the prompt (typed so that their echo does not
    // show it), the completion system (zsh's needs
    // compinit first) and qd up, as a start-up file has them.
    std::string startUp() const {
        std::string qdres = quoted(QDRES_BINARY);
        if (GetParam() == "fish")
            return "set fish_greeting; function fish_prompt; echo -n \"<rea\"\"dy:$PWD>\"; end; " + qdres +
                   " init fish | source";
        if (GetParam() == "zsh")
            return "PS1='<rea''dy:%d>'; autoload -Uz compinit && compinit -u; eval \"$(" + qdres +
                   " init zsh)\"";
        return "PS1='<rea''dy:$PWD>'; eval \"$(" + qdres + " init bash)\"";
    }

    // Types each line's keys at the shell, in C's root, and checks the line
    // the shell ran (the text after the prompt where the keys were typed)
    // and where the shell stands after it.
    void typeEach(const std::vector<std::string> &setUp, const std::vector<Typed> &lines) {
        Terminal term(box, shell, GetParam() == "fish"   ? std::vector<std::string>{"--no-config", "-i"}
                                  : GetParam() == "zsh" ? std::vector<std::string>{"-f", "-i"}
                                                        : std::vector<std::string>{"--norc", "--noprofile", "-i"});
        ASSERT_TRUE(term.ok());
        term.type(startUp() + "\n");
        size_t count = 1;
        std::string shown = term.waitForPrompts(count);
        for (const std::string &line : setUp) {
            term.type(line + "\n");
            shown = term.waitForPrompts(++count);
        }
        ASSERT_EQ(Terminal::prompts(shown), count) << shown;
        for (const Typed &t : lines) {
            std::string before = term.screen();
            size_t last = before.rfind("<ready:");
            term.type(t.keys);
            shown = term.waitForPrompts(++count);
            ASSERT_EQ(Terminal::prompts(shown), count) << "typed " << t.keys << "\n" << shown;
            // The line ran is the text after the prompt it was typed at; the
            // prompt after it names the directory.
            size_t at = shown.find('>', last) + 1;
            std::string ran = shown.substr(at, shown.find('\n', at) - at);
            while (!ran.empty() && ran.back() == ' ') ran.pop_back();
            size_t next = shown.rfind("<ready:") + 7;
            std::string dir = shown.substr(next, shown.find('>', next) - next);
            EXPECT_EQ(ran, t.line) << "typed " << t.keys << "\n" << shown;
            EXPECT_EQ(dir, box.host('C', t.dir)) << "typed " << t.keys << "\n" << shown;
        }
    }
};

// What typing Tab leaves on the line, as each shell really does it, and
// where the line then takes the shell.  A pick of a match of initials
// takes the last initial's place ("qd w c:/work/games"), and the function
// runs the path alone; a '!' in a name survives bash's history expansion
// inside double quotes; a directory's completion in zsh and fish leaves
// the quote open for more (the test closes it).  bash's completion sees a
// ';' as the end of a command even when it is quoted, so it offers no
// history there; "qd ! " does.
TEST_P(LineEditor, CompletesWhatEachShellOffers) {
    std::vector<std::string> setUp = {"qd /work", "qd '/My Dir'", "qd /"};
    std::vector<Typed> lines;
    const Typed common[] = {
        {"qd wo\t\n", "qd c:/work", "work"},
        {"qd /; qd My\t\n", "qd /; qd c:/My\\ Dir", "My Dir"},
    };
    if (GetParam() == "bash") {
        setUp.push_back("bind 'TAB: menu-complete'");
        lines = {
            {"qd w g\t\n", "qd w c:/work/games", "work/games"},
            {"qd /; qd \"c:/ex\t\n", "qd /; qd \"c:/ex\"'!'\"cl/\"", "ex!cl"},
            {"qd /; qd 'c:/ex\t\n", "qd /; qd 'c:/ex!cl/'", "ex!cl"},
            {"qd /; qd 'My\t\n", "qd /; qd 'c:/My Dir'", "My Dir"},
            {"qd /; qd c:/ex\t\n", "qd /; qd c:/ex\\!cl/", "ex!cl"},
            {"qd /; qd \"ex\t\n", "qd /; qd \"c:/ex\"'!'\"cl\"", "ex!cl"},
            {"qd ! \t\n", "qd ! c:/", ""},
        };
    } else if (GetParam() == "zsh") {
        lines = {
            {"qd w g\t\n", "qd w c:/work/games", "work/games"},
            {"qd /; qd \"c:/ex\t\"\n", "qd /; qd \"c:/ex\\!cl/\"", "ex!cl"},
            {"qd /; qd 'c:/ex\t'\n", "qd /; qd 'c:/ex!cl/'", "ex!cl"},
            {"qd /; qd 'My\t\n", "qd /; qd 'c:/My Dir'", "My Dir"},
            {"qd /; qd c:/ex\t\n", "qd /; qd c:/ex\\!cl/", "ex!cl"},
            {"qd /; qd \"ex\t\n", "qd /; qd \"c:/ex\\!cl\"", "ex!cl"},
            {"qd \\;\t\n", "qd \\;1", ""},
            {"qd ';\t\n", "qd ';1'", "ex!cl"},
            {"qd ';3\t\n", "qd ';3'", "work"},
            {"qd ';;\t\n", "qd ';;'", ""},
            {"qd ! \t\n", "qd ! c:/work", "work"},
        };
    } else {
        lines = {
            {"qd w g\t\t\n\n", "qd w c:/work/games", "work/games"},
            {"qd /; qd \"c:/ex\t\"\n", "qd /; qd \"c:/ex!cl/\"", "ex!cl"},
            {"qd /; qd 'c:/ex\t'\n", "qd /; qd 'c:/ex!cl/'", "ex!cl"},
            {"qd /; qd 'My\t\n", "qd /; qd c:/My\\ Dir", "My Dir"},
            {"qd /; qd c:/ex\t\n", "qd /; qd c:/ex!cl/", "ex!cl"},
            {"qd /; qd \"ex\t\n", "qd /; qd c:/ex!cl", "ex!cl"},
            {"qd \\;\t\t\n\n", "qd \\;1", ""},
            {"qd ';\t\t\n\n", "qd ';1'", "ex!cl"},
            {"qd ';3\t\n", "qd ';3'", "work"},
            {"qd ';;\t\n", "qd ';;'", ""},
            {"qd ! \t\t\n\n", "qd ! c:/work", "work"},
        };
    }
    lines.insert(lines.begin() + 1, std::begin(common), std::end(common));
    typeEach(setUp, lines);
}

INSTANTIATE_TEST_SUITE_P(Shells, LineEditor, ::testing::Values("bash", "zsh", "fish"),
                         [](const ::testing::TestParamInfo<std::string> &info) { return info.param; });

}  // namespace
