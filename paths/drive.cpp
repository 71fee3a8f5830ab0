// Drive selection, the long-name services and their cache, the display
// form of paths, and the enumeration of subdirectories.
#include "paths/drive.h"

#include <string.h>

int errorNumber;

enum { NOT_ASKED = 0xFFFF, DRIVE_COUNT = 26 };

// One answer per drive and run: the volume-information call is made at most
// once for each letter, even if the medium changes meanwhile.
static uint16_t longNameCache[DRIVE_COUNT] = {
    NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED,
    NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED,
    NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED,
    NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED, NOT_ASKED};

void resetLongNameCache() {
    for (int i = 0; i < DRIVE_COUNT; i++) longNameCache[i] = NOT_ASKED;
}

int classicResult(DosResult result) {
    if (!result.carry) return 0;
    switch (result.ax) {
    case DOS_FILE_NOT_FOUND:
    case DOS_PATH_NOT_FOUND:
        errorNumber = 2;
        break;
    default:  // 5 (access denied), 0 (critical error) and the rest as DOS gave them
        errorNumber = result.ax;
        break;
    }
    return -1;
}

int longCallResult(DosResult result) {
    if (!result.carry) return 0;
    errorNumber = result.ax == DOS_NOT_SUPPORTED ? 1 : result.ax;
    return -1;
}

DriveSelection selectDrive(char letter) {
    // A number with no drive behind it leaves the current drive as it was;
    // a byte outside A to Z names no drive at all.
    if (letter < 'A' || letter > 'Z') return DRIVE_INVALID;
    uint8_t drive = uint8_t(letter - 'A');
    dosSelectDisk(drive);
    if (dosCurrentDisk() != drive) return DRIVE_INVALID;
    // "." changes nothing but makes DOS read the drive, so a drive without
    // a medium fails here rather than at the move.
    if (classicResult(dosChangeDir(".")) == 0) return DRIVE_USABLE;
    dosSelectDisk(uint8_t(startDir[0] - 'A'));
    return DRIVE_UNAVAILABLE;
}

int hasLongNames(char letter) {
    char upper = upperCase(letter);
    // Only the letters have an entry; any other byte names no drive.
    if (upper < 'A' || upper > 'Z') return 0;
    uint16_t &entry = longNameCache[upper - 'A'];
    if (entry == NOT_ASKED) {
        char root[] = "?:\\";
        char fsName[33];
        root[0] = upper;
        DosResult r = dosVolumeInfo(root, fsName, sizeof fsName);
        entry = (!r.carry && (r.bx & VOLUME_LONG_NAMES)) ? 1 : 0;
    }
    return entry;
}

int longChdir(const char *path) { return longCallResult(dosLongChangeDir(path)); }

int longMkdir(const char *path) { return longCallResult(dosLongMakeDir(path)); }

int longTruename(TruenameForm form, const char *source, char *result) {
    return longCallResult(dosLongFullPath(uint8_t(form), source, result));
}

char *displayPathInPlace(char *path) {
    char *work = path;
    if (hasLongNames(path[0]) == 1 && longTruename(TRUENAME_LONG, path, targetPath) == 0) {
        work = targetPath;
    } else {
        for (char *p = path; *p; p++) *p = lowerCase(*p);
    }
    return displayFormInPlace(work);
}

void outDisplayPath(const char *path) {
    char copy[TARGET_PATH_SIZE];
    copyBounded(copy, path, sizeof copy);
    outText(displayPathInPlace(copy));
}

int findSubdir(FindBlock *block, const char *pattern) {
    DosResult r = pattern ? dosFindFirst(block, pattern, ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY)
                          : dosFindNext(block);
    while (!r.carry && (!(block->attribute & ATTR_DIRECTORY) || block->name[0] == '.')) {
        r = dosFindNext(block);
    }
    return classicResult(r);
}
