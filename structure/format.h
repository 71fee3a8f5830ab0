// The structure file: its layout, the entry, the entry order, and the
// guarded opening of the file.  doc/format.md describes the format for the
// authors of tools that read it.
#ifndef QD_STRUCTURE_FORMAT_H
#define QD_STRUCTURE_FORMAT_H

#include "include/qd.h"

// A drive section, offsets relative to its first byte.  Numbers are
// unsigned 32-bit little-endian; offsets they hold are absolute.
enum {
    SECTION_DRIVE = 0,        // the upper-case drive letter
    SECTION_NEXT = 1,         // offset of the next section, 0 in the last
    SECTION_INDEX = 5,        // 26 offsets, one per letter A to Z
    SECTION_ENTRIES = 109,    // the entry lines, each ended by 0Ah
    SECTION_EMPTY_SIZE = 110, // a section without entries: header + end line
    INDEX_SLOTS = 26,
    ENTRY_MAX = PLATFORM_ENTRY_MAX,  // the longest entry a reader accepts (65 on DOS)
    LINE_SIZE = ENTRY_MAX + 1,       // a line buffer: ENTRY_MAX + NUL
    LINE_END = 0x0A,
};

// drive a letter: the entry text becomes "D:\path" in targetPath; drive 0:
// the DOS path text becomes its entry in targetPath.
void entryPath(char drive, const char *text);
int entryDepth(const char *entry);
// The entry order's key (entryOrderKey) of a text with this first byte and
// depth.
uint32_t entryKey(unsigned char first, int depth);

// Open the file named by structFileName; on failure they print their
// message and end the run with exit code 2.
DosFile *openForRead();
DosFile *openForWrite();
// The same open with the same message, for a caller that has more to undo
// (a temporary file to delete, drives to put back): it returns 0 on failure
// and leaves the end of the run to the caller.  mode is FILE_READ or
// FILE_WRITE.
DosFile *openStructureFile(int mode);

// A write to the structure file failed (a full disk: fewer bytes written, or
// the close failed).  reportWriteFailure prints "Unable to write \"", the
// display form of structFileName and "\".\n", and returns; the caller ends
// the run with dosExit(EXIT_STRUCTURE_FILE).  endOnWriteFailure does all of it: the message,
// the start drive made current again, exit code 2.
void reportWriteFailure();
[[noreturn]] void endOnWriteFailure();

// Tells on standard error that the structure file is damaged: opening,
// the display form of structFileName, closing.  targetPath may be used
// for the display form.
void tellDamaged(const char *opening, const char *closing);

// Little-endian numbers of the file; readOffset gives 0 when the file ends.
int readOffset(DosFile *file, uint32_t *value);  // 0 when all 4 bytes came
void encodeOffset(uint8_t *bytes, uint32_t value);
inline uint32_t decodeOffset(const uint8_t *bytes) {
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
           ((uint32_t)bytes[3] << 24);
}

#endif
