// QD.COM and QDRES.COM in DOSBox, step for step beside the hosted build.
//
// A scenario is a tree of 8.3 directories and a list of command lines.  The
// same steps run twice: in DOSBox, from a batch file on a mounted folder
// that sends each command's output to a file of its own and catches its
// exit code with IF ERRORLEVEL; and on the hosted build in a sandbox whose
// drives are `short` (DOSBox has no long-name services) unless a scenario
// gives DOSBox stand-ins for what it lacks, following the directory that
// each run leaves as a shell would.  Every step must print
// the same bytes (DOS ends lines with CR LF), end with the same code and
// leave the same current directory on both; where a step names what it
// expects, both must match that too.  The trees left on the drives must be
// the same, and structure files named by a scenario the same bytes.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "validator.h"

namespace {

struct Step {
    std::string command;  // "QD w g", "QDRES /U", or "MD C:\X" (run by the shell)
    const char *out;      // nullptr: whatever the hosted build prints
    int code;             // -1: whatever the hosted build returns
    const char *cwd;      // nullptr: not fixed; otherwise "C:\UTIL" after the step
    // The text differs on purpose between the two (a DOS spelling of an
    // option); only the code and the directory are compared with hosted.
    bool dosWording = false;
};

struct Outcome {
    std::string out;
    int code = -1;
    std::string cwd;
};

struct Scenario {
    const char *name;
    // Letters; "A!" is a drive without a disk, "C+" one with long names
    // (FAKELFN gives them to every DOSBox drive).
    std::vector<std::string> drives;
    std::vector<std::string> dirs;    // "C:UTIL/BIN"
    std::vector<Step> steps;
    std::vector<std::string> files;   // compared byte for byte: "C:QDDIRS.DAT"
    std::vector<std::string> plant;   // files of the tree: "C:OLD/F.TXT", "C:OLD/G.TXT,ro"
};

const int NOT_CHECKED = -1;
const int MAX_CODE = 10;  // the batch file tells codes 0 to 9 apart, and 10 and above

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

// Programs that stand in for DOS behaviour DOSBox lacks; the hosted side has
// the same behaviour built in (a `nodisk` drive) and skips them.
bool dosHelper(const std::string &command) {
    return command.compare(0, 6, "HOOK2D") == 0 || command.compare(0, 6, "FAKE24") == 0 ||
           command.compare(0, 7, "FAKELFN") == 0;
}

std::string crlfToLf(const std::string &s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
    return r;
}

std::string trimLine(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// "C:GAMES/WG" -> letter and host-relative path.
void splitDir(const std::string &item, char &letter, std::string &path) {
    letter = item[0];
    path = item.substr(2);
}

// ---- DOSBox -----------------------------------------------------------------

class DosMachine {
public:
    std::string root;

    DosMachine() {
        char templ[] = "/tmp/qddos.XXXXXX";
        if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
        root = templ;
        mkdir((root + "/T").c_str(), 0755);
        mkdir((root + "/T/O").c_str(), 0755);
    }
    ~DosMachine() {
        if (getenv("QD_KEEP_SANDBOX")) return;
        if (system(("rm -rf '" + root + "'").c_str()) != 0) {
        }
    }

    std::string host(char letter, const std::string &path = "") const {
        std::string dir = root + "/" + std::string(1, letter);
        return path.empty() ? dir : dir + "/" + path;
    }

    // Runs every step in one DOSBox session; false when DOSBox hung.
    bool runAll(const std::vector<std::string> &drives, const std::vector<Step> &steps,
                std::vector<Outcome> &outcomes, std::string &log) {
        std::string bat = "@ECHO OFF\r\n";
        // Labels count in their first eight characters only.
        if (steps.size() > 99) return false;
        for (size_t i = 0; i < steps.size(); ++i) {
            std::string base = "T:\\O\\S" + std::to_string(i);
            std::string cmd = steps[i].command;
            if (cmd.compare(0, 2, "QD") == 0 || dosHelper(cmd)) cmd = "T:\\" + cmd;
            bat += cmd + " > " + base + ".OUT\r\n";
            // IF ERRORLEVEL n holds for every code from n up, so the chain
            // goes down and jumps to the one ECHO of the code.  (DOSBox opens
            // a redirection even when the IF fails, so no ECHO > file may
            // stand behind a condition that can be false.)
            std::string label = "S" + std::to_string(i) + "L";
            for (int level = MAX_CODE; level >= 1; --level)
                bat += "IF ERRORLEVEL " + std::to_string(level) + " GOTO " + label +
                       std::to_string(level) + "\r\n";
            for (int level = 0; level <= MAX_CODE; ++level) {
                bat += ":" + label + std::to_string(level) + "\r\n";
                bat += "ECHO " + std::to_string(level) + " > " + base + ".RC\r\n";
                bat += "GOTO " + label + "E\r\n";
            }
            bat += ":" + label + "E\r\n";
            bat += "CD > " + base + ".CWD\r\n";
        }
        bat += "ECHO done > T:\\O\\DONE\r\nEXIT\r\n";
        writeWhole(root + "/T/RUN.BAT", bat);

        std::string conf =
            "[sdl]\noutput=surface\n[cpu]\ncore=dynamic\ncycles=max\n"
            "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[autoexec]\n";
        for (auto &d : drives) conf += "mount " + d.substr(0, 1) + " \"" + host(d[0]) + "\"\n";
        conf += "mount t \"" + root + "/T\"\n";
        conf += drives[0].substr(0, 1) + ":\ncall T:\\RUN.BAT\nexit\n";
        writeWhole(root + "/dosbox.conf", conf);

        // A HOME of its own: DOSBox writes its default configuration there,
        // and parallel runs must not share one.
        std::string command = "cd '" + root + "' && HOME='" + root + "' SDL_VIDEODRIVER=dummy "
                              "SDL_AUDIODRIVER=dummy timeout 120 dosbox -conf dosbox.conf "
                              "-noconsole 2>&1";
        log = run(command);
        if (!exists(root + "/T/O/DONE")) return false;
        outcomes.clear();
        for (size_t i = 0; i < steps.size(); ++i) {
            std::string base = root + "/T/O/S" + std::to_string(i);
            Outcome o;
            o.out = crlfToLf(readWhole(base + ".OUT"));
            std::string rc = trimLine(readWhole(base + ".RC"));
            o.code = rc.empty() ? -1 : atoi(rc.c_str());
            o.cwd = trimLine(readWhole(base + ".CWD"));
            outcomes.push_back(o);
        }
        return true;
    }
};

// ---- The hosted build ---------------------------------------------------------

// The DOS form of a host directory below one of the sandbox's drives.
std::string dosForm(const Sandbox &box, const std::vector<std::string> &drives,
                    const std::string &hostDir) {
    for (auto &d : drives) {
        std::string rootDir = box.host(d[0]);
        if (hostDir.compare(0, rootDir.size(), rootDir) != 0) continue;
        std::string rest = hostDir.substr(rootDir.size());
        if (!rest.empty() && rest[0] != '/') continue;
        std::string form = std::string(1, char(toupper(d[0]))) + ":\\";
        if (!rest.empty()) rest = rest.substr(1);
        for (char c : rest) form += c == '/' ? '\\' : char(toupper((unsigned char)c));
        return form;
    }
    return "?" + hostDir;
}

std::vector<Outcome> runHosted(Sandbox &box, const Scenario &s) {
    std::vector<Outcome> outcomes;
    std::string here = box.host(s.drives[0][0]);
    for (auto &step : s.steps) {
        std::vector<std::string> w = words(step.command);
        Outcome o;
        if (dosHelper(step.command)) {
            o.code = NOT_CHECKED;
        } else if (w[0] == "MD") {
            char letter;
            std::string path = w[1].substr(3);
            letter = w[1][0];
            std::replace(path.begin(), path.end(), '\\', '/');
            box.mkdirs(letter, path);
            o.code = 0;
        } else {
            std::vector<std::string> args(w.begin() + 1, w.end());
            Run r = w[0] == "QDRES" ? box.qdres(args, here) : box.qd(args, here);
            o.out = r.out;
            o.code = r.code;
            if (w[0] == "QD" && !box.cwd().empty()) here = box.cwd();
        }
        o.cwd = dosForm(box, s.drives, here);
        outcomes.push_back(o);
    }
    return outcomes;
}

// ---- The comparison -----------------------------------------------------------

void copyFile(const std::string &from, const std::string &to) {
    writeWhole(to, readWhole(from));
}

void runScenario(const Scenario &s) {
    ASSERT_TRUE(exists(QD_BINARY)) << "the hosted build is missing: " << QD_BINARY
                                   << " (cmake -S . -B build && cmake --build build)";
    ASSERT_TRUE(exists(QD_COM)) << "QD.COM is missing: " << QD_COM;

    Sandbox box;
    DosMachine dos;
    for (auto &d : s.drives) {
        // DOSBox mounts a folder there too; FAKE24 makes it fail.
        box.drive(d[0], d.size() == 1 ? "short" : d[1] == '!' ? "short,nodisk" : "");
        mkdir(dos.host(d[0]).c_str(), 0755);
    }
    copyFile(FAKE24_COM, dos.root + "/T/FAKE24.COM");
    copyFile(FAKELFN_COM, dos.root + "/T/FAKELFN.COM");
    for (auto &item : s.dirs) {
        char letter;
        std::string path;
        splitDir(item, letter, path);
        box.mkdirs(letter, path);
        std::string cmd = "mkdir -p '" + dos.host(letter, path) + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    for (auto item : s.plant) {
        bool readOnly = item.size() > 3 && item.compare(item.size() - 3, 3, ",ro") == 0;
        if (readOnly) item.resize(item.size() - 3);
        char letter;
        std::string path;
        splitDir(item, letter, path);
        box.file(letter, path, "x");
        writeWhole(dos.host(letter, path), "x");
        if (readOnly) {
            chmod(box.host(letter, path).c_str(), 0444);
            chmod(dos.host(letter, path).c_str(), 0444);
        }
    }
    copyFile(QD_COM, dos.root + "/T/QD.COM");
    copyFile(QDRES_COM, dos.root + "/T/QDRES.COM");

    std::vector<Outcome> onDos, onHost = runHosted(box, s);
    std::string log;
    ASSERT_TRUE(dos.runAll(s.drives, s.steps, onDos, log))
        << "DOSBox did not finish the batch file (a program hung?)\n" << log;

    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step &step = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.command);
        bool shell = step.command.compare(0, 2, "QD") != 0 || dosHelper(step.command);
        if (!step.dosWording)
            EXPECT_EQ(onDos[i].out, onHost[i].out) << "DOS and hosted print differently";
        if (!shell) EXPECT_EQ(onDos[i].code, onHost[i].code) << "DOS and hosted end differently";
        EXPECT_EQ(onDos[i].cwd, onHost[i].cwd) << "DOS and hosted stop in different places";
        if (step.out) EXPECT_EQ(onDos[i].out, step.out);
        if (step.code != NOT_CHECKED) EXPECT_EQ(onDos[i].code, step.code);
        if (step.cwd) EXPECT_EQ(onDos[i].cwd, step.cwd);
    }
    for (auto &d : s.drives) {
        if (d.size() > 1 && d[1] == '!') continue;
        EXPECT_EQ(run("cd '" + dos.host(d[0]) + "' && find . | LC_ALL=C sort"),
                  run("cd '" + box.host(d[0]) + "' && find . | LC_ALL=C sort"))
            << "the trees left on drive " << d << " differ";
    }
    for (auto &item : s.files) {
        char letter;
        std::string path;
        splitDir(item, letter, path);
        std::string onDosBytes = readWhole(dos.host(letter, path));
        std::string onHostBytes = readWhole(box.host(letter, path));
        EXPECT_FALSE(onDosBytes.empty()) << item << " was not written on DOS";
        EXPECT_TRUE(onDosBytes == onHostBytes) << item << " differs between DOS ("
                                              << onDosBytes.size() << " bytes) and hosted ("
                                              << onHostBytes.size() << " bytes)";
    }
}

const char *MUST_RUN = "You must run \"QDRes\" first.\n";
const char *LOADED = "qdres: resident on multiplex number 0, structure file C:\\QDDIRS.DAT.\n";

// A tree of 8.3 names that exercises the entry order: digits, '_', '~' and
// other non-letters first, extensions, shared first letters at several
// depths, and a deep chain.
const std::vector<std::string> tree = {
    "C:UTIL/BIN", "C:UTIL/DOC", "C:DOS", "C:GAMES/WG/SAVE", "C:GAMES/WORMS",
    "C:1994",     "C:_TMP",     "C:A.B/C.D", "C:AB", "C:A/X", "C:B",
    "C:WORK/SRC/LIB/OLD", "C:WORK/DOC", "C:~X~1", "C:$$$",
};

// A drive whose disk is missing: the critical-error handler turns DOS's
// question into a failed call, so the drive is reported unavailable and
// the start drive is current again.
TEST(DosBox, DriveWithoutDiskFailsWithoutAQuestion) {
    runScenario({"nodisk",
                 {"C", "A!"},
                 {"C:UTIL"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"FAKE24", "", NOT_CHECKED, nullptr},
                     {"QD UTIL", "", 0, "C:\\UTIL"},
                     {"QD A:\\", "A: is unavailable.\n", 3, "C:\\UTIL"},
                     {"QD A:\\X", "A: is unavailable.\n", 3, "C:\\UTIL"},
                     {"QD @CA", "Creating \"c:/qddirs.dat\".\nDrive C has 1 directories.\n"
                                "Drive A will be ignored.\n", 0, "C:\\UTIL"},
                     {"QD +A:\\NEW", "Unable to create \"A:\\NEW\".\n", 4, "C:\\UTIL"},
                     {"QD", nullptr, 0, "C:\\UTIL"},
                 },
                 {"C:QDDIRS.DAT"}});
}

// Long-name drives: the volume information, the long change and make of
// directories and the full path take their long-name form on DOS as on the
// hosted build, for names that are 8.3 names already.
TEST(DosBox, LongNameServices) {
    runScenario({"lfn",
                 {"C+"},
                 {"C:UTIL/BIN", "C:GAMES/WG"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"FAKELFN", "", NOT_CHECKED, nullptr},
                     {"QD @C", nullptr, 0, nullptr},
                     {"QD UTIL\\BIN", "", 0, "C:\\UTIL\\BIN"},
                     {"QD ..\\NOWHERE", "\"c:../nowhere\" is an invalid path.\n", 3, nullptr},
                     {"QD +\\GAMES\\NEW\\SUB", nullptr, 0, nullptr},
                     {"QD ++\\TOOLS\\X", nullptr, 0, "C:\\TOOLS\\X"},
                     {"QD SUB", "", 0, "C:\\GAMES\\NEW\\SUB"},
                     {"QD 0,G", " 1 = c:/GAMES\n", 0, nullptr},
                     {"QD", "\n Current directory = c:/GAMES/NEW/SUB\nPrevious directory = c:/TOOLS/X\n"
                            "                 2 = c:/UTIL/BIN\n                 3 = c:/\n\n"
                            "Directory structure file = c:/QDDIRS.DAT\n", 0, nullptr},
                     {"QD -\\GAMES\\NEW", nullptr, 0, "C:\\GAMES\\NEW"},
                 },
                 {"C:QDDIRS.DAT"}});
}

TEST(DosBox, CompanionMissingAndLoading) {
    runScenario({"companion",
                 {"C"},
                 {"C:UTIL"},
                 {
                     {"QD", MUST_RUN, 1, "C:\\"},
                     {"QD ?", MUST_RUN, 1, nullptr},
                     {"QD UTIL", MUST_RUN, 1, "C:\\"},
                     {"QDRES", LOADED, 0, nullptr},
                     {"QDRES", "qdres: already resident on multiplex number 0, structure file "
                               "C:\\QDDIRS.DAT.\n", 0, nullptr},
                     {"QDRES /U", "qdres: unloaded from multiplex number 0.\n", 0, nullptr},
                     {"QDRES /U", "qdres: not resident; nothing to unload.\n", 1, nullptr},
                     {"QD", MUST_RUN, 1, nullptr},
                     // Refusals go to standard error.
                     {"QDRES QDDIRS.DAT", "", 2, nullptr},
                     {"QDRES C:\\QDDIRS", "", 2, nullptr},
                     {"QDRES /X", "", 2, nullptr},
                     {"QDRES A B", "", 2, nullptr},
                     {"QDRES /?", nullptr, 0, nullptr, true},
                     {"QDRES C:\\OTHER.DAT", nullptr, 0, nullptr},
                     {"QDRES", "qdres: already resident on multiplex number 0, structure file "
                               "C:\\OTHER.DAT; to change it, run qdres /U first.\n", 0, nullptr,
                      true},
                     {"QD", nullptr, 0, nullptr},
                 },
                 {}});
}

TEST(DosBox, UsageStatusAndDirectMoves) {
    runScenario({"moves",
                 {"C", "D"},
                 {"C:UTIL/BIN", "C:GAMES/WG", "D:DATA"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD", nullptr, 0, "C:\\"},
                     {"QD ?", nullptr, 0, nullptr},
                     {"QD /?", nullptr, 0, nullptr},
                     {"QD UTIL\\BIN", "", 0, "C:\\UTIL\\BIN"},
                     {"QD ..", "", 0, "C:\\UTIL"},
                     {"QD \\GAMES\\WG", "", 0, "C:\\GAMES\\WG"},
                     {"QD ...", "", 0, "C:\\"},
                     {"QD GA*", "", 0, "C:\\GAMES"},
                     {"QD NOWHERE\\X", "\"c:nowhere/x\" is an invalid path.\n", 3,
                      "C:\\GAMES"},
                     {"QD Q:\\", "Q: is an invalid drive.\n", 3, "C:\\GAMES"},
                     {"QD D:\\DATA", "", 0, "D:\\DATA"},
                     {"QD C:", "", 0, "C:\\GAMES"},
                     {"QD", nullptr, 0, nullptr},
                 },
                 {}});
}

TEST(DosBox, HistoryAndPreservedStackSurviveRuns) {
    runScenario({"history",
                 {"C"},
                 {"C:UTIL/BIN", "C:DOS", "C:GAMES/WG"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD UTIL", "", 0, "C:\\UTIL"},
                     {"QD \\DOS", "", 0, "C:\\DOS"},
                     {"QD \\GAMES\\WG", "", 0, "C:\\GAMES\\WG"},
                     {"QD", nullptr, 0, nullptr},
                     {"QD ;", "", 0, "C:\\DOS"},
                     {"QD ;;", nullptr, 0, nullptr},
                     {"QD ;3", nullptr, NOT_CHECKED, nullptr},
                     {"QD ! \\UTIL\\BIN", "", 0, "C:\\UTIL\\BIN"},
                     {"QD ! \\DOS", "", 0, "C:\\DOS"},
                     {"QD", nullptr, 0, nullptr},
                     {"QD !", "", 0, "C:\\UTIL\\BIN"},
                     {"QD !", nullptr, 0, nullptr},
                     {"QD !", "", 6, nullptr},
                     {"QD", nullptr, 0, nullptr},
                 },
                 {}});
}

// Directories of 60 characters and more fill the 133-byte areas of the
// companion's block: the history keeps what fits, and a push that does
// not fit makes the move but ends with 7.
TEST(DosBox, LongPathsFillTheBlocksAreas) {
    const std::string a = "C:AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA";
    const std::string b = "C:BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB";
    const std::string c = "C:CCCCCCCC/CCCCCCCC/CCCCCCCC/CCCCCCCC/CCCCCCCC/CCCCCCCC/CC";
    auto dos = [](const std::string &item) {
        std::string p = "\\" + item.substr(2);
        std::replace(p.begin(), p.end(), '/', '\\');
        return p;
    };
    runScenario({"areas",
                 {"C"},
                 {a, b, c},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD " + dos(a), "", 0, nullptr},
                     {"QD " + dos(b), "", 0, nullptr},
                     {"QD " + dos(c), "", 0, nullptr},
                     {"QD \\", "", 0, nullptr},
                     {"QD", nullptr, 0, nullptr},
                     {"QD ;2", nullptr, 0, nullptr},
                     {"QD ! " + dos(a), "", 0, nullptr},
                     {"QD ! " + dos(b), "", 0, nullptr},
                     {"QD ! " + dos(c), "", 7, nullptr},
                     {"QD", nullptr, 0, nullptr},
                     {"QD !", "", 0, nullptr},
                     {"QD !", "", 0, nullptr},
                     {"QD !", "", 6, nullptr},
                     {"QD", nullptr, 0, nullptr},
                 },
                 {}});
}

TEST(DosBox, CreateRescanAndSearch) {
    runScenario({"search",
                 {"C", "D"},
                 {"C:UTIL/BIN", "C:GAMES/WG/SAVE", "C:GAMES/WORMS", "C:WORK/GO", "D:WIN/GAMES"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD W", "Unable to open \"c:/qddirs.dat\".\n", 2, "C:\\"},
                     {"QD @CD", nullptr, 0, "C:\\"},
                     {"QD WG", "", 0, "C:\\GAMES\\WG"},
                     {"QD W G", nullptr, 0, nullptr},
                     {"QD 0,W", nullptr, 0, nullptr},
                     {"QD 2,W", nullptr, 0, nullptr},
                     {"QD \\", "", 0, "C:\\"},
                     {"QD G W /SAVE", "", 0, "C:\\GAMES\\WG\\SAVE"},
                     {"QD E:X", nullptr, 3, nullptr},
                     {"QD ZZ", "No match found.\n", 3, nullptr},
                     {"MD C:\\GAMES\\ZOO", "", NOT_CHECKED, nullptr},
                     {"QD ZOO", "No match found.\n", 3, nullptr},
                     {"QD @", nullptr, 0, nullptr},
                     {"QD ZOO", "", 0, "C:\\GAMES\\ZOO"},
                     {"QD #TMP", nullptr, 0, nullptr},
                     {"QD #TMP W", nullptr, 2, nullptr},
                 },
                 {"C:QDDIRS.DAT"}});
}

TEST(DosBox, AddAndRemoveWithTheirReports) {
    runScenario({"maintain",
                 {"C", "D"},
                 {"C:UTIL/BIN", "C:DOS", "C:OLD/A/B", "D:GAMES/WG"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD @C", nullptr, 0, nullptr},
                     {"QD +NEW\\SUB", nullptr, 0, "C:\\"},
                     {"QD SUB", "", 0, "C:\\NEW\\SUB"},
                     {"QD ++\\NEW\\TWO", nullptr, 0, "C:\\NEW\\TWO"},
                     {"QD +", nullptr, 0, nullptr},
                     {"QD -\\OLD", nullptr, 0, nullptr},
                     {"QD \\OLD", nullptr, 3, nullptr},
                     {"QD --\\DOS", nullptr, 0, nullptr},
                     {"QD \\DOS", "", 0, "C:\\DOS"},
                     {"QD -\\NOTHERE", nullptr, 5, nullptr},
                     {"QD -", "", 0, nullptr},
                     {"QD +\\DOS\\A\\B\\C", nullptr, 0, nullptr},
                     {"QD ++Q:\\X", nullptr, NOT_CHECKED, nullptr},
                     {"QD \\", "", 0, "C:\\"},
                     {"QD +", "Updating drive C of \"C:\\QDDIRS.DAT\" : 9 directories.\n", 0,
                      nullptr},
                     {"QD +D:\\", nullptr, 0, nullptr},
                     {"QD WG", "", 0, "D:\\GAMES\\WG"},
                     {"QD -C:\\", nullptr, NOT_CHECKED, nullptr},
                     {"QD C:", nullptr, 0, nullptr},
                     {"QD -C:\\", nullptr, NOT_CHECKED, nullptr},
                 },
                 {"C:QDDIRS.DAT"}});
}

TEST(DosBox, StructureFileIsTheSameBytes) {
    std::vector<std::string> dirs = tree;
    dirs.push_back("D:GAMES");
    dirs.push_back("D:_TMP");
    runScenario({"format",
                 {"C", "D", "E"},
                 dirs,
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD @CDE", nullptr, 0, nullptr},
                     {"QD 0,A", nullptr, 0, nullptr},
                     {"QD ##ONE", "", 0, nullptr},
                     {"QD @C", nullptr, 0, nullptr},
                 },
                 {"C:QDDIRS.DAT", "C:QDDIRS.ONE"}});
}

// A drive of 1,220 directories with names of full length: the entry list
// and its texts must fit beside the program in DOS memory.
TEST(DosBox, LargeDriveFitsInMemory) {
    std::vector<std::string> dirs;
    char name[64];
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 11; ++b)
            for (int c = 0; c < 10; ++c) {
                snprintf(name, sizeof name, "C:TOPLEV%02d/MIDDLE%02d/BOTTOM%02d.EXT", a, b, c);
                dirs.push_back(name);
            }
    dirs.push_back("D:ONE/TWO");
    runScenario({"large",
                 {"C", "D"},
                 dirs,
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 1220 directories.\n", 0,
                      nullptr},
                     {"QD \\TOPLEV05", "", 0, "C:\\TOPLEV05"},
                     {"QD +", nullptr, 0, nullptr},
                     {"QD \\", "", 0, "C:\\"},
                     {"QD +", nullptr, 0, nullptr},
                     {"QD TOPLEV09 MIDDLE10 BOTTOM09", "", 0, "C:\\TOPLEV09\\MIDDLE10\\BOTTOM09.EXT"},
                     // Updates of a drive behind the large section copy it
                     // as a whole.
                     {"QD +D:\\ONE", nullptr, 0, nullptr},
                     {"QD -D:\\ONE\\TWO", nullptr, 0, nullptr},
                     {"QD TWO", "No match found.\n", 3, nullptr},
                 },
                 {"C:QDDIRS.DAT"}});
}

// DOS only: the companion cannot take itself out of INT 2Dh when another
// program has hooked it since, says so, and keeps answering through it.
TEST(DosBox, UnloadRefusedBehindAnotherHook) {
    DosMachine dos;
    mkdir(dos.host('C').c_str(), 0755);
    copyFile(QD_COM, dos.root + "/T/QD.COM");
    copyFile(QDRES_COM, dos.root + "/T/QDRES.COM");
    copyFile(HOOK2D_COM, dos.root + "/T/HOOK2D.COM");
    std::vector<Step> steps = {
        {"QDRES", LOADED, 0, nullptr},
        {"HOOK2D", "", 0, nullptr},
        {"QDRES /U", "qdres: cannot unload: another program has hooked INT 2Dh after qdres; "
                     "unload it first.\n", 1, nullptr},
        {"QD C:\\", "", 0, "C:\\"},
        {"QDRES", "qdres: already resident on multiplex number 0, structure file "
                  "C:\\QDDIRS.DAT.\n", 0, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C"}, steps, got, log)) << log;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].command);
        EXPECT_EQ(got[i].out, steps[i].out);
        EXPECT_EQ(got[i].code, steps[i].code);
        if (steps[i].cwd) EXPECT_EQ(got[i].cwd, steps[i].cwd);
    }
}

// DOS only: loading keeps a little memory, unloading gives all of it back
// (the resident part and the environment, which the companion frees).
TEST(DosBox, UnloadGivesTheMemoryBack) {
    DosMachine dos;
    mkdir(dos.host('C').c_str(), 0755);
    copyFile(QDRES_COM, dos.root + "/T/QDRES.COM");
    std::vector<Step> steps = {
        {"MEM", nullptr, NOT_CHECKED, nullptr},
        {"QDRES", LOADED, 0, nullptr},
        {"MEM", nullptr, NOT_CHECKED, nullptr},
        {"QDRES /U", "qdres: unloaded from multiplex number 0.\n", 0, nullptr},
        {"MEM", nullptr, NOT_CHECKED, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C"}, steps, got, log)) << log;
    EXPECT_EQ(got[1].out, steps[1].out);
    EXPECT_EQ(got[3].out, steps[3].out);
    EXPECT_NE(got[0].out, got[2].out) << "MEM shows no memory kept while resident";
    EXPECT_EQ(got[0].out, got[4].out) << "memory was not given back:\n" << got[4].out;
}

// A tree deeper than DOS's 63 characters (DOSBox itself would go deeper;
// the DOS build refuses as DOS does), moves between the current directories
// of two drives, and removal of trees with files, also of the current
// directory, which is emptied and kept.
TEST(DosBox, DeepPathsDrivesAndRemoval) {
    const char *deep = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG/HHHHHHHH";
    runScenario({"deep",
                 {"C", "D"},
                 {"C:OLD/A/B", std::string("C:") + deep, "D:X/Y", "C:KEEP",
                  // 31 levels, the deepest that 63 characters allow: the
                  // scan and the removal recurse once a level.
                  "C:Z/A/B/C/D/E/F/G/H/I/J/K/L/M/N/O/P/Q/R/S/T/U/V/W/X/Y/Z/A/B/C/D"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD @CD", "Creating \"c:/qddirs.dat\".\nDrive C has 42 directories.\n"
                                "Drive D has 2 directories.\n", 0, nullptr},
                     {"QD Z A B C D E F G H I J K L M N O P Q R S T U V W X Y Z A B C D", "", 0,
                      "C:\\Z\\A\\B\\C\\D\\E\\F\\G\\H\\I\\J\\K\\L\\M\\N\\O\\P\\Q\\R\\S\\T"
                      "\\U\\V\\W\\X\\Y\\Z\\A\\B\\C\\D"},
                     {"QD +", nullptr, 0, nullptr},
                     {"QD \\", "", 0, "C:\\"},
                     {"QD -\\Z", nullptr, 0, "C:\\"},
                     {"QD D:\\X\\Y", "", 0, "D:\\X\\Y"},
                     {"QD C:\\KEEP", "", 0, "C:\\KEEP"},
                     {"QD D:", "", 0, "D:\\X\\Y"},
                     {"QD C:..", "", 0, "C:\\"},
                     {"QD -C:\\OLD", nullptr, 0, "C:\\"},
                     {"QD HHHHHHHH", "No match found.\n", 3, nullptr},
                     {"QD GGGGGGGG", "", 0,
                      "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG"},
                     {"QD \\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG"
                      "\\HHHHHHHH", nullptr, 3, nullptr},
                     {"QD ;", "", 0, "C:\\"},
                     {"QD", nullptr, 0, nullptr},
                     {"QD C:\\KEEP\\", "", 0, "C:\\KEEP"},
                     {"QD C:/OLD", nullptr, 3, nullptr},
                     {"QD c:\\keep", "", 0, "C:\\KEEP"},
                     {"QD +C:\\KEEP\\NEW.DIR", nullptr, 0, nullptr},
                     {"QD +C:\\KEEP\\TOOLONGNAME", nullptr, 0, nullptr},
                     {"QD C:\\KEEP\\TOOLONGNAME", "", 0, "C:\\KEEP\\TOOLONGN"},
                     {"QD -C:\\KEEP", nullptr, 0, nullptr},
                 },
                 {"C:QDDIRS.DAT"},
                 {"C:OLD/F.TXT", "C:OLD/A/G.TXT", "C:OLD/A/B/H", "C:KEEP/FILE.TXT"}});
}

// The first of several names that start alike, the listing of all matches,
// history numbers at both ends, the extension commands, and a file standing
// where a directory should be made.
TEST(DosBox, MatchesExtensionsAndFilesInTheWay) {
    runScenario({"names",
                 {"C"},
                 {"C:WZ", "C:WA", "C:WM", "C:WB", "C:W_", "C:W1", "C:W"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD @C", nullptr, 0, nullptr},
                     {"QD 0,W", " 1 = c:/w\n 2 = c:/w1\n 3 = c:/wa\n 4 = c:/wb\n 5 = c:/wm\n"
                                " 6 = c:/wz\n 7 = c:/w_\n", 0, "C:\\"},
                     {"QD 3,W", "", 0, "C:\\WA"},
                     {"QD 3,W", "", 0, "C:\\WB"},
                     // A number past 32 bits saturates as a DOS long does,
                     // to a match number of -1: a listing.
                     {"QD 4294967298,W", nullptr, 0, "C:\\WB"},
                     {"QD FILE.TXT", "No match found.\n", 3, "C:\\WB"},
                     {"QD \\FILE.TXT", "\"c:/file.txt\" is an invalid path.\n", 3, nullptr},
                     {"QD ;0", "", 0, "C:\\WB"},
                     {"QD ;9", nullptr, NOT_CHECKED, nullptr},
                     {"QD ##", "", 0, nullptr},
                     {"QD #X W", "Unable to open \"c:/qddirs.x\".\n", 2, nullptr},
                     {"QD C:\\WA\\.", "", 0, "C:\\WA"},
                     {"QD +C:\\FILE.TXT", "Unable to create \"C:\\FILE.TXT\".\n", 4, nullptr},
                     {"QD +C:\\FILE.TXT\\SUB", "Unable to create \"C:\\FILE.TXT\\SUB\".\n", 4,
                      nullptr},
                     {"QD -C:\\", nullptr, 0, nullptr},
                     {"QD +C:\\WA", nullptr, 0, nullptr},
                 },
                 {"C:QDDIRS.DAT"},
                 {"C:FILE.TXT"}});
}

// Drive letters that cannot be scanned, '?' only in the first argument,
// "#" alone, relative and wildcard targets, and removal of trees that hold
// read-only files.
TEST(DosBox, CommandEdgesAndReadOnlyFiles) {
    runScenario({"edges",
                 {"C"},
                 {"C:RO/SUB", "C:W"},
                 {
                     {"QDRES", LOADED, 0, nullptr},
                     {"QD @CQ1", "Creating \"c:/qddirs.dat\".\nDrive C has 3 directories.\n"
                                 "Drive Q will be ignored.\nDrive 1 will be ignored.\n", 0, nullptr},
                     {"QD -\\RO", "", 0, "C:\\"},
                     {"QD #", "", 0, nullptr},
                     {"QD ## W", "", 0, "C:\\W"},
                     {"QD x?", nullptr, 0, nullptr},
                     {"QD W ?", "No match found.\n", 3, nullptr},
                     {"QD \\W\\..\\W", "", 0, "C:\\W"},
                     {"QD C:W", "No match found.\n", 3, nullptr},
                     {"QD \\", "", 0, "C:\\"},
                     {"QD w*", "", 0, "C:\\W"},
                     {"QD ..\\w*", "", 0, "C:\\W"},
                     {"QD \\", "", 0, "C:\\"},
                     {"QD -W", "", 0, nullptr},
                 },
                 {"C:QDDIRS.DAT"},
                 {"C:RO/F.TXT,ro", "C:RO/SUB/G.TXT,ro", "C:W/H.TXT,ro"}});
}

// DOS only: more directories than the heap holds.  The scan stops where the
// memory ends, says so, and writes a well-formed section of what it kept; a
// merge that cannot keep every old entry leaves the structure file as it was.
TEST(DosBox, MemoryRunsOutWithoutLosingTheFile) {
    DosMachine dos;
    // C: 800 directories of 62 characters below a chain of six; D: 100 new
    // directories, where QDDIRS.ONE lists 700 long old ones.
    const std::string chain = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF";
    ASSERT_EQ(system(("mkdir -p '" + dos.host('C', chain) + "' && cd '" + dos.host('C', chain) +
                      "' && for i in $(seq 1000 1799); do mkdir L000$i; done")
                         .c_str()),
              0);
    ASSERT_EQ(system(("mkdir -p '" + dos.host('D', "NEW") + "' && cd '" + dos.host('D', "NEW") +
                      "' && for i in $(seq 100 199); do mkdir N0000$i; done")
                         .c_str()),
              0);
    std::string one;
    {
        // One section of 700 entries of 62 characters, in entry order.
        std::vector<std::string> old;
        char name[80];
        for (int i = 0; i < 700; i++) {
            snprintf(name, sizeof name, "K%07d/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG", i);
            old.push_back(name);
        }
        one = "D" + std::string(108, '\0');
        one[5 + 4 * ('K' - 'A')] = char(109);
        for (auto &e : old) one += e + "\n";
        one += "\n";
    }
    ASSERT_EQ(checkStructure(one).error, "");
    writeWhole(dos.host('C', "QDDIRS.ONE"), one);
    copyFile(QD_COM, dos.root + "/T/QD.COM");
    copyFile(QDRES_COM, dos.root + "/T/QDRES.COM");
    std::vector<Step> steps = {
        {"QDRES", LOADED, 0, nullptr},
        {"QD @C", nullptr, 0, nullptr},
        {"QD FFFFFFFF", "", 0, nullptr},
        {"QD ##ONE", "", 0, nullptr},
        {"QD +D:\\NEW", "Not enough memory to update \"c:/qddirs.one\".\n", 2, nullptr},
    };
    std::vector<Outcome> got;
    std::string log;
    ASSERT_TRUE(dos.runAll({"C", "D"}, steps, got, log)) << log;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ": " + steps[i].command);
        if (steps[i].out) EXPECT_EQ(got[i].out, steps[i].out);
        EXPECT_EQ(got[i].code, steps[i].code);
    }

    // "Drive C has N directories." and the line that says the rest is out.
    const std::string head = "Creating \"c:/qddirs.dat\".\nDrive C has ";
    const std::string tail =
        " directories.\nNot enough memory for more directories: the rest of the drive was left "
        "out.\n";
    const std::string &scan = got[1].out;
    ASSERT_EQ(scan.compare(0, head.size(), head), 0) << scan;
    ASSERT_GT(scan.size(), head.size() + tail.size());
    ASSERT_EQ(scan.compare(scan.size() - tail.size(), tail.size(), tail), 0) << scan;
    int count = atoi(scan.c_str() + head.size());
    EXPECT_GT(count, 500);
    EXPECT_LT(count, 806);
    StructureCheck written = checkStructure(readWhole(dos.host('C', "QDDIRS.DAT")));
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.drives(), "C");
    EXPECT_EQ(int(written.entriesOf('C').size()), count);
    // The directories above the cut are all there: a directory is recorded
    // before the ones below it.
    EXPECT_EQ(got[2].cwd, "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF");

    EXPECT_TRUE(readWhole(dos.host('C', "QDDIRS.ONE")) == one) << "the merge lost old entries";
    EXPECT_FALSE(exists(dos.host('C', "QDDIRS.$~$")));
}

}  // namespace
