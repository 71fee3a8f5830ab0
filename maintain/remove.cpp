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
#include "platform/policies.h"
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

// Whether the current directory holds nothing but "." and "..".  One that
// cannot be read counts as not empty: the removal then says it failed
// rather than that it removed what may still be there.
int directoryEmpty() {
    FindBlock block;
    DosResult found = dosFindFirst(&block, "*.*", ALL_ENTRIES);
    for (; !found.carry; found = dosFindNext(&block))
        if (strcmp(block.name, ".") != 0 && strcmp(block.name, "..") != 0) return 0;
    return found.ax == DOS_FILE_NOT_FOUND || found.ax == DOS_NO_MORE_FILES;
}

// Adds the directory whole (a full path, "D:\\path") and what is below it
// to its drive's section again, when the drive has one.  The drive's
// current directory and the current drive stay as they are.
void restoreSubtree(const char *whole) {
    char drive = whole[0];
    int otherDrive = drive != startDir[0];
    if (otherDrive && selectDrive(drive) != DRIVE_USABLE) return;
    char savedDir[1 + DOS_DIR_SIZE];
    savedDir[0] = '\\';
    savedDir[1] = 0;
    dosCurrentDir(0, savedDir + 1);
    if (!dosChangeDir(whole).carry) {
        strcpy(targetPath, whole);
        updateDriveSection(UPDATE_RESTORE);
        dosChangeDir(savedDir);
    }
    if (otherDrive) selectDrive(startDir[0]);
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
    if (updateIncomplete) {
        // The scan could not read the whole tree, so what it holds is not
        // known: nothing leaves the disk or the structure file.
        dosChangeDir(savedDir);
        if (otherDrive) selectDrive(startDir[0]);
        strcpy(targetPath, target);
        return 0;
    }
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

    int left = 0;
    if (deleting) {
        beginTreeDeletion();
        deleteTree();
        endTreeDeletion();
        left = !directoryEmpty();
    }
    dosChangeDir(savedDir);
    if (otherDrive) selectDrive(startDir[0]);
    if (!deleting) return 1;

    if (wasCurrent) {
        // Kept as its drive's current directory, and added again with what
        // could not be deleted in it.
        makePath(targetPath);
        strcpy(targetPath, target);
        return !left;
    }
    // A directory that is its drive's current directory now, because the
    // one that was current lay inside the tree, stays too, as one that was
    // current from the start.
    int keptCurrent = 0;
    if (!left) {
        DosResult r = dosRemoveDir(whole);
        if (r.carry && r.ax == DOS_CURRENT_DIRECTORY) keptCurrent = 1;
        else if (r.carry) left = 1;
    }
    // What is still on disk goes back into the structure file, so that the
    // file lists every directory that is there.
    if (left || keptCurrent) restoreSubtree(whole);
    strcpy(targetPath, target);
    return !left;
}
