// One run of qd: find the companion, take the structure file's name and the
// history from its block, then show the status or the usage, or work
// through the arguments and make the move they ask for.
#include "front/dispatch.h"

#include <stdlib.h>
#include <string.h>

#include "front/history.h"
#include "front/resident.h"
#include "include/exitcode.h"
#include "include/qd.h"
#include "maintain/make.h"
#include "maintain/remove.h"
#include "paths/drive.h"
#include "paths/target.h"
#include "platform/policies.h"
#include "structure/create.h"
#include "structure/search.h"

namespace {

// What the loop asks of the move.
enum { STAY = 0, MOVE = 1, MOVE_AND_READ_BACK = 2 };
// What the move records.
enum { RECORD_HISTORY = 0, RECORD_PUSH = 1, RECORD_NOTHING = 2 };

ResidentBlock block;

// Writes '\' and the current directory of the current drive at dest, which
// has room for room bytes.  Returns false when the directory could not be
// read (DOS fails 47h past its path limit) or had to be cut to fit.
bool currentDirectory(char *dest, int room) {
    char dir[DOS_DIR_SIZE];
    dir[0] = '\0';
    bool read = !dosCurrentDir(0, dir).carry;
    dir[DOS_DIR_SIZE - 1] = '\0';
    dest[0] = '\\';
    size_t length = strlen(dir);
    size_t fits = length <= size_t(room - 2) ? length : size_t(room - 2);
    memcpy(dest + 1, dir, fits);
    dest[1 + fits] = '\0';
    return read && fits == length;
}

void recordStartDir() {
    startDir[0] = char('A' + dosCurrentDisk());
    startDir[1] = ':';
    startDirUnnamed = !currentDirectory(startDir + 2, START_DIR_SIZE - 2) || startedBeyondLimit();
}

// The '#' step: a new extension for the structure file, for this run or,
// with "##", in the companion's block as well.  false, after a message,
// when the name cannot take the extension; the name and the block are then
// left as they were.
bool selectStructureFile(const char *argument) {
    const char *extension = argument + 1;
    bool permanent = *extension == '#';
    if (permanent) extension++;
    if (*extension == '\0') extension = "dat";

    char *dot = strrchr(structFileName, '.');
    if (!dot) {
        outText("The structure file name \"");
        outText(structFileName);
        outText("\" has no extension to replace.\n");
        return false;
    }
    size_t base = size_t(dot - structFileName) + 1;
    size_t length = strlen(extension);
    if (base + length > STRUCT_NAME_SIZE - 1) {
        outText("The structure file name \"");
        outBytes(structFileName, int(base));
        outText(extension);
        outText("\" is longer than 79 characters.\n");
        return false;
    }
    memcpy(dot + 1, extension, length + 1);
    if (permanent) {
        // Exactly the name and its NUL; the rest of the field keeps its bytes.
        farWrite(FarPtr{block.segment, block.nameOffset}, structFileName,
                 uint16_t(base + length + 1));
    }
    return true;
}

void invalidPath() {
    outChar('"');
    outText(displayPathInPlace(targetPath));
    outText("\" is an invalid path.\n");
}

// The same for a target refused before it was looked up: shown as spelled,
// lower case with '/', since its long form would be taken from the
// directory that it is refused for.
void invalidSpelledPath() {
    for (char *p = targetPath; *p; p++) *p = lowerCase(*p);
    for (char *p = targetPath + 2; *p; p++)
        if (*p == '\\') *p = '/';
    outChar('"');
    outText(targetPath);
    outText("\" is an invalid path.\n");
}

// A step's result when the run does not end there: the loop goes on with
// the next argument, or the move follows when moveState asks for one.
enum { GO_ON = -1 };

// The state of the run while the arguments are worked through.
struct Run {
    int count;
    char **args;
    int moveState;  // STAY, MOVE or MOVE_AND_READ_BACK
    int stackMode;  // RECORD_HISTORY, RECORD_PUSH or RECORD_NOTHING
    int failCode;   // the last failed @, + or -, returned when the arguments run out
};

// Searches for the terms terms[0] to terms[count - 1], with first standing
// in for terms[0].  A last term that begins with '/' or '\' is no term but a
// path to join to the match; *trailing points at it, or is 0.  The search
// upper-cases the terms in place; terms[0] itself is given back.
int searchTerms(int count, char **terms, char *first, int n, char **trailing) {
    char *savedFirst = terms[0];
    terms[0] = first;
    *trailing = 0;
    char lead = terms[count - 1][0];
    if (lead == '/' || lead == '\\') {
        *trailing = terms[count - 1];
        count--;
    }
    int found;
    if (count == 0) {
        // The trailing path took the only term: nothing to search for, so
        // nothing matches (and a listing lists nothing).
        found = n >= 1 ? SEARCH_NO_MATCH : SEARCH_FOUND;
    } else {
        found = searchStructure(count, terms, n);
    }
    terms[0] = savedFirst;
    return found;
}

// Joins the trailing path to the match in targetPath.  false, after the
// message, when the joined path does not fit.
bool joinTrailing(const char *trailing) {
    size_t at = strlen(targetPath);
    size_t length = strlen(trailing);
    if (at + length + 1 > TARGET_PATH_SIZE) {
        invalidPath();
        return false;
    }
    for (size_t i = 0; i <= length; i++) targetPath[at + i] = upperCase(trailing[i]);
    tryDirect(targetPath);  // brings the joined text into target form
    if (targetTooLong) {
        invalidPath();
        return false;
    }
    return true;
}

// A target: the argument at and those after it.  Tried as a path when it is
// the last argument, else searched for.  Sets the move; returns GO_ON, or
// the exit code when the run ends without a move.
int handleTarget(Run &run, int at) {
    run.moveState = MOVE;
    int remaining = run.count - at;
    char **args = run.args + at;
    char *after;
    int n = readMatchNumber(args[0], &after);
    char *first = args[0];
    if (*after == ',') {
        first = after + 1;  // "n,partial": the match number stays as read
    } else {
        n = 1;  // the number, if any, is part of the name
        if (remaining == 1 && relativeToLostStart(args[0])) {
            // The start drive's current directory is not where the user
            // stands: a path from it leads somewhere else, and a simple name
            // is searched for without looking there first.
            if (!simpleName(args[0])) {
                spellTarget(args[0]);
                invalidSpelledPath();
                return EXIT_NOT_REACHED;
            }
        } else if (remaining == 1 && tryDirect(args[0])) {
            if (targetTooLong) {
                invalidPath();
                return EXIT_NOT_REACHED;
            }
            run.moveState = MOVE_AND_READ_BACK;
            return GO_ON;
        }
    }

    char *trailing;
    int found = searchTerms(remaining, args, first, n, &trailing);
    if (found == SEARCH_NO_MATCH) {
        outText("No match found.\n");
        return EXIT_NOT_REACHED;
    }
    if (found != SEARCH_FOUND) {
        outChar(char(found));
        outText(": has not been scanned.\n");
        return EXIT_NOT_REACHED;
    }
    // A listing (n = 0, or a negative number after '!') makes no move.
    if (n <= 0) return EXIT_OK;
    if (trailing && !joinTrailing(trailing)) return EXIT_NOT_REACHED;
    return GO_ON;
}

int moveToTarget(const Run &run) {
    char drive = targetPath[0];
    DriveSelection selected = selectDrive(drive);
    if (selected != DRIVE_USABLE) {
        outChar(drive);
        outText(": is ");
        outText(selected == DRIVE_UNAVAILABLE ? "unavailable.\n" : "an invalid drive.\n");
        return EXIT_NOT_REACHED;
    }
    if (classicResult(dosChangeDir(targetPath)) != 0) {
        invalidPath();
        selectDrive(startDir[0]);
        return EXIT_NOT_REACHED;
    }
    moveMade();
    if (run.moveState == MOVE_AND_READ_BACK) currentDirectory(targetPath + 2, TARGET_PATH_SIZE - 2);
    if (run.stackMode == RECORD_HISTORY && !startDirUnnamed) rewriteHistory(block);
    if (run.stackMode == RECORD_PUSH) return startDirUnnamed ? EXIT_STACK_FULL : pushPreserved(block);
    return EXIT_OK;
}

// The message of a failed '+' or '-', for the path in targetPath.
void reportUnable(const char *action) {
    outText("Unable to ");
    outText(action);
    outText(" \"");
    outText(targetPath);
    outText("\".\n");
}

// '+' and "++": makes the path and adds it to the structure file; with "++"
// the move into it follows, whether or not it was made.
int addCommand(Run &run, char *text) {
    if (*text == '+') {
        run.moveState = MOVE;
        text++;
    }
    // makePath refuses such a target; the move into it would lead somewhere
    // else as well.
    bool lost = relativeToLostStart(text);
    if (!makePath(text)) {
        reportUnable("create");
        run.failCode = EXIT_NOT_CREATED;
    }
    if (lost && run.moveState != STAY) {
        invalidSpelledPath();
        return EXIT_NOT_REACHED;
    }
    return GO_ON;
}

// '-' and "--": removes the path from the structure file, and from the disk
// unless the second '-' is given (removePath sees it).  "-" alone is ignored.
int removeCommand(Run &run, char *text) {
    if (*text == '\0') return GO_ON;
    if (!removePath(text)) {
        reportUnable("remove");
        run.failCode = EXIT_NOT_REMOVED;
    }
    return GO_ON;
}

// "!" alone: as the last argument, the move into the directory popped from
// the preserved stack; otherwise the next argument is a target, and the move
// pushes the start directory.
int preservedCommand(Run &run, int at) {
    if (at == run.count - 1) {
        if (!popPreserved(block)) return EXIT_STACK_EMPTY;
        run.stackMode = RECORD_NOTHING;
        run.moveState = MOVE;
        return GO_ON;
    }
    run.stackMode = RECORD_PUSH;
    return handleTarget(run, at + 1);
}

// The argument at, a command told by its first character or a target.
int runCommand(Run &run, int at) {
    char *argument = run.args[at];
    switch (argument[0]) {
    case '@': {
        int code = createStructure(argument + 1);
        if (code != EXIT_OK) run.failCode = code;
        return GO_ON;
    }
    case '+':
        return addCommand(run, argument + 1);
    case '-':
        return removeCommand(run, argument + 1);
    case ';':
        selectHistory(argument);
        run.moveState = MOVE;
        return GO_ON;
    case '!':
        // A longer argument beginning with '!' is a target.
        if (argument[1] == '\0') return preservedCommand(run, at);
        break;
    }
    return handleTarget(run, at);
}

// Works through the arguments from the left until one ends the run or asks
// for the move; when they run out, the last '@', '+' or '-' failure is the
// result.
int dispatch(int count, char **args) {
    Run run = {count, args, STAY, RECORD_HISTORY, EXIT_OK};
    for (int at = 0; at < count; at++) {
        if (args[at][0] == '#') {
            // A name that cannot take the extension ends the run as a
            // structure file that cannot be used: going on with the old
            // file would search or change a file the user did not ask for.
            if (!selectStructureFile(args[at])) return EXIT_STRUCTURE_FILE;
            if (at == count - 1) return EXIT_OK;
            // The argument after a '#' one is taken as it is, without a
            // '#' test of its own: in "# #x", "#x" is a target.
            at++;
        }
        int code = runCommand(run, at);
        if (code != GO_ON) return code;
        if (run.moveState != STAY) return moveToTarget(run);
    }
    return run.failCode;
}

}  // namespace

int readMatchNumber(const char *argument, char **after) {
    long value = strtol(argument, after, 10);
    // A DOS long has 32 bits, and strtol saturates there; a wider host long
    // is brought to the same value, so both read the same match number.
    if (value > INT32_MAX) {
        value = INT32_MAX;
    } else if (value < INT32_MIN) {
        value = INT32_MIN;
    }
    return int16_t(uint16_t(value));
}

bool startRun() {
    int mux = findResident();
    if (mux < 0) return false;
    block = queryBlock(mux);
    farRead(FarPtr{block.segment, block.nameOffset}, structFileName, STRUCT_NAME_SIZE);
    structFileName[STRUCT_NAME_SIZE - 1] = '\0';
    farRead(FarPtr{block.segment, block.historyOffset}, historyCopy, LIST_AREA_SIZE);

    installCriticalErrorHandler();
    recordStartDir();
    loadHistory();
    return true;
}

int qdMain(int argc, char **argv) {
    // "/?" is the first thing a DOS user types, and every DOS program
    // answers it: the usage needs nothing of the companion, so it is shown
    // whether the companion is loaded or not.  Every other question mark
    // waits for the companion as before.
    if (argc >= 2 && strcmp(argv[1], "/?") == 0) {
        showUsage();
        return EXIT_OK;
    }
    if (!startRun()) {
        outText("You must run \"QDRes\" first.\n");
        return EXIT_NO_RESIDENT;
    }

    if (argc < 2) {
        showStatus();
        return EXIT_OK;
    }
    const char *first = argv[1];
    if (first[0] == '?' || (first[0] != '\0' && first[1] == '?')) {
        showUsage();
        return EXIT_OK;
    }
    return dispatch(argc - 1, argv + 1);
}

void showUsage() {
    outText(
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
        "Searches always begin from the root directory.\n");
}
