// Drives and directories: selection, the long-name services, display form,
// and the enumeration of subdirectories.
#ifndef QD_PATHS_DRIVE_H
#define QD_PATHS_DRIVE_H

#include <string.h>

#include "include/qd.h"

// The failure code left by the last failing service call: 2 for "file or
// path not found" and 5 for "access denied" from the classic services, the
// DOS code itself (1 = not supported) from the long-name ones, 0 after a
// critical error.
extern int errorNumber;

enum DriveSelection {
    DRIVE_USABLE = 0,       // the drive is current and readable
    DRIVE_UNAVAILABLE = 1,  // it did not answer; the start drive is current again
    DRIVE_INVALID = 2,      // no such drive; the current drive is unchanged
};
DriveSelection selectDrive(char letter);
// 1 when the drive offers the long-name services; asked once per drive.
int hasLongNames(char letter);
void resetLongNameCache();  // every drive "not yet asked" again

// Outcome of a classic call: 0, or -1 with errorNumber set.
int classicResult(DosResult result);
// Outcome of a long-name call: 0, or -1 with errorNumber set.
int longCallResult(DosResult result);
int longChdir(const char *path);
int longMkdir(const char *path);
// The form longTruename gives; the values are what DOS takes in CL.
enum TruenameForm { TRUENAME_SHORT = 1, TRUENAME_LONG = 2 };
// result holds 260 bytes.
int longTruename(TruenameForm form, const char *source, char *result);

// The display form of a path: lower case (or, on a drive with long names,
// the long form as the drive spells it) with '/' for '\' after the drive.
// displayPathInPlace rewrites path itself into that form and returns it; on
// a drive with long names it leaves path alone and builds the form in
// targetPath instead, returning targetPath.  A caller that still needs path
// as it was prints it with outDisplayPath, which works on a copy of it (and
// so uses targetPath the same way).
char *displayPathInPlace(char *path);
void outDisplayPath(const char *path);
// The last step of that form, for a path already lower case or long: the
// drive letter in lower case, and '/' for '\' from the third character on.
// strchr finds each separator a word at a time where the library can: a
// listing's paths may be long.
inline char *displayFormInPlace(char *path) {
    path[0] = lowerCase(path[0]);
    if (path[0] && path[1])
        for (char *p = strchr(path + 2, '\\'); p; p = strchr(p + 1, '\\')) *p = '/';
    return path;
}

// pattern: start an enumeration; 0: continue it.  0 when the block holds a
// subdirectory (never ".", ".." or another name beginning with '.').
int findSubdir(FindBlock *block, const char *pattern);

#endif
