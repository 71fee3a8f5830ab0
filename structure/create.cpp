// The '@' command: the whole structure file written anew from fresh scans,
// for the drives typed or for the drives the file already holds.
#include "structure/create.h"

#include <string.h>

#include "paths/drive.h"
#include "structure/format.h"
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
int readDriveList(char *drives) {
    DosFile *in = openForRead();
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

void failOutOfMemory() {
    outText("Not enough memory to scan the drives.\n");
    dosExit(2);
}

// Scans the current drive from its root and writes its section; the drive
// keeps its current directory.
int32_t scanDrive(DosFile *out, char letter) {
    char saved[DOS_DIR_SIZE + 2];
    saved[0] = '\\';
    // Where the drive's directory cannot be read, it is not changed either:
    // putting back a guess would move it.
    bool known = classicResult(dosCurrentDir(0, saved + 1)) == 0;
    entryCount = 0;
    if (known && classicResult(dosChangeDir("\\")) == 0) {
        scanTree();
        dosChangeDir(saved);
    }

    outText("has ");
    outDecimal(entryCount, 0);
    outText(" directories.\n");
    if (scanIncomplete) reportScanIncomplete();
    sortItems(entryList, (uint32_t)entryCount, sizeof entryList[0], compareEntryPointers);
    return writeDriveSection(out, letter);
}

}  // namespace

void createStructure(char *text) {
    for (char *c = text; *c; c++) *c = upperCase(*c);
    int length = (int)strlen(text);

    // The typed text is the drive list itself, however long: every letter
    // past the 26th still gets its line.
    char read[DRIVE_LIST_READ];
    const char *drives = text;
    int count = length;
    if (length > 0) {
        outText("Creating");
    } else {
        count = readDriveList(read);
        drives = read;
        outText("Updating");
    }
    outText(" \"");
    outText(displayPath(structFileName));
    outText("\".\n");

    // The list is taken before the file is emptied, so that a lack of
    // memory leaves the old file as it was.
    if (!entryListAllocate()) failOutOfMemory();
    DosFile *out = openForWrite();

    int32_t last = 0;
    for (int i = 0; i < count; i++) {
        outText("Drive ");
        outChar(drives[i]);
        outChar(' ');
        if (i >= DRIVE_LIST_SIZE || selectDrive(drives[i]) != 0) {
            outText("will be ignored.\n");
            continue;
        }
        last = scanDrive(out, drives[i]);
    }

    static const uint8_t zero[4] = {0, 0, 0, 0};
    bool failed = fileSeek(out, last) != 0 || fileWrite(out, zero, 4) != 4;
    if (fileClose(out) != 0) failed = true;
    entryListRelease();
    if (failed) endOnWriteFailure();
    selectDrive(startDir[0]);
}
