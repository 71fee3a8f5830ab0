// Bringing one drive's section up to date for the subtree of the current
// directory.  The structure file is never changed in place: under the
// writers' lock the new content goes to a temporary file beside it (same
// name, extension "$~$"), which takes the structure file's place once it is
// complete (structure/replace.h).  Sections behind the
// changed one are copied with their absolute offsets shifted by the change
// in length; sections in front of it are copied byte for byte.
#include "structure/update.h"

#include <string.h>

#include "include/exitcode.h"
#include "paths/drive.h"
#include "structure/format.h"
#include "structure/replace.h"
#include "structure/scan.h"

int updateFailure;
int updateIncomplete;

namespace {

enum {
    COPY_BUFFER_MAX = 32767,
    // Below this size copyBytes stops asking the heap and copies through a
    // buffer on the stack, so a copy never fails for want of memory.
    COPY_BUFFER_FALLBACK = 256,
};

// Set when a write to the temporary file came short.
int writeFailed;
// Set when the merge could not keep an old entry for want of memory.
int mergeIncomplete;
// Set when the old section holds a line longer than this build's entries,
// which the entry list cannot hold: the section is then written by
// streamSection.
int longLineMet;

void writeBytes(DosFile *out, const void *bytes, int32_t count) {
    if (fileWrite(out, bytes, count) != count) writeFailed = 1;
}

void writeOffset(DosFile *out, uint32_t value) {
    uint8_t bytes[4];
    encodeOffset(bytes, value);
    writeBytes(out, bytes, 4);
}

void seekOut(DosFile *out, int32_t position) {
    if (fileSeek(out, position) != 0) writeFailed = 1;
}

// Reads one entry line of at most ENTRY_MAX characters.  The end of the file
// reads as the empty line that closes a section.  So does a line too long
// for this build's entries, after noting it: the merge stops there, and the
// section is written by streamSection instead.
void readEntryLine(DosFile *in, char *line) {
    int length = fileReadLine(in, line, LINE_SIZE);
    if (length == FILE_LINE_LONG) longLineMet = 1;
    if (length < 0) line[0] = 0;
}

int partEnded(const char *line, MergePart part) {
    return line[0] == 0 || (part == MERGE_NON_LETTERS && isLetter((unsigned char)line[0]));
}

void keepLine(char *line, DosFile *in) {
    if (!entryListAppend(line)) mergeIncomplete = 1;
    readEntryLine(in, line);
}

// A next-section offset that does not point forward into the file ends the
// chain there, so that a damaged file cannot send the walk round in a circle.
uint32_t trustedNext(uint32_t next, int32_t section, int32_t length) {
    if (next == 0) return 0;
    if (next <= (uint32_t)section || next >= (uint32_t)length) return 0;
    return next;
}

// The offsets of a section behind the changed one move with it; fields that
// hold 0 keep 0.  The sum is taken modulo 2^32: a damaged file may hold any
// offset, and an unsigned sum is defined for every one of them.
uint32_t shifted(uint32_t offset, int32_t shift) {
    return offset ? offset + (uint32_t)shift : 0;
}

// Copies every section from the old file's position (the start of the first
// section behind the changed one) to the end of the old file, shifting their
// offsets to the places they take in the new file.
void copyFollowingSections(DosFile *in, DosFile *out, int32_t section, int32_t length) {
    int32_t shift = fileTell(out) - section;
    for (;;) {
        uint8_t letter = 0;
        fileRead(in, &letter, 1);
        writeBytes(out, &letter, 1);
        uint32_t next = 0;
        readOffset(in, &next);
        next = trustedNext(next, section, length);
        writeOffset(out, shifted(next, shift));
        for (int slot = 0; slot < INDEX_SLOTS; slot++) {
            uint32_t offset = 0;
            readOffset(in, &offset);
            writeOffset(out, shifted(offset, shift));
        }
        if (next == 0) {
            copyBytes(in, out, length - fileTell(in));
            return;
        }
        copyBytes(in, out, (int32_t)next - fileTell(in));
        section = (int32_t)next;
    }
}

// One update's files and what it learnt about the old file.
struct Update {
    int mode;  // UPDATE_ADD or UPDATE_REMOVE
    int onlyListed;  // an add only to a drive that has a section
    char drive;
    DosFile *in;   // the structure file
    DosFile *out;  // the temporary file
    int32_t length;  // of the structure file
    // The drive's section: found, or not found in a file that holds
    // sections (then the new one is appended behind the last) or in one
    // that holds none.
    int found;
    int holdsSections;
    // The next-section fields of the section found (or of the last section)
    // and of the section in front of it (1 when there is none).
    int32_t field;
    int32_t previousField;
    uint32_t next;   // the section behind the one found, 0 when none
    int32_t prefix;  // the bytes in front of the changed section
    int atRoot;      // the subtree is the whole drive
    int wholeRemoval;
    int scanned;     // entries of the scan, the first of the entry list
    char savedName[STRUCT_NAME_SIZE];  // the structure file's own name
};

// Opens the structure file and takes its length.  On failure the message
// is printed and updateFailure set: the drives still stand in the subtree,
// and the caller puts them back before it ends the run.
int openOldFile(Update &u) {
    u.in = openStructureFile(FILE_READ);
    if (!u.in) {
        updateFailure = EXIT_STRUCTURE_FILE;
        return 0;
    }
    // A section written behind a chain that ends early would be found by
    // no reader, and a section that is not whole would be copied as it is:
    // a damaged file is left for a rescan to rebuild.
    if (!chainReads(u.in)) {
        tellDamaged("Unable to update \"", "\": the file is damaged; rebuild it with qd @.\n");
        fileClose(u.in);
        updateFailure = EXIT_STRUCTURE_FILE;
        return 0;
    }
    u.length = fileLength(u.in);
    return 1;
}

// Walks the chain to the first section that bears the drive's letter.
void findSection(Update &u) {
    int32_t position = 0;
    u.field = 1;
    u.found = 0;
    u.holdsSections = 1;
    for (;;) {
        u.previousField = u.field;
        fileSeek(u.in, position);
        uint8_t letter = 0;
        int whole = fileRead(u.in, &letter, 1) == 1;
        u.field = position + SECTION_NEXT;
        if (readOffset(u.in, &u.next) != 0) whole = 0;
        if (position == 0 && (!whole || u.length < SECTION_EMPTY_SIZE)) {
            // Shorter than the smallest section (four zero bytes, or the
            // five that an older removal of the last drive left): a file
            // without any section.
            u.holdsSections = 0;
            u.next = 0;
            return;
        }
        u.next = trustedNext(u.next, position, u.length);
        if (letter == (uint8_t)u.drive) {
            u.found = 1;
            return;
        }
        if (u.next == 0) return;
        position = (int32_t)u.next;
    }
}

// Puts the temporary name into structFileName and creates the file; on
// failure the message names it (or the structure file, when the temporary
// name does not fit) and updateFailure is set.
int openTemporary(Update &u) {
    u.out = temporaryName(structFileName, structFileName) ? createTemporary(structFileName) : 0;
    if (!u.out) {
        outText("Unable to create \"");
        outDisplayPath(structFileName);
        outText("\".\n");
        updateFailure = EXIT_STRUCTURE_FILE;
        return 0;
    }
    return 1;
}

// Copies everything in front of the drive's section (the whole file when
// it has none) and leaves the old file at the section's first entry line.
void copyInFront(Update &u) {
    u.prefix = u.found ? u.field - SECTION_NEXT : (u.holdsSections ? u.length : 0);
    fileSeek(u.in, 0);
    copyBytes(u.in, u.out, u.prefix);
    fileSeek(u.in, u.prefix + SECTION_ENTRIES);
}

// The update cannot be carried out: the temporary file goes, the structure
// file stays as it was, and the run ends with exit code 2 once the caller
// has put the drives back.
void abandonUpdate(Update &u) {
    fileClose(u.in);
    fileClose(u.out);
    dropTemporary(structFileName);
    updateFailure = EXIT_STRUCTURE_FILE;
}

void abandonForMemory(Update &u) {
    outText("Not enough memory to update \"");
    outDisplayPath(u.savedName);
    outText("\".\n");
    abandonUpdate(u);
}

// Whether the subtree is the whole drive, and the entry list for it.
int prepareEntries(Update &u) {
    char here[DOS_DIR_SIZE];
    here[0] = 0;
    // When the current directory cannot be read the subtree is not taken for
    // the whole drive: a merge never loses the entries outside it.
    u.atRoot = classicResult(dosCurrentDir(0, here)) == 0 && here[0] == 0;
    u.wholeRemoval = u.found && u.atRoot && u.mode == UPDATE_REMOVE;
    if (!u.wholeRemoval && !entryListAllocate()) {
        abandonForMemory(u);
        return 0;
    }
    return 1;
}

// The first part of the report; the saved name is printed as stored.
void reportStart(const Update &u) {
    const char *opening = 0;
    const char *linking = 0;
    if (!u.found) {
        opening = "Adding drive ";
        linking = " to \"";
    } else if (u.atRoot && u.mode == UPDATE_ADD) {
        opening = "Updating drive ";
        linking = " of \"";
    } else if (u.atRoot) {
        opening = "Removing drive ";
        linking = " from \"";
    }
    if (!opening) return;
    outText(opening);
    outChar(u.drive);
    outText(linking);
    outText(u.savedName);
    outText(u.wholeRemoval ? "\".\n" : "\" : ");
}

// Scans the subtree into the entry list, in entry order; for a whole drive
// or a new section the count completes the report's line.
void scanSubtree(const Update &u) {
    entryListClear();
    scanTree();
    if (u.atRoot || !u.found) {
        outDecimal(entryCount, 0);
        outText(" directories.\n");
    }
    entryListSort();
}

// writeDriveSection would end the run at a failed write, with the temporary
// file left and the drives still in the subtree; here the failure is noted
// and the update given up at its end.
int32_t writeSection(const Update &u) {
    int failed;
    int32_t field = writeDriveSectionChecked(u.out, u.drive, &failed);
    if (failed) writeFailed = 1;
    return field;
}

// Merges the old section's entries with the scanned subtree and leaves in
// the entry list what the new section holds, in entry order: for an add the
// scan and the old entries outside it, for a removal the old entries
// outside it alone.  0 when the old entries did not all fit.
enum { MERGED = 1, MERGE_NO_ROOM = 0, MERGE_LONG_LINES = 2 };
int mergeSubtree(Update &u) {
    int scanned = entryCount;
    u.scanned = scanned;
    int nonLetters = 0;
    while (nonLetters < scanned && !isLetter(entryStoreInitial(nonLetters))) nonLetters++;
    char line[LINE_SIZE];
    readEntryLine(u.in, line);
    mergeEntries(line, 0, nonLetters, u.in, MERGE_NON_LETTERS);
    mergeEntries(line, nonLetters, scanned, u.in, MERGE_LETTERS);
    if (longLineMet) return MERGE_LONG_LINES;
    if (mergeIncomplete) return MERGE_NO_ROOM;
    if (u.mode == UPDATE_ADD) {
        // The scanned entries, sorted, and the kept old ones, in the old
        // section's order, make one run; a damaged file may hold the old
        // ones out of order, and the whole list is sorted then.
        if (!entryListMerge(scanned)) entryListSort();
    } else {
        // Only the kept old entries are written; they are in entry order.
        entryListDropFirst(scanned);
    }
    return MERGED;
}

// A line of the old section, for streamSection: its text (a line longer
// than this build's entries: its first LINE_SIZE - 1 bytes), where it
// starts in the old file, its whole length and its depth.
struct OldLine {
    char text[LINE_SIZE];
    int32_t start;
    int32_t length;
    int depth;
    int isLong;
    int ended;  // the section's end line, or the end of the file
};

void readOldLine(DosFile *in, OldLine &l) {
    l.start = fileTell(in);
    int got = fileReadLine(in, l.text, LINE_SIZE);
    l.isLong = got == FILE_LINE_LONG;
    l.ended = got == 0 || got == FILE_LINE_END;
    if (l.ended) return;
    l.depth = entryDepth(l.text);
    l.length = l.isLong ? LINE_SIZE - 1 : got;
    char rest[LINE_SIZE];
    for (int more = l.isLong; more;) {
        got = fileReadLine(in, rest, LINE_SIZE);
        if (got == FILE_LINE_END) {
            l.ended = 1;  // cut short: the section ends there, as in the merge
            return;
        }
        more = got == FILE_LINE_LONG;
        int piece = more ? LINE_SIZE - 1 : got;
        for (int i = 0; i < piece; i++)
            if (rest[i] == '/') l.depth++;
        l.length += piece;
    }
}

// compareEntries for an old line and an entry of the scan.  The scan's
// entries fit the buffer, so the first LINE_SIZE - 1 bytes of a longer line
// decide where its text does not.
int compareOldLine(const OldLine &l, const char *entry) {
    uint32_t keyA = entryKey((unsigned char)l.text[0], l.depth), keyB = entryOrderKey(entry);
    if (keyA != keyB) return keyA < keyB ? -1 : 1;
    int c = strcmp(l.text, entry);
    return c == 0 && l.isLong ? 1 : c;
}

// Writes the changed section line by line from the old section and the
// sorted scan, merged as mergeSubtree and writeDriveSection do it: for an
// old section with a line longer than this build's entries, which the
// entry list cannot hold.  Such a line is never a directory of the scan and
// is copied byte for byte from the old file, in its place in the order.
// The old file stands at the section's first entry line.  Returns the
// position of the section's next-section field.
int32_t streamSection(Update &u) {
    uint8_t header[SECTION_ENTRIES - SECTION_NEXT];
    memset(header, 0, sizeof header);
    writeBytes(u.out, &u.drive, 1);
    int32_t field = fileTell(u.out);
    writeBytes(u.out, header, (int32_t)sizeof header);
    int32_t position = field + (int32_t)sizeof header;
    unsigned char previous = 'A' - 1;
    const char end = LINE_END;
    OldLine old;
    readOldLine(u.in, old);
    char entry[LINE_SIZE];
    for (int k = 0; (!old.ended || k < u.scanned) && !writeFailed;) {
        if (k < u.scanned) entryStoreRead(k, entry);
        int c = old.ended ? 1 : k >= u.scanned ? -1 : compareOldLine(old, entry);
        const char *text = 0;
        int32_t length = 0;
        if (c < 0) {
            text = old.text;
            length = old.length;
        } else if (u.mode == UPDATE_ADD) {
            text = entry;
            length = (int32_t)strlen(entry);
        }
        if (text) {
            unsigned char initial = (unsigned char)text[0];
            if (initial != previous) {
                previous = initial;
                if (initial >= 'A' && initial <= 'Z')
                    encodeOffset(header + (SECTION_INDEX - SECTION_NEXT) + 4 * (initial - 'A'),
                                 (uint32_t)position);
            }
            if (c < 0 && old.isLong) {
                int32_t after = fileTell(u.in);
                fileSeek(u.in, old.start);
                copyBytes(u.in, u.out, length);
                fileSeek(u.in, after);
            } else {
                writeBytes(u.out, text, length);
            }
            writeBytes(u.out, &end, 1);
            position += length + 1;
        }
        // An old line that the scan has goes; the scan's entry is written
        // (an add) or dropped (a removal) in its own turn.
        if (c <= 0) readOldLine(u.in, old);
        if (c >= 0) k++;
    }
    writeBytes(u.out, &end, 1);
    encodeOffset(header, (uint32_t)(position + 1));
    seekOut(u.out, field);
    writeBytes(u.out, header, (int32_t)sizeof header);
    if (fileSeekEnd(u.out) != 0) writeFailed = 1;
    return field;
}

// Writes the drive's new section, or leaves it out, and sets the field to
// close the chain at.  0 when the merge could not keep every old entry: the
// update is given up then.
int writeChangedSection(Update &u) {
    if (!u.found) {
        // Append: the old last section (if any) links to the new one.
        int32_t at = fileTell(u.out);
        if (u.holdsSections) {
            seekOut(u.out, u.field);
            writeOffset(u.out, (uint32_t)at);
            seekOut(u.out, at);
        }
        u.field = writeSection(u);
    } else if (u.atRoot) {
        if (u.next) fileSeek(u.in, (int32_t)u.next);
        if (u.mode == UPDATE_ADD) {
            u.field = writeSection(u);
        } else {
            // The section before becomes the last; without one the new file
            // holds no section and its chain closes at offset 0: four zero
            // bytes, as a file that was made without any drive.
            u.field = u.prefix == 0 ? 0 : u.previousField;
        }
    } else {
        int32_t entries = fileTell(u.in);
        int merged = mergeSubtree(u);
        if (merged == MERGE_NO_ROOM) {
            // The old entries outside the subtree did not all fit: writing
            // the section would drop directories that the user never named.
            // The structure file stays as it was.
            entryListRelease();
            abandonForMemory(u);
            return 0;
        }
        if (merged == MERGE_LONG_LINES) {
            fileSeek(u.in, entries);
            u.field = streamSection(u);
        } else {
            u.field = writeSection(u);
        }
    }
    return 1;
}

// Closes the chain at the new section or at the one in front of a removed
// one, or copies the sections behind with their offsets shifted.
void copyBehind(Update &u) {
    if (u.next == 0) {
        seekOut(u.out, u.field);
        writeOffset(u.out, 0);
    } else {
        fileSeek(u.in, (int32_t)u.next);
        copyFollowingSections(u.in, u.out, (int32_t)u.next, u.length);
    }
}

// Closes both files; the complete temporary file takes the structure
// file's name.  When that fails the new content stays in the temporary
// file and the user is told where it is; after a failed write it is
// deleted.  Either way the run ends with exit code 2 once the caller has put
// the drives back (updateFailure).
void replaceStructureFile(Update &u) {
    fileClose(u.in);
    if (fileClose(u.out) != 0) writeFailed = 1;
    if (writeFailed) {
        reportWriteFailure();
        dropTemporary(structFileName);
        updateFailure = EXIT_STRUCTURE_FILE;
        return;
    }
    if (!putTemporaryInPlace(structFileName, u.savedName).carry) return;
    outText("Unable to replace \"");
    outDisplayPath(u.savedName);
    outText("\": the new content is in \"");
    outDisplayPath(structFileName);
    outText("\".\n");
    updateFailure = EXIT_STRUCTURE_FILE;
}

// The steps of an update once the structure file is open; each step that
// fails has printed its message and set updateFailure.
void carryOut(Update &u) {
    findSection(u);
    if (!u.found && (u.mode == UPDATE_REMOVE || u.onlyListed)) {
        fileClose(u.in);
        return;
    }
    if (!openTemporary(u)) {
        fileClose(u.in);
        return;
    }
    copyInFront(u);
    if (!prepareEntries(u)) return;
    reportStart(u);
    if (!u.wholeRemoval) {
        scanSubtree(u);
        if (scanIncomplete) {
            // Without the whole subtree the new section would lose or keep
            // the wrong entries: the structure file stays as it was.
            entryListRelease();
            abandonForMemory(u);
            return;
        }
        if (scanUnread) {
            reportUnread();
            if (u.mode == UPDATE_ADD) {
                outText("The old \"");
                outDisplayPath(u.savedName);
                outText("\" is kept.\n");
            }
            entryListRelease();
            abandonUpdate(u);
            updateIncomplete = 1;
            return;
        }
    }
    if (!writeChangedSection(u)) return;
    // After a failed write the new content is incomplete: nothing more is
    // written.
    if (!writeFailed) copyBehind(u);
    if (!u.wholeRemoval) entryListRelease();
    replaceStructureFile(u);
}

}  // namespace

void copyBytes(DosFile *in, DosFile *out, int32_t count) {
    if (count <= 0) return;
    int32_t size = count < COPY_BUFFER_MAX ? count : COPY_BUFFER_MAX;
    char *buffer = (char *)memAlloc((uint32_t)size);
    while (!buffer && size > COPY_BUFFER_FALLBACK) {
        size = size / 2 + 1;
        buffer = (char *)memAlloc((uint32_t)size);
    }
    char fallback[COPY_BUFFER_FALLBACK];
    char *piece = buffer;
    if (!piece) {
        piece = fallback;
        if (size > COPY_BUFFER_FALLBACK) size = COPY_BUFFER_FALLBACK;
    }
    while (count > 0) {
        int32_t wanted = count < size ? count : size;
        int32_t got = fileRead(in, piece, wanted);
        if (got <= 0) break;  // the old file ended early: nothing more to copy
        writeBytes(out, piece, got);
        count -= got;
    }
    if (buffer) memFree(buffer);
}

void mergeEntries(char *line, int first, int end, DosFile *in, MergePart part) {
    if (first < end) {
        while (!partEnded(line, part) && (unsigned char)line[0] < entryStoreInitial(first))
            keepLine(line, in);
        while (!partEnded(line, part) && (unsigned char)line[0] <= entryStoreInitial(end - 1)) {
            int match = -1;
            for (int k = first; k < end; k++) {
                if (entryStoreInitial(k) > (unsigned char)line[0]) break;
                if (entryStoreCompare(k, line) == 0) {
                    match = k;
                    break;
                }
            }
            if (match >= 0) {
                first = match + 1;
                readEntryLine(in, line);  // a scanned directory: the old line goes
            } else {
                keepLine(line, in);
            }
        }
    }
    while (!partEnded(line, part)) keepLine(line, in);
}

void updateDriveSection(int mode) {
    updateFailure = 0;
    updateIncomplete = 0;
    writeFailed = 0;
    mergeIncomplete = 0;
    longLineMet = 0;
    Update u;
    u.mode = mode == UPDATE_RESTORE ? UPDATE_ADD : mode;
    u.onlyListed = mode == UPDATE_RESTORE;
    u.drive = targetPath[0];
    memcpy(u.savedName, structFileName, STRUCT_NAME_SIZE);
    // The lock is held from the reading of the old content to the
    // replacement, so that concurrent runs take turns and none loses
    // another's update.
    if (fileLock(structFileName) != 0) {
        updateFailure = EXIT_STRUCTURE_FILE;
        return;
    }
    if (openOldFile(u)) carryOut(u);
    memcpy(structFileName, u.savedName, STRUCT_NAME_SIZE);
    fileUnlock();
}
