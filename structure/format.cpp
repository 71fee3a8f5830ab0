// The structure file's entry form, entry order, numbers and guarded opening.
#include "structure/format.h"

#include <string.h>

#include "include/exitcode.h"
#include "paths/drive.h"
#include "structure/replace.h"

// Reverses the components of text (separated by from) into targetPath,
// joined by to, behind prefixLength bytes already there.  text is not in
// targetPath.
static void reverseComponents(const char *text, char from, char to, int prefixLength) {
    int length = (int)strlen(text);
    if (length > TARGET_PATH_SIZE - 1 - prefixLength) length = TARGET_PATH_SIZE - 1 - prefixLength;
    // The separators' places, found from the front by strchr, which the
    // library may run a word at a time: a listing reverses every path it
    // shows, and a deep one has hundreds of components.
    int cuts[TARGET_PATH_SIZE / 2 + 1];
    int count = 0;
    for (const char *p = strchr(text, from); p && p - text < length; p = strchr(p + 1, from))
        cuts[count++] = (int)(p - text);
    int out = prefixLength;
    int end = length;  // one past the component being copied
    for (int k = count; k >= 0 && end > 0; k--) {
        int start = k > 0 ? cuts[k - 1] + 1 : 0;
        if (out > prefixLength) targetPath[out++] = to;
        memcpy(targetPath + out, text + start, (size_t)(end - start));
        out += end - start;
        end = start - 1;  // skip the separator
    }
    targetPath[out] = 0;
}

void entryPath(char drive, const char *text) {
    // The text is copied first where the path written could overwrite it:
    // when it is in targetPath, or behind the drive's prefix.
    char copy[TARGET_PATH_SIZE];
    if (drive || (text >= targetPath && text < targetPath + TARGET_PATH_SIZE)) {
        copyBounded(copy, text, sizeof copy);
        text = copy;
    }
    if (drive) {
        targetPath[0] = drive;
        targetPath[1] = ':';
        targetPath[2] = '\\';
        reverseComponents(text, '/', '\\', 3);
    } else {
        reverseComponents(text, '\\', '/', 0);
    }
}

int entryDepth(const char *entry) {
    int depth = 1;
    for (; *entry; entry++)
        if (*entry == '/') depth++;
    return depth;
}

// The entry order: letters after the other initials, then the initial,
// then the depth; the texts decide between entries of the same key.  The
// stores sort by this key and strcmp (platform/services.h).
uint32_t entryKey(unsigned char first, int depth) {
    return (isLetter(first) ? 0x80000000u : 0) | (uint32_t)first << 23 | (uint32_t)depth;
}

uint32_t entryOrderKey(const char *text) { return entryKey((unsigned char)text[0], entryDepth(text)); }

int compareEntries(const char *a, const char *b) {
    uint32_t keyA = entryOrderKey(a), keyB = entryOrderKey(b);
    if (keyA != keyB) return keyA < keyB ? -1 : 1;
    return strcmp(a, b);
}

// Prints opening, the display form of structFileName and the closing quote.
static void reportFile(const char *opening) {
    outText(opening);
    outDisplayPath(structFileName);
    outText("\".\n");
}

DosFile *openStructureFile(int mode) {
    DosFile *file = fileOpen(structFileName, mode);
    if (!file && mode == FILE_READ) {
        // Opened again either way, so that what the platform notes about the
        // failure is about the structure file, not its temporary file.
        takeBackTemporary();
        file = fileOpen(structFileName, mode);
    }
    if (!file) reportFile(mode == FILE_READ ? "Unable to open \"" : "Unable to create \"");
    return file;
}

DosFile *openForRead() {
    DosFile *file = openStructureFile(FILE_READ);
    if (!file) dosExit(EXIT_STRUCTURE_FILE);
    return file;
}

DosFile *openForWrite() {
    DosFile *file = openStructureFile(FILE_WRITE);
    if (!file) dosExit(EXIT_STRUCTURE_FILE);
    return file;
}

void reportWriteFailure() { reportFile("Unable to write \""); }

void endOnWriteFailure() {
    reportWriteFailure();
    // Leave the user on the drive where the run began, as every file
    // command does when it returns normally.
    if (startDir[0]) selectDrive(startDir[0]);
    dosExit(EXIT_STRUCTURE_FILE);
}

// Appends text to line, which holds length bytes, as far as room allows.
static int appendText(char *line, int length, int room, const char *text) {
    int n = (int)strlen(text);
    if (n > room - 1 - length) n = room - 1 - length;
    memcpy(line + length, text, (size_t)n);
    line[length + n] = 0;
    return length + n;
}

void tellDamaged(const char *opening, const char *closing) {
    char line[TARGET_PATH_SIZE + 96];
    char name[TARGET_PATH_SIZE];
    strcpy(name, structFileName);
    int length = appendText(line, 0, (int)sizeof line, opening);
    length = appendText(line, length, (int)sizeof line, displayPathInPlace(name));
    appendText(line, length, (int)sizeof line, closing);
    errText(line);
}

int readOffset(DosFile *file, uint32_t *value) {
    uint8_t bytes[4];
    if (fileRead(file, bytes, 4) != 4) {
        *value = 0;
        return -1;
    }
    *value = decodeOffset(bytes);
    return 0;
}

void encodeOffset(uint8_t *bytes, uint32_t value) {
    bytes[0] = (uint8_t)value;
    bytes[1] = (uint8_t)(value >> 8);
    bytes[2] = (uint8_t)(value >> 16);
    bytes[3] = (uint8_t)(value >> 24);
}
