// The structure file is replaced whole: the new content is written to a
// temporary file of the run's own beside it, flushed, and put in the old
// file's place in one step where the system allows it.  A run that
// is interrupted leaves the old file; on DOS, where the old file must be
// deleted before the new one can take its name, a run interrupted between
// the two leaves the complete temporary file alone, and the next run that
// needs the structure file takes it back.
#include "structure/replace.h"

#include <string.h>

#include "structure/format.h"

namespace {

const char TEMPORARY_EXTENSION[] = "$~$";
// For a structure file whose own extension is the temporary one.
const char OTHER_EXTENSION[] = "~$~";

}  // namespace

int temporaryName(const char *name, char *temporary) {
    int length = (int)strlen(name);
    int dot = -1;
    for (int i = length - 1; i >= 0; i--) {
        char c = name[i];
        if (c == '\\' || c == '/' || c == ':') break;
        if (c == '.') {
            dot = i;
            break;
        }
    }
    const char *extension = TEMPORARY_EXTENSION;
    if (dot >= 0 && strcmp(name + dot + 1, TEMPORARY_EXTENSION) == 0) extension = OTHER_EXTENSION;
    if (dot < 0) dot = length;
    if (dot + 1 + (int)sizeof TEMPORARY_EXTENSION > STRUCT_NAME_SIZE) return 0;
    memmove(temporary, name, (size_t)dot);
    temporary[dot] = '.';
    memcpy(temporary + dot + 1, extension, sizeof TEMPORARY_EXTENSION);
    return 1;
}

DosFile *createTemporary(const char *temporary) {
    // A temporary file that is there already was left by a run that ended
    // before it could put it in place; the writers' lock keeps any other
    // run from writing one now.
    dosDeleteFile(temporary);
    removeOnInterrupt(temporary);
    DosFile *file = fileOpen(temporary, FILE_CREATE);
    if (!file) removeOnInterrupt(0);
    return file;
}

void dropTemporary(const char *temporary) {
    dosDeleteFile(temporary);
    removeOnInterrupt(0);
}

DosResult putTemporaryInPlace(const char *temporary, const char *name) {
    DosResult r = fileReplace(temporary, name);
    // A temporary file that could not take the name holds the new content
    // and stays.
    removeOnInterrupt(0);
    return r;
}

int32_t fileLength(DosFile *in) {
    int32_t length = 0;
    if (fileSeekEnd(in) == 0) length = fileTell(in);
    fileSeek(in, 0);
    return length < 0 ? 0 : length;
}

// One section at position, ending at end (the next section's offset, or the
// end of the file for the last): its letter, its index inside it, its lines
// up to an end line that is its last byte.
static int completeSection(DosFile *in, uint32_t position, uint32_t end) {
    uint8_t header[SECTION_ENTRIES];
    fileSeek(in, (int32_t)position);
    if (fileRead(in, header, SECTION_ENTRIES) != SECTION_ENTRIES) return 0;
    if (header[SECTION_DRIVE] < 'A' || header[SECTION_DRIVE] > 'Z') return 0;
    for (int slot = 0; slot < INDEX_SLOTS; slot++) {
        uint32_t offset = decodeOffset(header + SECTION_INDEX + 4 * slot);
        if (offset != 0 && (offset < position + SECTION_ENTRIES || offset >= end)) return 0;
    }
    // A line longer than this build's entries is whole too: a build with a
    // longer path limit wrote it.
    char line[LINE_SIZE];
    bool within = false;  // inside a line longer than the buffer
    for (;;) {
        int got = fileReadLine(in, line, LINE_SIZE);
        if (got == FILE_LINE_END) return 0;
        if (got == FILE_LINE_LONG) {
            within = true;
            continue;
        }
        // An empty piece that ends a long line is no end line.
        bool endLine = got == 0 && !within;
        within = false;
        if (endLine) break;
    }
    return (uint32_t)fileTell(in) == end;
}

int completeStructure(DosFile *in) {
    uint32_t length = (uint32_t)fileLength(in);
    uint8_t first[4];
    if (length == 4) return fileRead(in, first, 4) == 4 && !(first[0] | first[1] | first[2] | first[3]);
    uint32_t position = 0;
    for (;;) {
        uint32_t next;
        if (length - position < SECTION_EMPTY_SIZE) return 0;
        fileSeek(in, (int32_t)(position + SECTION_NEXT));
        if (readOffset(in, &next) != 0) return 0;
        if (next != 0 && (next < position + SECTION_EMPTY_SIZE || next >= length)) return 0;
        if (!completeSection(in, position, next ? next : length)) return 0;
        if (next == 0) return 1;
        position = next;
    }
}

int chainReads(DosFile *in) {
    uint32_t length = (uint32_t)fileLength(in);
    uint8_t head[SECTION_INDEX];
    if (length < SECTION_EMPTY_SIZE) {
        // No section: the chain closed at offset 0, or at offset 1 of the
        // five bytes that an older removal of the last drive wrote.
        if (length != 4 && length != 5) return 0;
        if (fileRead(in, head, (int32_t)length) != (int32_t)length) return 0;
        return decodeOffset(head + length - 4) == 0;
    }
    uint32_t position = 0;
    for (;;) {
        if (length - position < SECTION_EMPTY_SIZE) return 0;
        if (fileSeek(in, (int32_t)position) != 0 || fileRead(in, head, SECTION_INDEX) != SECTION_INDEX)
            return 0;
        if (head[SECTION_DRIVE] < 'A' || head[SECTION_DRIVE] > 'Z') return 0;
        uint32_t next = decodeOffset(head + SECTION_NEXT);
        if (next != 0 && (next < position + SECTION_EMPTY_SIZE || next > length - SECTION_EMPTY_SIZE))
            return 0;
        uint32_t end = next ? next : length;
        char last;
        if (fileSeek(in, (int32_t)(end - 1)) != 0 || fileRead(in, &last, 1) != 1 || last != LINE_END)
            return 0;
        if (next == 0) return 1;
        position = next;
    }
}

int takeBackTemporary() {
    char temporary[STRUCT_NAME_SIZE];
    if (!temporaryName(structFileName, temporary)) return 0;
    if (fileLock(structFileName) != 0) return 0;
    int there = 0;
    // Another run may have taken it back while this one waited.
    DosFile *file = fileOpen(structFileName, FILE_READ);
    if (file) {
        there = 1;
    } else {
        file = fileOpen(temporary, FILE_READ);
        if (file && completeStructure(file)) {
            fileClose(file);
            file = 0;
            there = !dosRename(temporary, structFileName).carry;
        }
    }
    if (file) fileClose(file);
    fileUnlock();
    return there;
}
