// The '+' command: every missing directory of a path is made, then the
// topmost directory that was made (or the target itself) is added to its
// drive's section with everything below it.
#include "maintain/make.h"

#include <string.h>

#include "paths/drive.h"
#include "paths/target.h"
#include "platform/policies.h"
#include "structure/update.h"

namespace {

// The directory functions of the target's drive, chosen once per call.
int useLongNames;

int changeDir(const char *path) {
    return useLongNames ? longChdir(path) : classicResult(dosChangeDir(path));
}

int makeDir(const char *path) {
    return useLongNames ? longMkdir(path) : classicResult(dosMakeDir(path));
}

// The first separator that the walk stops at: from the fourth character on,
// passing over a separator that follows a '.', so that leading "." and ".."
// components are never made.  0 when there is none.
char *firstStop(char *path) {
    if (strlen(path) <= 3) return 0;
    char *stop = strchr(path + 3, '\\');
    while (stop && stop[-1] == '.') stop = strchr(stop + 1, '\\');
    return stop;
}

}  // namespace

int relativeTarget(const char *text) {
    if (text[0] && text[1] == ':') text += 2;
    return *text != '\\' && *text != '/';
}

int makePath(char *text) {
    int relative = relativeTarget(text);
    // From a directory deeper than the path limit the current directory of
    // the start drive is not where the user stands: no relative target is
    // used then, as outside every drive.
    int lost = relative && startDirUnnamed;
    if (lost) {
        spellTarget(text);
    } else {
        parseTarget(text);
    }
    // A target cut to fit targetPath names another directory than the one
    // typed; acting on it could create the wrong tree.
    if (targetTooLong) return 0;
    if (relative && (!relativeTargetsUsable() || lost)) return 0;
    char drive = targetPath[0];
    useLongNames = hasLongNames(drive);

    // The target's drive keeps its current directory: taken here, put back
    // at the end.  The start drive's is startDir.
    int otherDrive = drive != startDir[0];
    char savedDir[1 + DOS_DIR_SIZE];
    savedDir[0] = '\\';
    savedDir[1] = 0;
    if (otherDrive) {
        if (selectDrive(drive) != DRIVE_USABLE) return 0;
        dosCurrentDir(0, savedDir + 1);
    }

    int result = 1;
    if (changeDir(targetPath) != 0) {
        // The copy lives on the stack: it is a prefix of targetPath, so it
        // always fits, and no heap is needed for it.
        char firstMade[TARGET_PATH_SIZE];
        firstMade[0] = 0;
        for (char *stop = firstStop(targetPath); stop; stop = strchr(stop + 1, '\\')) {
            *stop = 0;
            if (makeDir(targetPath) == 0) {
                if (!firstMade[0]) strcpy(firstMade, targetPath);
            } else if (errorNumber == 2) {
                // A directory on the way is missing and cannot be made: a
                // file stands in the way, or the disk refuses it.
                if (!firstMade[0]) {
                    selectDrive(startDir[0]);
                    return 0;
                }
                result = 0;
                break;
            }
            // Any other failure is a directory that exists already.
            *stop = '\\';
        }
        if (makeDir(targetPath) != 0) {
            if (!firstMade[0]) {
                selectDrive(startDir[0]);
                return 0;
            }
            result = 0;
        }
        if (useLongNames) longTruename(TRUENAME_SHORT, targetPath, targetPath);
        changeDir(firstMade[0] ? firstMade : targetPath);
    }

    char target[TARGET_PATH_SIZE];
    strcpy(target, targetPath);
    updateDriveSection(UPDATE_ADD);
    strcpy(targetPath, target);

    if (otherDrive) {
        dosChangeDir(savedDir);
        selectDrive(startDir[0]);
    } else {
        dosChangeDir(startDir);
    }
    if (updateFailure) dosExit(updateFailure);
    return result;
}
