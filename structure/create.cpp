// The '@' command: the whole structure file written anew from fresh scans,
// for the drives typed or for the drives the file already holds.
#include "structure/create.h"

#include <string.h>

#include "include/exitcode.h"
#include "paths/drive.h"
#include "platform/policies.h"
#include "structure/format.h"
#include "structure/replace.h"
#include "structure/scan.h"

namespace {

// A file holds sections for at most this many drive letters.  Letters past
// it, typed or found in a longer chain, are reported as ignored, so that a
// rescan of the file it writes reads the same list again.
enum { DRIVE_LIST_SIZE = 26, DRIVE_LIST_READ = 128 };

// Reads the drive letters of the file's sections in chain order.  The walk
// stops where the chain ends and where the file ends, and where the search
// stops in a damaged file: behind a drive byte that is no letter A to Z (it
// is still listed, as the byte 00h of a file without sections must be), and
// at an offset that does not lead forward past a whole section.  So it
// always ends, and it never takes a byte inside a section for a drive.
int readDriveList(DosFile *in, char *drives) {
    int count = 0;
    uint32_t position = 0;
    while (count < DRIVE_LIST_READ) {
        char letter;
        if (fileSeek(in, (int32_t)position) != 0 || fileRead(in, &letter, 1) != 1) break;
        drives[count++] = letter;
        if (letter < 'A' || letter > 'Z') break;
        uint32_t next;
        readOffset(in, &next);  // 0 when the file ends there
        if (next == 0 || next < position + SECTION_EMPTY_SIZE) break;
        position = next;
    }
    fileClose(in);
    return count;
}

// Set when a drive's scan left directories out (memory ran out, or
// directories could not be read): the run ends with exit code 2 so that a
// batch file can tell, and an existing structure file is kept as it was,
// since a file of what the scan saw would lose the rest of the drive.
bool leftOut;

// Scans the current drive from its root and writes its section; the drive
// keeps its current directory.
int32_t scanDrive(DosFile *out, char letter, int *failed) {
    char saved[DOS_DIR_SIZE + 2];
    saved[0] = '\\';
    // Where the drive's directory cannot be read, it is not changed either:
    // putting back a guess would move it.
    bool known = classicResult(dosCurrentDir(0, saved + 1)) == 0;
    entryListClear();
    if (known && classicResult(dosChangeDir("\\")) == 0) {
        scanTree();
        dosChangeDir(saved);
    } else {
        // The drive answered, but its root could not be read: nothing of
        // it was seen.
        scanIncomplete = 0;
        scanUnread = 1;
    }

    outText("has ");
    outDecimal(entryCount, 0);
    outText(" directories.\n");
    if (scanLeftOut()) {
        reportScanIncomplete();
        leftOut = true;
    }
    entryListSort();
    return writeDriveSectionChecked(out, letter, failed);
}

// Ends the run with exit code 2 after the message, once the start drive is
// current again.
[[noreturn]] void failWith(const char *opening) {
    outText(opening);
    outDisplayPath(structFileName);
    outText("\".\n");
    selectDrive(startDir[0]);
    dosExit(EXIT_STRUCTURE_FILE);
}

// Scans the drives of the list into the temporary file, one section each,
// and closes the chain.  The number of drives scanned, or -1 after a write
// that failed (nothing more is scanned then).
int writeSections(DosFile *out, const char *drives, int count) {
    int32_t last = 0;
    int scanned = 0;
    for (int i = 0; i < count; i++) {
        outText("Drive ");
        outChar(drives[i]);
        outChar(' ');
        if (i >= DRIVE_LIST_SIZE || selectDrive(drives[i]) != DRIVE_USABLE) {
            outText("will be ignored.\n");
            continue;
        }
        int failed;
        last = scanDrive(out, drives[i], &failed);
        if (failed) return -1;
        scanned++;
    }
    static const uint8_t zero[4] = {0, 0, 0, 0};
    if (fileSeek(out, last) != 0 || fileWrite(out, zero, 4) != 4) return -1;
    return scanned;
}

// Whether the drives typed may replace the file: when the file holds
// sections of drives that are not typed, the platform may ask the user
// first (the hosted build does on a terminal).  A missing or unreadable
// file has nothing to lose.
bool replacementAllowed(const char *typed) {
    DosFile *in = fileOpen(structFileName, FILE_READ);
    if (!in) return true;
    char read[DRIVE_LIST_READ];
    int count = readDriveList(in, read);
    char held[DRIVE_LIST_SIZE + 1];
    int kept = 0;
    bool dropped = false;
    for (int i = 0; i < count && kept < DRIVE_LIST_SIZE; i++) {
        if (read[i] < 'A' || read[i] > 'Z') continue;
        held[kept++] = read[i];
        if (!strchr(typed, read[i])) dropped = true;
    }
    held[kept] = 0;
    return !dropped || confirmDriveReplacement(held, typed) != 0;
}

}  // namespace

int createStructure(char *text) {
    leftOut = false;
    for (char *c = text; *c; c++) *c = upperCase(*c);
    int length = (int)strlen(text);

    // The lock is held from the reading of the drive list to the
    // replacement, so that no update of another run falls between.
    if (fileLock(structFileName) != 0) dosExit(EXIT_STRUCTURE_FILE);
    // The typed text is the drive list itself, however long: every letter
    // past the 26th still gets its line.
    char read[DRIVE_LIST_READ];
    const char *drives = text;
    int count = length;
    if (length > 0) {
        if (!replacementAllowed(text)) {
            fileUnlock();
            return EXIT_NOT_REACHED;
        }
        outText("Creating");
    } else {
        count = readDriveList(openForRead(), read);
        drives = read;
        outText("Updating");
    }
    outText(" \"");
    outText(displayPathInPlace(structFileName));
    outText("\".\n");

    // Whether there is a file to keep should a scan leave directories out.
    DosFile *old = fileOpen(structFileName, FILE_READ);
    bool hadFile = old != 0;
    if (old) fileClose(old);

    // The new content goes to a temporary file; the old file stays as it
    // was until that is complete.
    char temporary[STRUCT_NAME_SIZE];
    if (!entryListAllocate()) {
        outText("Not enough memory to scan the drives.\n");
        dosExit(EXIT_STRUCTURE_FILE);
    }
    DosFile *out = temporaryName(structFileName, temporary) ? createTemporary(temporary) : 0;
    if (!out) failWith("Unable to create \"");

    int scanned = writeSections(out, drives, count);
    if (fileClose(out) != 0) scanned = -1;
    entryListRelease();
    bool keep = scanned > 0 && leftOut && hadFile;
    if (scanned <= 0 || keep) dropTemporary(temporary);
    if (scanned < 0) failWith("Unable to write \"");
    int result = EXIT_OK;
    if (scanned == 0) {
        // Not one drive could be scanned (a typing error, or every drive of
        // the file gone): the file stays as it was rather than become empty.
        result = EXIT_NOT_REACHED;
    } else if (keep) {
        outText("The old \"");
        outDisplayPath(structFileName);
        outText("\" is kept.\n");
    } else if (putTemporaryInPlace(temporary, structFileName).carry) {
        outText("Unable to replace \"");
        outDisplayPath(structFileName);
        outText("\": the new content is in \"");
        outDisplayPath(temporary);
        outText("\".\n");
        selectDrive(startDir[0]);
        dosExit(EXIT_STRUCTURE_FILE);
    }
    fileUnlock();
    selectDrive(startDir[0]);
    if (result == EXIT_OK && leftOut) result = EXIT_STRUCTURE_FILE;
    return result;
}
