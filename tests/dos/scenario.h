// QD.COM and QDRES.COM on a DOS test bed, step for step beside the hosted
// build.
//
// A scenario is a tree of 8.3 directories and a list of command lines.  The
// same steps run twice: on a DOS bed (DOSBox, or FreeDOS under QEMU), from a
// batch file that sends each command's output to a file of its own and
// catches its exit code with IF ERRORLEVEL; and on the hosted build in a
// sandbox whose drives are `short` (the beds have no long-name services)
// unless a scenario gives the DOS side stand-ins for what it lacks,
// following the directory that each run leaves as a shell would.  Every
// step must print the same bytes (DOS ends lines with CR LF), end with the
// same code and leave the same current directory on both; where a step
// names what it expects, the DOS side must match that too.  The trees left
// on the drives must be the same, and structure files named by a scenario
// the same bytes.
#ifndef QD_TESTS_DOS_SCENARIO_H
#define QD_TESTS_DOS_SCENARIO_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

struct Step {
    std::string command;  // "QD w g", "QDRES /U", "MD C:\X", "REN C:\F G" or "DEL C:\F" (run by the shell)
    const char *out;      // nullptr: whatever the hosted build prints
    int code;             // -1: whatever the hosted build returns
    const char *cwd;      // nullptr: not fixed; otherwise "C:\UTIL" after the step
    // How the step is compared with the hosted build.
    enum Compare {
        SAME,         // text, code and directory
        DOS_WORDING,  // the text differs on purpose: only the code and directory
        DOS_ONLY,     // DOS alone does this; the hosted build skips the step
        DOS_SCREEN,   // as DOS_ONLY, and its output stays on the screen (a
                      // SCREEN step reads it back) instead of going to a file
    } compare = SAME;
    // DOS lists a directory's entries in their order on disk, the hosted
    // build by name: where the step ends depends on it.  cwd is where DOS
    // ends, this where the hosted build ends.
    const char *hostedCwd = nullptr;
    // Where the DOS text holds a count that depends on the memory free: the
    // end it must have (out stays nullptr then).
    const char *outEnd = nullptr;
};

struct Outcome {
    std::string out;
    int code = -1;
    std::string cwd;
};

// The beds a scenario runs on.
enum { ON_DOSBOX = 1, ON_FREEDOS = 2, ON_BOTH = 3 };

struct Scenario {
    const char *name;  // the test's name
    // Letters; "B!" is a drive without a disk, "C+" one with long names
    // (FAKELFN gives them to every drive), "A-" a write-protected disk.
    std::vector<std::string> drives;
    // "C:UTIL/BIN", made one by one in this order (parents first), which is
    // their order on a DOS disk.
    std::vector<std::string> dirs;
    std::vector<Step> steps;
    std::vector<std::string> files;  // compared byte for byte: "C:QDDIRS.DAT"
    std::vector<std::string> plant;  // files of the tree: "C:OLD/F.TXT", "C:OLD/G.TXT,ro"
    int beds = ON_BOTH;
    // A scan by the hosted build that writes C:\QDDIRS.DAT before the steps
    // ("@CD"), in a sandbox laid out as the scenario: its file, with the
    // entries of directories deeper than DOS goes, is put on both sides.
    std::string hostedScan;
};

const int NOT_CHECKED = -1;

// How a test names its scenario.
inline void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

// The scenarios that both beds run.
const std::vector<Scenario> &sharedScenarios();
// Those of them that bed (ON_DOSBOX or ON_FREEDOS) runs.
std::vector<Scenario> scenariosFor(int bed);
// A scenario's name as its test's name.
inline std::string scenarioName(const testing::TestParamInfo<Scenario> &info) {
    return info.param.name;
}

// A file of a scenario's tree: "C:OLD/G.TXT,ro".
struct Planted {
    char letter;
    std::string path;
    bool readOnly;
};
Planted planted(const std::string &item);

// One DOS machine for one scenario.
class DosBed {
public:
    virtual ~DosBed() {}
    // Makes the drives with their directories and files.
    virtual void lay(const Scenario &s) = 0;
    // Runs the steps in one session; false when it did not finish (a
    // program hung), with what the machine said in log.
    virtual bool run(const Scenario &s, std::vector<Outcome> &outcomes, std::string &log) = 0;
    // Every file and directory of a drive as "./GAMES/WG", one a line, sorted.
    virtual std::string tree(char letter) = 0;
    // A file's bytes; empty when it is missing.
    virtual std::string file(char letter, const std::string &path) = 0;
    // Puts a file with these bytes on the laid drive.
    virtual void put(char letter, const std::string &path, const std::string &bytes) = 0;
};

// Runs s on bed and on the hosted build and compares them.
void runScenario(const Scenario &s, DosBed &bed);

// Programs that stand in for DOS behaviour that a bed lacks, or look at the
// machine (its screen, its memory); the hosted side has the same behaviour
// built in, or nothing to look at, and skips them.
bool dosHelper(const std::string &command);
// A step that the hosted build skips.
inline bool dosOnly(const Step &step) {
    return step.compare == Step::DOS_ONLY || step.compare == Step::DOS_SCREEN;
}

// The batch file that runs steps: programs from tools ("T:\"), each step's
// output, exit code and current directory into outputs ("T:\O\"), helpers
// that the bed does not need left out, and last the line that ends the
// session.
std::string batchFile(const std::vector<Step> &steps, const std::string &tools,
                      const std::string &outputs, bool (*needs)(const std::string &helper),
                      const std::string &last);
// Reads what batchFile's steps left in the host folder dir.
std::vector<Outcome> readOutcomes(const std::string &dir, size_t count);

// Runs a shell command; returns its standard output.
std::string run(const std::string &command);
// "C:GAMES/WG" -> letter and path.
void splitDir(const std::string &item, char &letter, std::string &path);
void copyFile(const std::string &from, const std::string &to);

#endif
