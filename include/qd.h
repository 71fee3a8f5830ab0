// The buffers and types that the whole program shares.
#ifndef QD_INCLUDE_QD_H
#define QD_INCLUDE_QD_H

#include <stdint.h>
#include <string.h>

#include "include/companion.h"
#include "platform/services.h"

// The sizes follow the platform's path limit (platform_limits.h): the
// values in the comments are DOS's.
enum {
    STRUCT_NAME_SIZE = COMPANION_NAME_SIZE,  // the structure file's full path and its NUL
    START_DIR_SIZE = 3 + PLATFORM_DIR_MAX + 1,  // 67: "D:\", the longest current directory, NUL
    TARGET_PATH_SIZE = PLATFORM_PATH_SIZE,      // 260: the working path buffer
    LIST_AREA_SIZE = COMPANION_LIST_SIZE,       // 133: each of the two string lists in the block
    DOS_DIR_SIZE = PLATFORM_DIR_MAX + 1,        // 64: what 47h fills, the directory and a NUL
};

// The structure file's full path, from the resident block; '#' changes its
// extension and a section update puts the temporary name here meanwhile.
extern char structFileName[STRUCT_NAME_SIZE];
// The drive and directory current when the run started, as "D:\path".
extern char startDir[START_DIR_SIZE];
// The directory being acted on: drive letter, ':' and the path text.
extern char targetPath[TARGET_PATH_SIZE];
// Set when startDir does not name the directory the run started in: that
// one is deeper than the build's path limit (DOS cannot report it, and the
// hosted platform stands the nearest ancestor that fits in for it).  A
// target relative to the start drive's current directory would then name
// another directory, and the start directory goes neither into the
// history nor onto the stack.
extern bool startDirUnnamed;

// The number of entries in the entry list (structure/scan.h), whose texts
// the platform's entry store keeps.
extern int entryCount;

// Where a listing of numbered directories goes instead of the screen (the
// history, or the matches of a search): see is called with context, each
// entry's number and its display form, in the order the list shows them.
struct NumberedList {
    void (*see)(void *context, int number, const char *path);
    void *context;
};

// Letters are ASCII letters only; every other byte is a non-letter.
inline bool isLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Copies as much of from as room holds with its NUL (room - 1 characters at
// most); returns the length of from.  Unlike strncpy it writes no padding,
// which in a buffer of PLATFORM_PATH_SIZE would cost more than the copy.
inline size_t copyBounded(char *to, const char *from, size_t room) {
    size_t length = strlen(from);
    size_t kept = length < room ? length : room - 1;
    memcpy(to, from, kept);
    to[kept] = '\0';
    return length;
}
inline char upperCase(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
inline char lowerCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

#endif
