// The hosted half of a scenario and the comparison with a DOS bed.
#include "scenario.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>

#include "harness.h"

namespace {

// Runs a scenario's steps on the hosted build in a sandbox and on a DosBed, then compares what the
// two leave. runScenario drives this: it lays out both sides, has runHosted imitate the shell
// commands and call the hosted programs, and then hands the same steps to the bed. batchFile and
// readOutcomes form a pair: the first writes a step's results to files named by its index, the
// second turns those files back into Outcomes. Both sides list their Outcomes in step order, so
// the comparison goes by index.
const int MAX_CODE = 10;  // the batch file tells codes 0 to 9 apart, and 10 and above

// Splits at spaces only, without quoting, and runs of spaces give no empty words. An empty line
// gives an empty list, so callers that read w[0] need a command that is not blank.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> w;
    std::string cur;
    for (char c : line) {
        if (c == ' ') {
            if (!cur.empty()) w.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) w.push_back(cur);
    return w;
}

// Drops a CR only where an LF follows directly: "a\r\n" becomes "a\n", while a lone CR stays and
// still shows up as a difference.
std::string crlfToLf(const std::string &s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
    return r;
}

// The batch file's "ECHO 3 > file" leaves a space and a line end behind the digit; both go here,
// as does the line end after a directory.
std::string trimLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The DOS form of a host directory below one of the sandbox's drives.
std::string dosForm(const Sandbox &box, const std::vector<std::string> &drives,
                    const std::string &hostDir) {
    for (auto &d : drives) {
        std::string rootDir = box.host(d[0]);
        if (hostDir.compare(0, rootDir.size(), rootDir) != 0) continue;
        std::string rest = hostDir.substr(rootDir.size());
        // The prefix must end at a path separator, or a sibling directory whose name merely begins
        // with the root's name would pass for this drive.
        if (!rest.empty() && rest[0] != '/') continue;
        std::string form = std::string(1, char(toupper(d[0]))) + ":\\";
        // The root already gave "C:\", so the leading slash goes: "/games/wg" becomes
        // "C:\GAMES\WG", and the root itself stays "C:\".
        if (!rest.empty()) rest = rest.substr(1);
        for (char c : rest) form += c == '/' ? '\\' : char(toupper((unsigned char)c));
        return form;
    }
    // No DOS path starts with "?", so a directory outside the sandbox's drives fails the
    // comparison and shows its host name in the message.
    return "?" + hostDir;
}

// Carries the current directory from step to step in here, as a host path that starts at the root
// of the first drive. A skipped step leaves it alone, yet still gets an Outcome, so that indexes
// keep matching the steps. The shell commands are parsed with no checks: CD needs an argument, MD,
// DEL and REN a full path such as C:\X.
std::vector<Outcome> runHosted(Sandbox &box, const Scenario &s) {
    std::vector<Outcome> outcomes;
    std::string here = box.host(s.drives[0][0]);
    for (auto &step : s.steps) {
        std::vector<std::string> w = words(step.command);
        Outcome o;
        if (dosHelper(step.command) || dosOnly(step)) {
            o.code = NOT_CHECKED;
        } else if (w[0] == "CD") {
            // CD \PATH or CD NAME on the current drive, as the shell does it.
            std::string path = w[1];
            std::replace(path.begin(), path.end(), '\\', '/');
            std::string drive = dosForm(box, s.drives, here).substr(0, 1);
            // A path with a leading backslash starts from the root of the drive that here is on;
            // any other is appended to here.
            here = path[0] == '/' ? box.host(drive[0]) + path : here + "/" + path;
            // "CD \" yields the drive's root plus "/". The slash has to go, because later steps
            // append their own.
            if (here.back() == '/') here.pop_back();
            o.code = 0;
        } else if (w[0] == "MD") {
            char letter;
            // Cuts off the "C:\" in front, leaving the path relative to the drive's root.
            std::string path = w[1].substr(3);
            letter = w[1][0];
            std::replace(path.begin(), path.end(), '\\', '/');
            box.mkdirs(letter, path);
            o.code = 0;
        } else if (w[0] == "DEL") {
            std::string path = w[1].substr(3);
            std::replace(path.begin(), path.end(), '\\', '/');
            o.code = unlink(box.host(w[1][0], path).c_str()) == 0 ? 0 : 1;
        } else if (w[0] == "REN") {
            // REN D:\PATH\NAME NEW: a file renamed in its own directory.
            std::string path = w[1].substr(3);
            std::replace(path.begin(), path.end(), '\\', '/');
            std::string from = box.host(w[1][0], path);
            // Keeps everything up to the last slash and appends the new name: "OLD/F.TXT" with
            // "G.TXT" gives "OLD/G.TXT".
            std::string to = from.substr(0, from.rfind('/') + 1) + w[2];
            o.code = rename(from.c_str(), to.c_str()) == 0 ? 0 : 1;
        } else {
            std::vector<std::string> args(w.begin() + 1, w.end());
            Run r = w[0] == "QDRES" ? box.qdres(args, here) : box.qd(args, here);
            o.out = r.out;
            o.code = r.code;
            // A program cannot move its caller, so the directory that QD chose is taken over here,
            // as the shell would. When QD reports none, here stays; QDRES never changes it.
            if (w[0] == "QD" && !box.cwd().empty()) here = box.cwd();
        }
        o.cwd = dosForm(box, s.drives, here);
        outcomes.push_back(o);
    }
    return outcomes;
}

// The hosted drive flags of a scenario's drive.
std::string hostedFlags(const std::string &drive) {
    if (drive.size() == 1) return "short";
    switch (drive[1]) {
    case '!': return "short,nodisk";
    case '-': return "short,readonly";
    default: return "";  // '+': long names
    }
}

}  // namespace

// Matches by prefix, so a helper followed by arguments counts too.
bool dosHelper(const std::string &command) {
    return command.compare(0, 6, "HOOK2D") == 0 || command.compare(0, 6, "FAKE24") == 0 ||
           command.compare(0, 7, "FAKELFN") == 0 || command.compare(0, 6, "EATMEM") == 0 ||
           command.compare(0, 7, "BREAKAT") == 0 || command.compare(0, 8, "CRITTEST") == 0 ||
           command.compare(0, 6, "SCREEN") == 0 || command.compare(0, 7, "MEMLIST") == 0;
}

// Returns an empty string when the command cannot be started. The exit status is dropped, so a
// caller cannot tell a failure from a command that printed nothing.
std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The character at index 1 is skipped unchecked. "C:" alone gives an empty path, which means the
// drive's root.
void splitDir(const std::string &item, char &letter, std::string &path) {
    letter = item[0];
    path = item.substr(2);
}

// "C:OLD/G.TXT,ro" gives letter C, path "OLD/G.TXT" and readOnly true. The suffix is cut before
// splitting, or it would become part of the file name.
Planted planted(const std::string &item) {
    Planted p;
    p.readOnly = item.size() > 3 && item.compare(item.size() - 3, 3, ",ro") == 0;
    splitDir(p.readOnly ? item.substr(0, item.size() - 3) : item, p.letter, p.path);
    return p;
}

std::vector<Scenario> scenariosFor(int bed) {
    std::vector<Scenario> list;
    // beds is a bit mask: ON_BOTH is 3, so it passes for ON_DOSBOX (1) as well as for ON_FREEDOS
    // (2).
    for (auto &s : sharedScenarios())
        if (s.beds & bed) list.push_back(s);
    return list;
}

void copyFile(const std::string &from, const std::string &to) {
    writeWhole(to, readWhole(from));
}

std::string batchFile(const std::vector<Step> &steps, const std::string &tools,
                      const std::string &outputs, bool (*needs)(const std::string &helper),
                      const std::string &last) {
    std::string bat = "@ECHO OFF\r\n";
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string base = outputs + "S" + std::to_string(i);
        std::string cmd = steps[i].command;
        // An omitted helper still records its directory but writes no .OUT or .RC, so the step
        // numbers of the others do not shift.
        if (dosHelper(cmd) && !needs(cmd)) {
            bat += "REM " + cmd + "\r\nCD > " + base + ".CWD\r\n";
            continue;
        }
        // The prefix "QD" covers QDRES as well. Shell commands such as MD get no path in front,
        // since the shell itself runs them.
        if (cmd.compare(0, 2, "QD") == 0 || dosHelper(cmd)) cmd = tools + cmd;
        bat += cmd + (steps[i].compare == Step::DOS_SCREEN ? "" : " > " + base + ".OUT") + "\r\n";
        // IF ERRORLEVEL n holds for every code from n up, so the chain
        // goes down and jumps to the one ECHO of the code.  (DOSBox opens
        // a redirection even when the IF fails, so no ECHO > file may
        // stand behind a condition that can be false.)  Labels count in
        // their first eight characters only: at most 99 steps.
        std::string label = "S" + std::to_string(i) + "L";
        // With exit code 3 the tests for 10 down to 4 fail and the one for 3 jumps. Code 0 passes
        // them all and falls through to label 0, which therefore has to come first below. A code
        // above 10 is recorded as 10.
        for (int level = MAX_CODE; level >= 1; --level)
            bat += "IF ERRORLEVEL " + std::to_string(level) + " GOTO " + label +
                   std::to_string(level) + "\r\n";
        for (int level = 0; level <= MAX_CODE; ++level) {
            bat += ":" + label + std::to_string(level) + "\r\n";
            bat += "ECHO " + std::to_string(level) + " > " + base + ".RC\r\n";
            // Without this jump, control would run on into the next label and overwrite the .RC
            // file with a higher code.
            bat += "GOTO " + label + "E\r\n";
        }
        bat += ":" + label + "E\r\n";
        bat += "CD > " + base + ".CWD\r\n";
    }
    // DONE is written only after the last step, so its presence shows that the batch got through.
    // It has to precede last, which ends the session.
    bat += "ECHO done > " + outputs + "DONE\r\n" + last + "\r\n";
    return bat;
}

std::vector<Outcome> readOutcomes(const std::string &dir, size_t count) {
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < count; ++i) {
        std::string base = dir + "/S" + std::to_string(i);
        Outcome o;
        o.out = crlfToLf(readWhole(base + ".OUT"));
        std::string rc = trimLine(readWhole(base + ".RC"));
        // An empty .RC becomes -1, which keeps a step without a recorded code apart from one that
        // ended with 0.
        o.code = rc.empty() ? -1 : atoi(rc.c_str());
        o.cwd = trimLine(readWhole(base + ".CWD"));
        outcomes.push_back(o);
    }
    return outcomes;
}

// The scenario's drives and directories in a sandbox of the hosted build.
static void layDrives(Sandbox &box, const Scenario &s) {
    // The drives come first, because the directories are made on them.
    for (auto &d : s.drives) box.drive(d[0], hostedFlags(d));
    for (auto &item : s.dirs) {
        char letter;
        std::string path;
        splitDir(item, letter, path);
        box.mkdirs(letter, path);
    }
}

void runScenario(const Scenario &s, DosBed &bed) {
    ASSERT_TRUE(exists(QD_BINARY)) << "the hosted build is missing: " << QD_BINARY
                                   << " (cmake -S . -B build && cmake --build build)";
    ASSERT_TRUE(exists(QD_COM)) << "QD.COM is missing: " << QD_COM;
    ASSERT_LE(s.steps.size(), 99u);

    Sandbox box;
    layDrives(box, s);
    for (auto &item : s.plant) {
        Planted file = planted(item);
        box.file(file.letter, file.path, "x");
        if (file.readOnly) chmod(box.host(file.letter, file.path).c_str(), 0444);
    }
    bed.lay(s);
    // A fatal assertion inside lay returns from lay alone, so the failure has to be looked up here
    // to stop the scenario as well.
    if (testing::Test::HasFatalFailure()) return;
    if (!s.hostedScan.empty()) {
        // The same tree in a sandbox of its own, scanned by the hosted build.
        Sandbox maker;
        layDrives(maker, s);
        ASSERT_EQ(maker.qdres({}).code, 0);
        ASSERT_EQ(maker.qd({s.hostedScan}).code, 0);
        std::string written = readWhole(maker.host('C', "QDDIRS.DAT"));
        ASSERT_FALSE(written.empty());
        // Both sides get the same bytes, and only after lay, since put needs a drive that is
        // already there.
        writeWhole(box.host('C', "QDDIRS.DAT"), written);
        bed.put('C', "QDDIRS.DAT", written);
        if (testing::Test::HasFatalFailure()) return;
    }

    std::vector<Outcome> onDos, onHost = runHosted(box, s);
    std::string log;
    ASSERT_TRUE(bed.run(s, onDos, log)) << "the DOS bed did not finish the batch file (a program "
                                           "hung?)\n" << log;

    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step &step = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.command);
        // For shell commands runHosted makes up a code of 0 or 1 and no text, so their output and
        // code are not compared, only the directory. What the step itself names is still checked
        // on the DOS side.
        bool shell = step.command.compare(0, 2, "QD") != 0 || dosHelper(step.command);
        // The companion speaks as a DOS utility on DOS and as a Unix one on
        // the hosted build; its words are checked where a step names them.
        bool companion = step.command.compare(0, 5, "QDRES") == 0;
        if (step.compare == Step::SAME && !shell && !companion && !step.hostedCwd)
            EXPECT_EQ(onDos[i].out, onHost[i].out) << "DOS and hosted print differently";
        if (!shell && !dosOnly(step))
            EXPECT_EQ(onDos[i].code, onHost[i].code) << "DOS and hosted end differently";
        if (step.hostedCwd)
            EXPECT_EQ(onHost[i].cwd, step.hostedCwd) << "the hosted build lists by name";
        else if (!dosOnly(step))
            EXPECT_EQ(onDos[i].cwd, onHost[i].cwd) << "DOS and hosted stop in different places";
        // Measures each line without its newline; a last line with no newline ends at the end of
        // the text. For "ab\ncd" the two rounds cover 0 to 2 and 3 to 5.
        if (companion)
            for (size_t at = 0, end; at < onDos[i].out.size(); at = end + 1) {
                end = onDos[i].out.find('\n', at);
                if (end == std::string::npos) end = onDos[i].out.size();
                EXPECT_LE(end - at, 79u) << "a line wider than the screen: "
                                         << onDos[i].out.substr(at, end - at);
            }
        if (step.out) EXPECT_EQ(onDos[i].out, step.out);
        if (step.outEnd) {
            const std::string &out = onDos[i].out, end = step.outEnd;
            EXPECT_TRUE(out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0)
                << out << "does not end with\n" << end;
        }
        if (step.code != NOT_CHECKED) EXPECT_EQ(onDos[i].code, step.code);
        if (step.cwd) EXPECT_EQ(onDos[i].cwd, step.cwd);
    }
    for (auto &d : s.drives) {
        // A drive without a disk has no tree to list.
        if (d.size() > 1 && d[1] == '!') continue;
        // LC_ALL=C sorts by byte value whatever the host's locale, so the order is the same on
        // every host. The lock file is left out by name, at any depth.
        EXPECT_EQ(bed.tree(d[0]), run("cd '" + box.host(d[0]) + "' && find . ! -name " +
                                      WRITERS_LOCK + " | LC_ALL=C sort"))
            << "the trees left on drive " << d << " differ";
    }
    for (auto &item : s.files) {
        char letter;
        std::string path;
        splitDir(item, letter, path);
        std::string onDosBytes = bed.file(letter, path);
        std::string onHostBytes = readWhole(box.host(letter, path));
        // A missing file reads as empty on the bed, and two empty results would compare equal, so
        // the DOS side must have content.
        EXPECT_FALSE(onDosBytes.empty()) << item << " was not written on DOS";
        // Compared inside EXPECT_TRUE so that a mismatch reports the two sizes instead of printing
        // the binary contents.
        EXPECT_TRUE(onDosBytes == onHostBytes) << item << " differs between DOS ("
                                              << onDosBytes.size() << " bytes) and hosted ("
                                              << onHostBytes.size() << " bytes)";
    }
}
