// Bringing one drive's section up to date for the subtree of the current
// directory.  The structure file is never changed in place: the new content
// goes to a temporary file beside it (same name, extension "$~$"), which
// takes the structure file's name once it is complete.  Sections behind the
// changed one are copied with their absolute offsets shifted by the change
// in length; sections in front of it are copied byte for byte.
#include "structure/update.h"

#include <string.h>

#include "paths/drive.h"
#include "structure/format.h"
#include "structure/scan.h"

int updateFailure;

namespace {

const char TEMPORARY_EXTENSION[] = "$~$";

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
// reads as the empty line that closes a section, and so does a line too long
// for an entry: the section is damaged there, and as in the search nothing
// from that point on is taken for an entry.
void readEntryLine(DosFile *in, char *line) {
    if (fileReadLine(in, line, LINE_SIZE) < 0) line[0] = 0;
}

int partEnded(const char *line, int part) {
    return line[0] == 0 || (part == 0 && isLetter((unsigned char)line[0]));
}

void keepLine(char *line, DosFile *in) {
    if (!entryListAppend(line)) mergeIncomplete = 1;
    readEntryLine(in, line);
}

unsigned char initialOf(int index) { return (unsigned char)entryList[index][0]; }

// The structure file's name with its extension replaced by "$~$", in
// structFileName.  The extension is what follows the last '.' of the last
// path component; a name without one gets ".$~$".  0 when the result does
// not fit.
int makeTemporaryName() {
    int length = (int)strlen(structFileName);
    int dot = -1;
    for (int i = length - 1; i >= 0; i--) {
        char c = structFileName[i];
        if (c == '\\' || c == '/' || c == ':') break;
        if (c == '.') {
            dot = i;
            break;
        }
    }
    if (dot < 0) {
        if (length + 1 >= STRUCT_NAME_SIZE) return 0;
        dot = length;
        structFileName[length] = '.';
    }
    if (dot + 1 + (int)sizeof TEMPORARY_EXTENSION > STRUCT_NAME_SIZE) return 0;
    memcpy(structFileName + dot + 1, TEMPORARY_EXTENSION, sizeof TEMPORARY_EXTENSION);
    return 1;
}

// The number of bytes of the file, its position left at the start.
int32_t fileLength(DosFile *in) {
    int32_t length = 0;
    if (fileSeekEnd(in) == 0) length = fileTell(in);
    fileSeek(in, 0);
    return length < 0 ? 0 : length;
}

// A next-section offset that does not point forward into the file ends the
// chain there, so that a damaged file cannot send the walk round in a circle.
uint32_t trustedNext(uint32_t next, int32_t section, int32_t length) {
    if (next == 0) return 0;
    if (next <= (uint32_t)section || next >= (uint32_t)length) return 0;
    return next;
}

// The offsets of a section behind the changed one move with it; fields that
// hold 0 keep 0.
uint32_t shifted(uint32_t offset, int32_t shift) {
    return offset ? (uint32_t)((int32_t)offset + shift) : 0;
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

void printName(const char *name) {
    char copy[STRUCT_NAME_SIZE];
    memcpy(copy, name, STRUCT_NAME_SIZE);
    outText(displayPath(copy));
}

// Opens the file named by structFileName as openForRead and openForWrite
// do, with their messages, but leaves the end of the run to the caller: the
// drives still stand in the subtree then, and the caller puts them back
// before it ends the run with exit code 2 (updateFailure).  0 on failure.
DosFile *openStructure(int mode) {
    DosFile *file = fileOpen(structFileName, mode);
    if (!file) {
        outText(mode == FILE_READ ? "Unable to open \"" : "Unable to create \"");
        printName(structFileName);
        outText("\".\n");
        updateFailure = 2;
    }
    return file;
}

// The temporary file is complete; it takes the structure file's name.  When
// that fails the new content stays in the temporary file, the user is told
// where it is, and the run ends with exit code 2 once the caller has put the
// drives back (updateFailure).
void replaceStructureFile(const char *savedName) {
    dosDeleteFile(savedName);
    if (!dosRename(structFileName, savedName).carry) return;
    outText("Unable to replace \"");
    printName(savedName);
    outText("\": the new content is in \"");
    printName(structFileName);
    outText("\".\n");
    updateFailure = 2;
}

// The update cannot be carried out: the temporary file goes, the structure
// file stays as it was, and the run ends with exit code 2 once the caller
// has put the drives back.
void abandonUpdate(DosFile *in, DosFile *out) {
    fileClose(in);
    fileClose(out);
    dosDeleteFile(structFileName);
    updateFailure = 2;
}

// writeDriveSection would end the run at a failed write, with the temporary
// file left and the drives still in the subtree; here the failure is noted
// and the update given up at its end.
int32_t writeSection(DosFile *out, char drive) {
    sectionWriteEndsRun = 0;
    int32_t field = writeDriveSection(out, drive);
    sectionWriteEndsRun = 1;
    if (sectionWriteFailed) writeFailed = 1;
    return field;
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

void mergeEntries(char *line, int first, int end, DosFile *in, int part) {
    if (first < end) {
        while (!partEnded(line, part) && (unsigned char)line[0] < initialOf(first))
            keepLine(line, in);
        while (!partEnded(line, part) && (unsigned char)line[0] <= initialOf(end - 1)) {
            int match = -1;
            for (int k = first; k < end; k++) {
                if (initialOf(k) > (unsigned char)line[0]) break;
                if (strcmp(entryList[k], line) == 0) {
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
    writeFailed = 0;
    mergeIncomplete = 0;

    DosFile *in = openStructure(FILE_READ);
    if (!in) return;
    char drive = targetPath[0];
    int32_t length = fileLength(in);

    // Find the drive's section: the first that bears its letter.
    int32_t position = 0;
    int32_t field = 1;
    int32_t previousField = 1;
    uint32_t next = 0;
    int found = 0;
    int holdsSections = 1;
    for (;;) {
        previousField = field;
        fileSeek(in, position);
        uint8_t letter = 0;
        int whole = fileRead(in, &letter, 1) == 1;
        field = position + SECTION_NEXT;
        if (readOffset(in, &next) != 0) whole = 0;
        if (position == 0 && (!whole || length < SECTION_EMPTY_SIZE)) {
            // Shorter than the smallest section (four zero bytes, or the
            // five that an older removal of the last drive left): a file
            // without any section.
            holdsSections = 0;
            next = 0;
            break;
        }
        next = trustedNext(next, position, length);
        if (letter == (uint8_t)drive) {
            found = 1;
            break;
        }
        if (next == 0) break;
        position = (int32_t)next;
    }

    if (!found && mode == UPDATE_REMOVE) {
        fileClose(in);
        return;
    }

    char savedName[STRUCT_NAME_SIZE];
    memcpy(savedName, structFileName, STRUCT_NAME_SIZE);
    if (!makeTemporaryName()) {
        memcpy(structFileName, savedName, STRUCT_NAME_SIZE);
        outText("Unable to create \"");
        printName(structFileName);
        outText("\".\n");
        fileClose(in);
        updateFailure = 2;
        return;
    }
    DosFile *out = openStructure(FILE_WRITE);
    if (!out) {
        fileClose(in);
        memcpy(structFileName, savedName, STRUCT_NAME_SIZE);
        return;
    }

    int32_t prefix = found ? field - SECTION_NEXT : (holdsSections ? length : 0);
    fileSeek(in, 0);
    copyBytes(in, out, prefix);
    fileSeek(in, prefix + SECTION_ENTRIES);

    char here[DOS_DIR_SIZE];
    here[0] = 0;
    // When the current directory cannot be read the subtree is not taken for
    // the whole drive: a merge never loses the entries outside it.
    int atRoot = classicResult(dosCurrentDir(0, here)) == 0 && here[0] == 0;

    int wholeRemoval = found && atRoot && mode == UPDATE_REMOVE;
    if (!wholeRemoval && !entryListAllocate()) {
        outText("Not enough memory to update \"");
        printName(savedName);
        outText("\".\n");
        abandonUpdate(in, out);
        memcpy(structFileName, savedName, STRUCT_NAME_SIZE);
        return;
    }

    if (!found) {
        outText("Adding drive ");
        outChar(drive);
        outText(" to \"");
        outText(savedName);
        outText("\" : ");
    } else if (atRoot && mode == UPDATE_ADD) {
        outText("Updating drive ");
        outChar(drive);
        outText(" of \"");
        outText(savedName);
        outText("\" : ");
    } else if (atRoot) {
        outText("Removing drive ");
        outChar(drive);
        outText(" from \"");
        outText(savedName);
        outText("\".\n");
    }

    if (!wholeRemoval) {
        entryCount = 0;
        scanTree();
        if (atRoot || !found) {
            outDecimal(entryCount, 0);
            outText(" directories.\n");
        }
        sortItems(entryList, (uint32_t)entryCount, sizeof(char *), compareEntryPointers);
    }

    if (!found) {
        // Append: the old last section (if any) links to the new one.
        int32_t at = fileTell(out);
        if (holdsSections) {
            seekOut(out, field);
            writeOffset(out, (uint32_t)at);
            seekOut(out, at);
        }
        field = writeSection(out, drive);
    } else if (atRoot) {
        if (next) fileSeek(in, (int32_t)next);
        if (mode == UPDATE_ADD) {
            field = writeSection(out, drive);
        } else {
            // The section before becomes the last; without one the new file
            // holds no section and its chain closes at offset 0: four zero
            // bytes, as a file that was made without any drive.
            field = prefix == 0 ? 0 : previousField;
        }
    } else {
        int scanned = entryCount;
        int nonLetters = 0;
        while (nonLetters < scanned && !isLetter(initialOf(nonLetters))) nonLetters++;
        char line[LINE_SIZE];
        readEntryLine(in, line);
        mergeEntries(line, 0, nonLetters, in, 0);
        mergeEntries(line, nonLetters, scanned, in, 1);
        if (mergeIncomplete) {
            // The old entries outside the subtree did not all fit: writing
            // the section would drop directories that the user never named.
            // The structure file stays as it was.
            outText("Not enough memory to update \"");
            printName(savedName);
            outText("\".\n");
            entryListRelease();
            abandonUpdate(in, out);
            memcpy(structFileName, savedName, STRUCT_NAME_SIZE);
            return;
        }
        if (mode == UPDATE_ADD) {
            sortItems(entryList, (uint32_t)entryCount, sizeof(char *), compareEntryPointers);
        } else {
            // Only the kept old entries are written; they are in entry order.
            for (int i = 0; i < scanned; i++) memFree(entryList[i]);
            memmove(entryList, entryList + scanned, (size_t)(entryCount - scanned) * sizeof(char *));
            entryCount -= scanned;
        }
        field = writeSection(out, drive);
    }
    if (scanIncomplete && !wholeRemoval) reportScanIncomplete();

    if (writeFailed) {
        // The new content is incomplete: nothing more is written.
    } else if (next == 0) {
        seekOut(out, field);
        writeOffset(out, 0);
    } else {
        fileSeek(in, (int32_t)next);
        copyFollowingSections(in, out, (int32_t)next, length);
    }

    if (!wholeRemoval) entryListRelease();
    fileClose(in);
    if (fileClose(out) != 0) writeFailed = 1;
    if (writeFailed) {
        char temporaryName[STRUCT_NAME_SIZE];
        memcpy(temporaryName, structFileName, STRUCT_NAME_SIZE);
        reportWriteFailure();
        dosDeleteFile(temporaryName);
        updateFailure = 2;
    } else {
        replaceStructureFile(savedName);
    }
    memcpy(structFileName, savedName, STRUCT_NAME_SIZE);
}
