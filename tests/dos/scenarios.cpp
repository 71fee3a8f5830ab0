// The scenarios that run on every DOS bed beside the hosted build.
#include <stdio.h>
#include <sys/stat.h>

#include <ctype.h>

#include <algorithm>
#include <deque>

#include "scenario.h"

namespace {

const char *MUST_RUN = "You must run \"QDRes\" first.\n";
const char *LOADED = "QDRes is resident on multiplex number 0. Structure file: C:\\QDDIRS.DAT\n";
const Step LOAD = {"QDRES", LOADED, 0, nullptr};
const char *UNLOADED = "QDRes is unloaded from multiplex number 0.\n";
const char *USAGE =
    "\n"
    "qd - change drive and directory quickly; qdres holds qd's memory\n"
    "Copyright (c) 2026 the qd developers. Version 1.0.\n"
    "\n"
    "qd           Display the current status.\n"
    "qd #[#]ext   Use file \"qddirs.ext\" for the directory structure\n"
    "              [and make it permanent].\n"
    "qd @dc       Create directory structure for drives D: and C:.\n"
    "qd @         Update directory structure (rescan drives).\n"
    "qd ....      Equivalent to \"qd ..\\..\\..\".\n"
    "qd;[;...|n]  Move to a previous directory (n = 0 is current directory).\n"
    "qd wg*       Move to first subdirectory starting with \"wg\".\n"
    "qd w/g       Move to subdirectory \"w\" subsubdirectory \"g\".\n"
    "qd wg        Move to subdirectory \"wg\". If that fails search\n"
    "              for a directory that starts with \"wg\".\n"
    "qd w g       Search for a directory starting with \"w\" that\n"
    "              has a subdirectory starting with \"g\".\n"
    "qd w g /h    As above, then move to subsubdirectory \"h\".\n"
    "qd n,partial Select the nth match (or n+1 if already in nth).\n"
    "qd +         Add the current directory and its subdirs to the file.\n"
    "qd +[+]path  Create path if necessary, add it to the file [and move to it].\n"
    "qd -[-]path  Remove path from the file [but don't delete it from disk].\n"
    "qd ! path    Move to path, preserving the current directory on the stack.\n"
    "qd !         Move to the last preserved directory.\n"
    "\n"
    "Searches always begin from the root directory.\n";

// A tree of 8.3 names that exercises the entry order: digits, '_', '~' and
// other non-letters first, extensions, shared first letters at several
// depths, and a deep chain.
const std::vector<std::string> tree = {
    "C:UTIL/BIN", "C:UTIL/DOC", "C:DOS", "C:GAMES/WG/SAVE", "C:GAMES/WORMS",
    "C:1994",     "C:_TMP",     "C:A.B/C.D", "C:AB", "C:A/X", "C:B",
    "C:WORK/SRC/LIB/OLD", "C:WORK/DOC", "C:~X~1", "C:$$$",
};

// A drive C of tops x middles x bottoms directories below tops x middles
// below tops, each entry of a bottom one 30 characters long
// (BOTTOM00.EXT/MIDDLE00/TOPLEV00), and D:\ONE\TWO.
std::vector<std::string> threeLevels(int tops, int middles, int bottoms) {
    std::vector<std::string> dirs;
    char name[64];
    for (int a = 0; a < tops; ++a)
        for (int b = 0; b < middles; ++b)
            for (int c = 0; c < bottoms; ++c) {
                snprintf(name, sizeof name, "C:TOPLEV%02d/MIDDLE%02d/BOTTOM%02d.EXT", a, b, c);
                dirs.push_back(name);
            }
    dirs.push_back("D:ONE/TWO");
    return dirs;
}

std::vector<Scenario> build() {
    std::vector<Scenario> list;
    // A drive whose disk is missing: the critical-error handler turns DOS's
    // question into a failed call, so the drive is reported unavailable and
    // the start drive is current again.
    list.push_back({"DriveWithoutDiskFailsWithoutAQuestion",
                    {"C", "B!"},
                    {"C:UTIL"},
                    {
                        LOAD,
                        {"FAKE24", "", NOT_CHECKED, nullptr},
                        {"QD UTIL", "", 0, "C:\\UTIL"},
                        {"QD B:\\", "B: is unavailable.\n", 3, "C:\\UTIL"},
                        {"QD B:\\X", "B: is unavailable.\n", 3, "C:\\UTIL"},
                        {"QD @CB", "Creating \"c:/qddirs.dat\".\nDrive C has 1 directories.\n"
                                   "Drive B will be ignored.\n", 0, "C:\\UTIL"},
                        // No drive to scan: the file stays as it was.
                        {"QD @B", nullptr, 3, "C:\\UTIL"},
                        {"QD B:X", nullptr, 3, "C:\\UTIL"},
                        {"QD +B:\\NEW", "Unable to create \"B:\\NEW\".\n", 4, "C:\\UTIL"},
                        {"QD -B:\\NEW", nullptr, 5, "C:\\UTIL"},
                        {"QD", nullptr, 0, "C:\\UTIL"},
                    },
                    {"C:QDDIRS.DAT"}});

    // DOSBox lets the shell go deeper than DOS's 63 characters, where 47h
    // fails: QD cannot name the directory it runs in, so every relative
    // target of + and - is refused, a relative move fails, a simple name is
    // only searched for, and nothing on the disk changes.  (The hosted build
    // goes deeper than 71 characters, so it skips these steps.)
    {
        const char *deep = "\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG\\HHHHHHHH";
        const Step::Compare dosOnly = Step::DOS_ONLY;
        list.push_back({"RelativeTargetsFromPastThePathLimit",
                        {"C"},
                        {"C:AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG/HHHHHHHH/BUILD",
                         "C:AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG/HHHHHHHH/SUB",
                         "C:BUILD", "C:SUB"},
                        {
                            LOAD,
                            {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 9 directories.\n", 0,
                             nullptr, Step::DOS_WORDING},
                            {std::string("CD ") + deep, "", NOT_CHECKED, nullptr, dosOnly},
                            {"QD +MADE\\BELOW", "Unable to create \"C:MADE\\BELOW\".\n", 4, nullptr, dosOnly},
                            {"QD +", "Unable to create \"C:.\".\n", 4, nullptr, dosOnly},
                            {"QD ++MADE", "Unable to create \"C:MADE\".\n\"c:made\" is an invalid path.\n",
                             3, nullptr, dosOnly},
                            {"QD -BUILD", "Unable to remove \"C:BUILD\".\n", 5, nullptr, dosOnly},
                            {"QD --BUILD", "Unable to remove \"C:BUILD\".\n", 5, nullptr, dosOnly},
                            {"QD ..", "\"c:..\" is an invalid path.\n", 3, nullptr, dosOnly},
                            {"QD BU*", "\"c:bu*\" is an invalid path.\n", 3, nullptr, dosOnly},
                            {"QD SUB", "", 0, "C:\\SUB", dosOnly},
                            // The directory left was not one QD could name: the
                            // history is still empty.
                            {"QD ;", "", 0, "C:\\SUB", dosOnly},
                        },
                        {},
                        {"C:BUILD/F.TXT", "C:AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/"
                                          "GGGGGGGG/HHHHHHHH/BUILD/F.TXT"},
                        ON_DOSBOX});
    }

    // A structure file that the hosted build wrote holds entries of
    // directories deeper than DOS goes, longer than QD.COM's lines: the
    // search passes over them (the I run goes on behind IIIIIIII/..., and
    // no part of it matches), the listing leaves them out, and + and -
    // copy them through unchanged, in the changed section and behind it,
    // to the very bytes the hosted build writes.
    list.push_back({"LongEntriesOfTheHostedBuild",
                    {"C", "D"},
                    {"C:DEEP/AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG/HHHHHHHH/"
                     "IIIIIIII/JJJJJJJJ",
                     "C:A/B/C/D/E/F/G/H/I/ITX", "C:ISHORT", "C:GAMES",
                     "D:X/DEEPER/AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG"},
                    {
                        LOAD,
                        {"QD ITX", "", 0, "C:\\A\\B\\C\\D\\E\\F\\G\\H\\I\\ITX"},
                        {"QD \\", "", 0, "C:\\"},
                        {"QD 0,I", " 1 = c:/ishort\n 2 = c:/a/b/c/d/e/f/g/h/i\n 3 = c:/a/b/c/d/e/f/g/h/i/itx\n", 0,
                         "C:\\", Step::DOS_WORDING},
                        {"QD 0,I I", " 1 = c:/a/b/c/d/e/f/g/h/i/itx\n", 0, "C:\\", Step::DOS_WORDING},
                        {"QD +C:\\A\\B\\NEW", "", 0, "C:\\"},
                        {"QD +C:\\A\\B\\C\\D\\E\\F\\G\\H\\I\\IZ", "", 0, "C:\\"},
                        {"QD -C:\\ISHORT", "", 0, "C:\\"},
                        {"QD --C:\\GAMES", "", 0, "C:\\"},
                        {"QD +D:\\X\\NEW", "", 0, "C:\\"},
                        {"QD NEW", "", 0, "C:\\A\\B\\NEW"},
                        {"QD IZ", "", 0, "C:\\A\\B\\C\\D\\E\\F\\G\\H\\I\\IZ"},
                    },
                    {"C:QDDIRS.DAT"},
                    {},
                    ON_BOTH,
                    "@CD"});

    // Long-name drives: the volume information, the long change and make of
    // directories and the full path take their long-name form on DOS as on the
    // hosted build, for names that are 8.3 names already.  The structure
    // file is there before the first '@': a new file is named as DOS spells
    // it on DOS and as typed on the hosted build, and each keeps its name.
    list.push_back({"LongNameServices",
                    {"C+"},
                    {"C:UTIL/BIN", "C:GAMES/WG"},
                    {
                        LOAD,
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
                    {"C:QDDIRS.DAT"},
                    {"C:QDDIRS.DAT"}});

    // A name of 79 characters, the longest the companion holds, and what
    // the companion says with it: the name on a line of its own.
    static const std::string longest =
        "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG\\HH\\QDDIRS.DAT";
    static const std::string loadedLongest =
        "QDRes is resident on multiplex number 0. Structure file:\n" + longest + "\n";
    static const std::string otherLongest =
        "QDRes is already resident on multiplex number 0. Structure file:\n" + longest +
        "\nTo use C:\\OTHER.DAT instead, unload QDRes first (QDRES /U).\n";
    list.push_back({"CompanionMissingAndLoading",
                    {"C"},
                    {"C:UTIL"},
                    {
                        {"QD", MUST_RUN, 1, "C:\\"},
                        {"QD ?", MUST_RUN, 1, nullptr},
                        {"QD -?", MUST_RUN, 1, nullptr},
                        // "/?" alone is answered without the companion.
                        {"QD /?", USAGE, 0, "C:\\"},
                        {"QD /? UTIL", USAGE, 0, "C:\\"},
                        {"QD UTIL", MUST_RUN, 1, "C:\\"},
                        LOAD,
                        {"QDRES", "QDRes is already resident on multiplex number 0. Structure "
                                  "file: C:\\QDDIRS.DAT\n", 0, nullptr},
                        {"QDRES /U", "QDRes is unloaded from multiplex number 0.\n", 0, nullptr},
                        {"QDRES /U", "QDRes is not resident; there is nothing to unload.\n", 1,
                         nullptr},
                        {"QD", MUST_RUN, 1, nullptr},
                        // Refusals go to standard error.
                        {"QDRES C:\\QDDIRS", "", 2, nullptr},
                        {"QDRES /X", "", 2, nullptr},
                        {"QDRES A B", "", 2, nullptr},
                        {"QDRES " + longest + "X", "", 2, nullptr},
                        {"QDRES /?", nullptr, 0, nullptr},
                        // A name without a drive or path is made a full
                        // path, as DOS utilities do; the hosted build
                        // refuses it.
                        {"CD UTIL", "", NOT_CHECKED, "C:\\UTIL", Step::DOS_ONLY},
                        {"QDRES QDDIRS.DAT", "QDRes is resident on multiplex number 0. Structure "
                                             "file: C:\\UTIL\\QDDIRS.DAT\n", 0, nullptr,
                         Step::DOS_ONLY},
                        {"QDRES /U", nullptr, 0, nullptr, Step::DOS_ONLY},
                        {"CD \\", "", NOT_CHECKED, "C:\\", Step::DOS_ONLY},
                        {"QDRES " + longest, loadedLongest.c_str(), 0, nullptr},
                        {"QDRES C:\\OTHER.DAT", otherLongest.c_str(), 0, nullptr},
                        {"QD", nullptr, 0, nullptr},
                    },
                    {}});

    list.push_back({"UsageStatusAndDirectMoves",
                    {"C", "D"},
                    {"C:UTIL/BIN", "C:GAMES/WG", "D:DATA"},
                    {
                        LOAD,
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

    list.push_back({"HistoryAndPreservedStackSurviveRuns",
                    {"C"},
                    {"C:UTIL/BIN", "C:DOS", "C:GAMES/WG"},
                    {
                        LOAD,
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

    // Directories of 60 characters and more fill the 133-byte areas of the
    // companion's block: the history keeps what fits, and a push that does
    // not fit makes the move but ends with 7.
    {
        const std::string a = "C:AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA/AAAAAAAA";
        const std::string b = "C:BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB/BBBBBBBB";
        const std::string c = "C:CCCCCCCC/CCCCCCCC/CCCCCCCC/CCCCCCCC/CCCCCCCC/CCCCCCCC/CC";
        auto dos = [](const std::string &item) {
            std::string p = "\\" + item.substr(2);
            std::replace(p.begin(), p.end(), '/', '\\');
            return p;
        };
        static std::deque<std::string> cwds;
        auto cwd = [&](const std::string &item) {
            cwds.push_back("C:" + dos(item));
            return cwds.back().c_str();
        };
        auto shown = [](const std::string &item) {
            std::string p = "c:/" + item.substr(2);
            std::transform(p.begin(), p.end(), p.begin(), ::tolower);
            return p;
        };
        const std::string tail = "\n\nDirectory structure file = c:/qddirs.dat\n";
        static const std::string status1 = "\n Current directory = c:/\nPrevious directory = " +
                                           shown(c) + "\n                 2 = " + shown(b) + tail;
        static const std::string status2 =
            "\n Current directory = " + shown(c) + "\nPrevious directory = c:/" + tail;
        static const std::string status3 = "\n Current directory = " + shown(b) +
                                           "\nPrevious directory = c:/\n                 2 = " + shown(c) + tail;
        list.push_back({"LongPathsFillTheBlocksAreas",
                        {"C"},
                        {a, b, c},
                        {
                            LOAD,
                            {"QD " + dos(a), "", 0, nullptr},
                            {"QD " + dos(b), "", 0, nullptr},
                            {"QD " + dos(c), "", 0, nullptr},
                            {"QD \\", "", 0, nullptr},
                            // The hosted build's areas hold more: from here on
                            // the steps are DOS's alone.
                            {"QD", status1.c_str(), 0, nullptr, Step::DOS_ONLY},
                            {"QD ;2", "", 0, cwd(b), Step::DOS_ONLY},
                            {"QD ! " + dos(a), "", 0, cwd(a), Step::DOS_ONLY},
                            {"QD ! " + dos(b), "", 0, cwd(b), Step::DOS_ONLY},
                            {"QD ! " + dos(c), "", 7, cwd(c), Step::DOS_ONLY},
                            {"QD", status2.c_str(), 0, nullptr, Step::DOS_ONLY},
                            {"QD !", "", 0, cwd(a), Step::DOS_ONLY},
                            {"QD !", "", 0, cwd(b), Step::DOS_ONLY},
                            {"QD !", "", 6, cwd(b), Step::DOS_ONLY},
                            {"QD", status3.c_str(), 0, nullptr, Step::DOS_ONLY},
                        },
                        {}});
    }

    list.push_back({"CreateRescanAndSearch",
                    {"C", "D"},
                    {"C:UTIL/BIN", "C:GAMES/WG/SAVE", "C:GAMES/WORMS", "C:WORK/GO", "D:WIN/GAMES"},
                    {
                        LOAD,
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

    // A run broken off between deleting the old file and renaming the new
    // one (DOS cannot rename over a file) leaves the temporary file alone;
    // the next run that needs the structure file takes it back.
    list.push_back({"TakesBackAnInterruptedReplacement",
                    {"C"},
                    {"C:UTIL/BIN", "C:DOS"},
                    {
                        {"QDRES", LOADED, 0, nullptr},
                        {"QD @C", nullptr, 0, nullptr},
                        {"REN C:\\QDDIRS.DAT QDDIRS.$~$", nullptr, NOT_CHECKED, nullptr},
                        {"QD BI", "", 0, "C:\\UTIL\\BIN"},
                        {"QD +\\NEW", nullptr, 0, nullptr},
                        {"QD NE", "", 0, "C:\\NEW"},
                    },
                    {"C:QDDIRS.DAT"}});

    list.push_back({"AddAndRemoveWithTheirReports",
                    {"C", "D"},
                    {"C:UTIL/BIN", "C:DOS", "C:OLD/A/B", "D:GAMES/WG"},
                    {
                        LOAD,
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

    {
        std::vector<std::string> dirs = tree;
        dirs.push_back("D:GAMES");
        dirs.push_back("D:_TMP");
        list.push_back({"StructureFileIsTheSameBytes",
                        {"C", "D", "E"},
                        dirs,
                        {
                            LOAD,
                            {"QD @CDE", nullptr, 0, nullptr},
                            {"QD 0,A", nullptr, 0, nullptr},
                            {"QD ##ONE", "", 0, nullptr},
                            {"QD @C", nullptr, 0, nullptr},
                        },
                        {"C:QDDIRS.DAT", "C:QDDIRS.ONE"}});
    }

    // A drive of 1,220 directories with names of full length: the entry list
    // and its texts must fit beside the program in DOS memory.
    {
        std::vector<std::string> dirs = threeLevels(10, 11, 10);
        list.push_back({"LargeDriveFitsInMemory",
                        {"C", "D"},
                        dirs,
                        {
                            LOAD,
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

    // Ctrl-Break (BREAKAT raises INT 23h at a chosen DOS call of QD.COM)
    // during a rescan, an add and a removal: each run ends with exit code 9
    // as if it had not started, with the drives and their directories put
    // back and no temporary file left, so the hosted build, which skips
    // those runs, ends with the same trees and the same structure file.
    // Interrupted between the deletion of the old file and the renaming of
    // the new one, a run leaves the new file under the temporary name, and
    // the next run that needs the structure file takes it back.
    {
        std::vector<std::string> dirs = {"C:UTIL/BIN", "D:X/Y"};
        char name[32];
        for (int i = 0; i < 150; ++i) {
            snprintf(name, sizeof name, "D:BIG/D%03d", i);
            dirs.push_back(name);
        }
        const Step backOnD = {"QD D:", "", 0, "D:\\X"};
        const Step backOnC = {"QD C:", "", 0, "C:\\UTIL"};
        list.push_back({"CtrlBreakUndoesTheRun",
                        {"C", "D"},
                        dirs,
                        {
                            LOAD,
                            {"QD @CD", nullptr, 0, nullptr},
                            {"QD \\UTIL", "", 0, "C:\\UTIL"},
                            {"QD D:\\X", "", 0, "D:\\X"},
                            backOnC,
                            {"BREAKAT 3B 100", "", NOT_CHECKED, nullptr},
                            {"QD @", "Updating \"c:/qddirs.dat\".\nDrive C has 2 directories.\nDrive D ",
                             9, "C:\\UTIL", Step::DOS_ONLY},
                            backOnD,
                            backOnC,
                            {"BREAKAT 3B 50", "", NOT_CHECKED, nullptr},
                            {"QD +D:\\BIG", "", 9, "C:\\UTIL", Step::DOS_ONLY},
                            backOnD,
                            backOnC,
                            {"BREAKAT 3B 50", "", NOT_CHECKED, nullptr},
                            {"QD -D:\\BIG", "", 9, "C:\\UTIL", Step::DOS_ONLY},
                            backOnD,
                            backOnC,
                            // Interrupted in the middle of the deletion: what
                            // is deleted stays deleted, the database no longer
                            // lists the tree, and a second run deletes the rest.
                            {"BREAKAT 3A 3", "", NOT_CHECKED, nullptr},
                            {"QD -D:\\BIG", "", 9, "C:\\UTIL", Step::DOS_ONLY},
                            backOnD,
                            backOnC,
                            {"QD -D:\\BIG", "", 0, "C:\\UTIL"},
                            // The window of the replacement.
                            {"MD C:\\NEW", "", NOT_CHECKED, nullptr},
                            {"BREAKAT 56 1", "", NOT_CHECKED, nullptr},
                            {"QD +C:\\NEW", "", 9, "C:\\UTIL", Step::DOS_ONLY},
                            {"QD NEW", "", 0, "C:\\NEW", Step::DOS_ONLY},
                            {"QD \\UTIL", "", 0, "C:\\UTIL"},
                            {"QD +C:\\NEW", "", 0, "C:\\UTIL"},
                            {"QD NEW", "", 0, "C:\\NEW"},
                        },
                        {"C:QDDIRS.DAT"}});
    }

    // The message of an interrupted run starts a line of its own on the
    // screen, also where the key came in the middle of a progress line, and
    // only there: with standard output in a file, the file keeps the cut
    // line and the screen has the message alone.
    {
        std::vector<std::string> dirs = {"C:UTIL/BIN", "D:X/Y"};
        char name[32];
        for (int i = 0; i < 150; ++i) {
            snprintf(name, sizeof name, "D:BIG/D%03d", i);
            dirs.push_back(name);
        }
        const char *message = "Interrupted; the structure file was left as it was.\n";
        static const std::string onScreen =
            std::string("Updating \"c:/qddirs.dat\".\nDrive C has 2 directories.\nDrive D\n") +
            message;
        list.push_back({"InterruptedRunSaysSoOnALineOfItsOwn",
                        {"C", "D"},
                        dirs,
                        {
                            LOAD,
                            {"QD @CD", nullptr, 0, nullptr},
                            {"SCREEN C", "", NOT_CHECKED, nullptr},
                            {"BREAKAT 4E 60", "", NOT_CHECKED, nullptr},
                            {"QD @", nullptr, 9, "C:\\", Step::DOS_SCREEN},
                            {"SCREEN", onScreen.c_str(), NOT_CHECKED, nullptr},
                            {"SCREEN C", "", NOT_CHECKED, nullptr},
                            {"BREAKAT 4E 60", "", NOT_CHECKED, nullptr},
                            {"QD @", "Updating \"c:/qddirs.dat\".\nDrive C has 2 directories.\nDrive D ",
                             9, "C:\\", Step::DOS_ONLY},
                            {"SCREEN", message, NOT_CHECKED, nullptr},
                            {"QD D:", "", 0, "D:\\"},
                        },
                        {"C:QDDIRS.DAT"}});
    }

    // The companion's installer needs little memory: it loads with 16 KB
    // free, and what stays works as always once the memory is back.
    list.push_back({"CompanionLoadsInSixteenKilobytes",
                    {"C"},
                    {"C:UTIL"},
                    {
                        {"EATMEM 16", "", 0, nullptr},
                        LOAD,
                        {"EATMEM U", "", 0, nullptr},
                        {"QD UTIL", "", 0, "C:\\UTIL"},
                        {"QD ;", "", 0, "C:\\"},
                        {"QDRES /U", UNLOADED, 0, nullptr},
                        {"QD", MUST_RUN, 1, nullptr},
                    },
                    {}});

    // A run turns BREAK on for itself, so that Ctrl-Break stops a scan at
    // its next DOS call, and gives the user's setting back however it ends
    // (FreeDOS only: DOSBox's shell has no BREAK command).
    list.push_back({"BreakSettingIsTheUsers",
                    {"C"},
                    {"C:UTIL/BIN"},
                    {
                        LOAD,
                        {"BREAK OFF", "", NOT_CHECKED, nullptr, Step::DOS_ONLY},
                        {"QD @C", nullptr, 0, nullptr},
                        {"BREAK", "BREAK is off\n", NOT_CHECKED, nullptr, Step::DOS_ONLY},
                        {"BREAKAT 3B 3", "", NOT_CHECKED, nullptr},
                        {"QD @C", nullptr, 9, "C:\\", Step::DOS_ONLY},
                        {"BREAK", "BREAK is off\n", NOT_CHECKED, nullptr, Step::DOS_ONLY},
                        {"BREAK ON", "", NOT_CHECKED, nullptr, Step::DOS_ONLY},
                        {"QD UTIL", "", 0, "C:\\UTIL"},
                        {"BREAK", "BREAK is on\n", NOT_CHECKED, nullptr, Step::DOS_ONLY},
                        {"BREAK OFF", "", NOT_CHECKED, nullptr, Step::DOS_ONLY},
                    },
                    {"C:QDDIRS.DAT"},
                    {},
                    ON_FREEDOS});

    // A drive of 10,000 directories whose entries have 30 characters, on a
    // machine with 550 KB free: the entries fit beside the program, for a
    // scan and for updates that merge into the drive's section.  One scan of
    // the whole drive: FreeDOS under QEMU takes about two minutes for it.
    {
        std::vector<std::string> dirs = threeLevels(10, 27, 36);
        list.push_back({"TenThousandDirectoriesFitInMemory",
                        {"C", "D"},
                        dirs,
                        {
                            {"EATMEM 550", "", 0, nullptr},
                            LOAD,
                            {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 10000 directories.\n",
                             0, nullptr},
                            {"QD \\TOPLEV05", "", 0, "C:\\TOPLEV05"},
                            {"QD +NEW", nullptr, 0, nullptr},
                            {"QD -MIDDLE03", nullptr, 0, nullptr},
                            {"QD \\", "", 0, "C:\\"},
                            {"QD TOPLEV09 MIDDLE26 BOTTOM35", "", 0,
                             "C:\\TOPLEV09\\MIDDLE26\\BOTTOM35.EXT"},
                            {"QD TOPLEV05 MIDDLE03", "No match found.\n", 3, nullptr},
                            // Updates of a drive behind the large section copy it
                            // as a whole.
                            {"QD +D:\\ONE", nullptr, 0, nullptr},
                            {"QD -D:\\ONE\\TWO", nullptr, 0, nullptr},
                            {"QD TWO", "No match found.\n", 3, nullptr},
                        },
                        {"C:QDDIRS.DAT"}});
    }

    // A tree deeper than DOS's 63 characters (DOSBox itself would go deeper;
    // the DOS build refuses as DOS does, and the hosted build, whose limit is
    // far deeper, skips what depends on it, and its structure file differs
    // by those directories), moves between the current directories
    // of two drives, and removal of trees with files, also of the current
    // directory, which is emptied and kept.
    {
        const char *deep = "AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG/HHHHHHHH";
        list.push_back({"DeepPathsDrivesAndRemoval",
                        {"C", "D"},
                        {"C:OLD/A/B", std::string("C:") + deep, "D:X/Y", "C:KEEP",
                         // 31 levels, the deepest that 63 characters allow: the
                         // scan and the removal recurse once a level.
                         "C:Z/A/B/C/D/E/F/G/H/I/J/K/L/M/N/O/P/Q/R/S/T/U/V/W/X/Y/Z/A/B/C/D"},
                        {
                            LOAD,
                            {"QD @CD", "Creating \"c:/qddirs.dat\".\nDrive C has 42 directories.\n"
                                       "Drive D has 2 directories.\n", 0, nullptr, Step::DOS_WORDING},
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
                            {"QD HHHHHHHH", "No match found.\n", 3, nullptr, Step::DOS_ONLY},
                            {"QD GGGGGGGG", "", 0,
                             "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG"},
                            {"QD \\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG"
                             "\\HHHHHHHH", "\"c:/aaaaaaaa/bbbbbbbb/cccccccc/dddddddd/eeeeeeee/ffffffff/gggggggg/"
                             "hhhhhhhh\" is an invalid path.\n", 3, nullptr, Step::DOS_ONLY},
                            {"QD ;", "", 0, "C:\\"},
                            {"QD", nullptr, 0, nullptr, Step::DOS_WORDING},  // the hosted history holds more
                            {"QD C:\\KEEP\\", "", 0, "C:\\KEEP"},
                            {"QD C:/OLD", nullptr, 3, nullptr},
                            {"QD c:\\keep", "", 0, "C:\\KEEP"},
                            {"QD +C:\\KEEP\\NEW.DIR", nullptr, 0, nullptr},
                            {"QD +C:\\KEEP\\TOOLONGNAME", nullptr, 0, nullptr},
                            {"QD C:\\KEEP\\TOOLONGNAME", "", 0, "C:\\KEEP\\TOOLONGN"},
                            {"QD -C:\\KEEP", nullptr, 0, nullptr},
                        },
                        {},
                        {"C:OLD/F.TXT", "C:OLD/A/G.TXT", "C:OLD/A/B/H", "C:KEEP/FILE.TXT"}});
    }

    // The first of several names that start alike, the listing of all matches,
    // history numbers at both ends, the extension commands, and a file standing
    // where a directory should be made.
    list.push_back({"MatchesExtensionsAndFilesInTheWay",
                    {"C"},
                    {"C:WZ", "C:WA", "C:WM", "C:WB", "C:W_", "C:W1", "C:W"},
                    {
                        LOAD,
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

    // Drive letters that cannot be scanned, '?' only in the first argument,
    // "#" alone, relative and wildcard targets, and removal of trees that hold
    // read-only files.
    list.push_back({"CommandEdgesAndReadOnlyFiles",
                    {"C"},
                    {"C:RO/SUB", "C:W"},
                    {
                        LOAD,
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
    // At the root of a drive and one level below it, where the DOS build
    // once took a "." to select a drive for ".." on FreeDOS: selecting the
    // drive failed at its root and went up a level below it.  (FreeDOS
    // only: DOSBox lets a change to ".." at a root succeed.)
    list.push_back({"MovesAndScansFromARoot",
                    {"C"},
                    {"C:GAMES/DOOM", "C:GAMES/WING", "C:WORK/GRAPHICS", "C:WORK/GAMMA", "C:DOS",
                     "C:UTILS/PKZIP"},
                    {
                        LOAD,
                        {"CD \\WORK", "", NOT_CHECKED, "C:\\WORK"},
                        {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 9 directories.\n", 0,
                         "C:\\WORK"},
                        {"CD \\", "", NOT_CHECKED, "C:\\"},
                        {"QD W G", "", 0, "C:\\WORK\\GAMMA"},
                        {"CD \\", "", NOT_CHECKED, "C:\\"},
                        {"QD \\WORK", "", 0, "C:\\WORK"},
                        {"CD \\", "", NOT_CHECKED, "C:\\"},
                        {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 9 directories.\n", 0,
                         "C:\\"},
                        {"QD ..", "\"c:..\" is an invalid path.\n", 3, "C:\\"},
                        {"CD \\GAMES", "", NOT_CHECKED, "C:\\GAMES"},
                        {"QD DOOM", "", 0, "C:\\GAMES\\DOOM"},
                        {"QD +", nullptr, 0, "C:\\GAMES\\DOOM"},
                        {"QD ..", "", 0, "C:\\GAMES"},
                        {"QD -WING", nullptr, 0, "C:\\GAMES"},
                    },
                    {"C:QDDIRS.DAT"},
                    {},
                    ON_FREEDOS});

    // DOS lists a directory's entries in their order on disk; these are
    // made out of name order (FreeDOS only: DOSBox lists a mounted folder
    // by name, as the hosted build does).  A trailing '*' takes the first that DOS
    // lists, where the hosted build takes the first by name; the scan walks
    // them as DOS lists them, and its sorted file is the same bytes.
    list.push_back({"DirectoriesInTheirOrderOnDisk",
                    {"C"},
                    {"C:WGZ", "C:WGB/SUB2", "C:WGA", "C:WGB/SUB1", "C:WGB/SUB3", "C:AB", "C:AA"},
                    {
                        LOAD,
                        {"QD WG*", "", 0, "C:\\WGZ", Step::SAME, "C:\\WGA"},
                        {"QD \\WGB\\SUB*", "", 0, "C:\\WGB\\SUB2", Step::SAME, "C:\\WGB\\SUB1"},
                        {"QD \\", "", 0, "C:\\"},
                        {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 8 directories.\n", 0,
                         "C:\\"},
                        {"QD 0,S", " 1 = c:/wgb/sub1\n 2 = c:/wgb/sub2\n 3 = c:/wgb/sub3\n", 0,
                         "C:\\"},
                        {"QD WG", "", 0, "C:\\WGA"},
                        {"QD A*", nullptr, 3, "C:\\WGA"},
                        {"QD \\A*", "", 0, "C:\\AB", Step::SAME, "C:\\AA"},
                    },
                    {"C:QDDIRS.DAT"},
                    {},
                    ON_FREEDOS});

    // A scan that runs out of memory keeps the structure file it would have
    // replaced (with a file of what it kept, a rescan would lose the rest
    // of the drive), and so does an update; with no file to keep, it writes
    // what it kept.  Each ends with exit code 2.  The hosted build has the
    // memory and skips them; the file it keeps is the same.
    {
        const std::string chain = "D:AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF";
        std::vector<std::string> dirs = {"C:UTIL", chain};
        char name[16];
        for (int i = 1000; i < 1150; i++) {
            snprintf(name, sizeof name, "/L000%d", i);
            dirs.push_back(chain + name);
        }
        // Free memory for QD.COM, its 64 KB of data and some 5 KB of
        // entries: about 70 of the 150 that D's entries of 62 characters need.
        struct stat com;
        long programKb = stat(QD_COM, &com) == 0 ? (long(com.st_size) + 256 + 1023) / 1024 : 40;
        static const std::string eat = "EATMEM " + std::to_string(programKb + 64 + 5);
        const char *memory = "Not enough memory for more directories: the rest of the drive was left out.\n";
        static const std::string kept = std::string(memory) + "The old \"c:/qddirs.dat\" is kept.\n";
        list.push_back({"ShortOfMemoryTheFileIsKept",
                        {"C", "D"},
                        dirs,
                        {
                            LOAD,
                            {"QD @CD", "Creating \"c:/qddirs.dat\".\nDrive C has 1 directories.\n"
                                       "Drive D has 156 directories.\n", 0, "C:\\"},
                            {eat, "", 0, nullptr},
                            {"QD @", nullptr, 2, "C:\\", Step::DOS_ONLY, nullptr, kept.c_str()},
                            {"QD +D:\\", nullptr, 2, "C:\\", Step::DOS_ONLY, nullptr,
                             "Not enough memory to update \"c:/qddirs.dat\".\n"},
                            {"QD #X @D", nullptr, 2, "C:\\", Step::DOS_ONLY, nullptr, memory},
                            {"DEL C:\\QDDIRS.X", nullptr, NOT_CHECKED, nullptr},
                            // The file still lists the whole drive.
                            {"QD L0001149", "", 0,
                             "D:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\L0001149"},
                        },
                        {"C:QDDIRS.DAT"}});
    }

    // A disk that fails during a scan (BREAKAT with F makes one find-next
    // meet a critical error): the rescan keeps the file it would have replaced,
    // and a removal whose scan could not see the whole tree removes
    // nothing.  The hosted build skips those runs and keeps the same file.
    list.push_back({"ReadErrorsKeepTheFile",
                    {"C"},
                    {"C:UTIL/BIN", "C:UTIL/DOC", "C:GAMES/WG", "C:GAMES/DOOM", "C:X/A", "C:X/B",
                     "C:X/C"},
                    {
                        LOAD,
                        {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 10 directories.\n", 0,
                         "C:\\"},
                        {"BREAKAT 4F 5 F", nullptr, NOT_CHECKED, nullptr},
                        {"QD @", nullptr, 2, "C:\\", Step::DOS_ONLY, nullptr,
                         "Unable to read 1 directories: the scan is incomplete.\n"
                         "The old \"c:/qddirs.dat\" is kept.\n"},
                        {"BREAKAT 4F 2 F", nullptr, NOT_CHECKED, nullptr},
                        {"QD -\\X", nullptr, 5, "C:\\", Step::DOS_ONLY, nullptr,
                         "Unable to read 1 directories: the scan is incomplete.\n"
                         "Unable to remove \"C:\\X\".\n"},
                        {"QD B", "", 0, "C:\\X\\B"},
                    },
                    {"C:QDDIRS.DAT"}});

    // A structure file whose chain of sections does not read: the commands
    // that update one section refuse it before anything changes (their
    // message goes to standard error, on DOS the console), and a search
    // keeps what it finds.  A scan rebuilds it.
    list.push_back({"ADamagedFileIsNotUpdated",
                    {"C"},
                    {"C:UTIL/BIN", "C:DOS"},
                    {
                        LOAD,
                        {"QD +\\UTIL", "", 2, "C:\\"},
                        {"QD -\\UTIL", "", 2, "C:\\"},
                        {"QD --\\DOS", "", 2, "C:\\"},
                        {"QD BIN", "No match found.\n", 3, "C:\\"},
                        {"QD @C", "Creating \"c:/qddirs.dat\".\nDrive C has 3 directories.\n", 0, "C:\\"},
                        {"QD BIN", "", 0, "C:\\UTIL\\BIN"},
                    },
                    {"C:QDDIRS.DAT"},
                    {"C:QDDIRS.DAT"}});

    // A write-protected floppy (FreeDOS only: DOSBox has none).  Reading it
    // works; every change meets a real critical error, which fails the
    // call without a question, and nothing on the disk changes.  With the
    // structure file on that floppy, creating it fails as any other file
    // that cannot be created.
    list.push_back({"WriteProtectedDiskFailsWithoutAQuestion",
                    {"C", "A-"},
                    {"C:UTIL", "A:GAMES/WG", "A:DOCS"},
                    {
                        LOAD,
                        // The handler itself, on both its services' kinds.
                        {"CRITTEST", "0Fh B: AL=FF handler=1\n3Bh B: CF=1 handler=1\n"
                                     "16h A: AL=FF handler=1\n39h A: CF=1 handler=1\n"
                                     "3Ch A: CF=1 handler=1\n", NOT_CHECKED, nullptr},
                        {"QD @CA", "Creating \"c:/qddirs.dat\".\nDrive C has 1 directories.\n"
                                   "Drive A has 3 directories.\n", 0, "C:\\"},
                        {"QD WG", "", 0, "A:\\GAMES\\WG"},
                        {"QD C:\\UTIL", "", 0, "C:\\UTIL"},
                        {"QD +A:\\X", "Unable to create \"A:\\X\".\n", 4, "C:\\UTIL"},
                        {"QD ++A:\\GAMES\\NEW", nullptr, 3, "C:\\UTIL"},
                        // A removal that could delete nothing says so and
                        // keeps the tree in the structure file.
                        {"QD -A:\\DOCS", "Unable to remove \"A:\\DOCS\".\n", 5, "C:\\UTIL"},
                        {"QD DOCS", "", 0, "A:\\DOCS"},
                        {"QD A:\\GAMES", "", 0, "A:\\GAMES"},
                        {"QD +", nullptr, 0, "A:\\GAMES"},
                        {"QD C:", "", 0, "C:\\UTIL"},
                        {"QDRES /U", nullptr, 0, nullptr},
                        {"QDRES A:\\QDDIRS.DAT", nullptr, 0, nullptr},
                        {"QD @A", "Creating \"a:/qddirs.dat\".\nUnable to create \"a:/qddirs.dat\".\n",
                         2, "C:\\UTIL"},
                        {"QD WG", "Unable to open \"a:/qddirs.dat\".\n", 2, "C:\\UTIL"},
                    },
                    {"C:QDDIRS.DAT"},
                    {"A:DOCS/F.TXT"},
                    ON_FREEDOS});

    return list;
}

}  // namespace

const std::vector<Scenario> &sharedScenarios() {
    static const std::vector<Scenario> list = build();
    return list;
}
