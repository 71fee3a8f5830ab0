// The '-' command: a directory and everything below it leave the structure
// file and, unless the text begins with a second '-', the disk.
//
// What is deleted is only ever reached from the target by relative names:
// deleteTree works in the current directory, enters each subdirectory by its
// name and comes back with "..".  A drive's root is never emptied, and a
// directory that is current on its drive is emptied but kept (and added to
// the structure file again).
#include "maintain/remove.h"

#include <string.h>

#include "maintain/make.h"
#include "paths/drive.h"
#include "paths/target.h"
#include "structure/update.h"

namespace {

// Every entry but the volume label: read-only, hidden, system, directory
// and archive.
const uint16_t ALL_ENTRIES = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY |
                             ATTR_ARCHIVE;

// Empties the current directory.  Returns 0, or -1 when the way back out of
// a subdirectory failed: the walk then stands in a directory it did not mean
// to, so it deletes nothing more, at any level.
int deleteLevel() {
    FindBlock block;
    for (DosResult found = dosFindFirst(&block, "*.*", ALL_ENTRIES); !found.carry;
         found = dosFindNext(&block)) {
        if (block.attribute & ATTR_DIRECTORY) {
            if (block.name[0] == '.') continue;
            // A subdirectory that cannot be entered is left as it is;
            // walking on would empty this directory in its stead.
            if (dosChangeDir(block.name).carry) continue;
            if (deleteLevel() != 0 || dosChangeDir("..").carry) return -1;
            dosRemoveDir(block.name);
        } else {
            // A link is found as a file, so only the link itself goes.
            if (block.attribute & ATTR_READ_ONLY) dosSetAttributes(block.name, 0);
            dosDeleteFile(block.name);
        }
    }
    return 0;
}

// Whether the platform lets the command go on, in the target (the current
// directory).  A root is never deleted, but its whole section would leave
// the structure file, so that is what is asked for one; any other tree is
// asked for only when it is to be deleted.  targetPath (which the display
// form may use) is kept.
int mayGoOn(char drive, int deleting) {
    char whole[3 + DOS_DIR_SIZE];
    whole[0] = drive;
    whole[1] = ':';
    whole[2] = '\\';
    if (dosCurrentDir(0, whole + 3).carry) return 1;
    if (whole[3] == 0) return confirmDriveRemoval(drive);
    if (!deleting) return 1;
    char kept[TARGET_PATH_SIZE];
    strcpy(kept, targetPath);
    int go = confirmTreeDeletion(displayPathInPlace(whole), structFileName);
    strcpy(targetPath, kept);
    return go;
}

}  // namespace

void deleteTree() {
    // Never at a root: a whole drive is not removed from the disk.
    char here[DOS_DIR_SIZE];
    if (dosCurrentDir(0, here).carry || here[0] == 0) return;
    deleteLevel();
}

int removePath(char *text) {
    int deleting = 1;
    if (text[0] == '-') {
        deleting = 0;
        text++;
    }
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
    // typed; acting on it could remove the wrong tree.
    if (targetTooLong) return 0;
    if (relative && (!relativeTargetsUsable() || lost)) return 0;
    char drive = targetPath[0];
    int otherDrive = drive != startDir[0];
    if (otherDrive && selectDrive(drive) != DRIVE_USABLE) return 0;

    char savedDir[1 + DOS_DIR_SIZE];
    savedDir[0] = '\\';
    savedDir[1] = 0;
    dosCurrentDir(0, savedDir + 1);

    if (dosChangeDir(targetPath).carry) {
        selectDrive(startDir[0]);
        return 0;
    }

    char target[TARGET_PATH_SIZE];
    strcpy(target, targetPath);
    // Asked before the structure file changes, so that a refusal leaves
    // both the disk and the file as they were.
    if (!mayGoOn(drive, deleting)) {
        dosChangeDir(savedDir);
        if (otherDrive) selectDrive(startDir[0]);
        return 0;
    }
    updateDriveSection(UPDATE_REMOVE);
    if (updateFailure) {
        // The structure file still lists the tree: nothing is deleted.
        dosChangeDir(savedDir);
        if (otherDrive) selectDrive(startDir[0]);
        dosExit(updateFailure);
    }

    char here[DOS_DIR_SIZE];
    here[0] = 0;
    int readable = !dosCurrentDir(0, here).carry;
    if (!readable || here[0] == 0) deleting = 0;
    int wasCurrent = strcmp(here, savedDir + 1) == 0;
    strcpy(targetPath, target);
    // The target is removed by its path from the root: when the way back to
    // the saved directory fails (it lay inside the tree), the drive stays in
    // the emptied target, and a relative target would name another directory
    // from there.
    char whole[3 + DOS_DIR_SIZE];
    whole[0] = drive;
    whole[1] = ':';
    whole[2] = '\\';
    strcpy(whole + 3, here);

    if (deleting) {
        beginTreeDeletion();
        deleteTree();
        endTreeDeletion();
    }
    dosChangeDir(savedDir);
    if (otherDrive) selectDrive(startDir[0]);

    if (deleting) {
        if (wasCurrent)
            makePath(targetPath);
        else
            dosRemoveDir(whole);
    }
    return 1;
}
