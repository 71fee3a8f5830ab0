// The operating-system services that qd needs, one function a service.
//
// Every function here stands for one DOS call (INT 21h, INT 24h, INT 2Dh) or
// for a piece of the C runtime that a DOS program brings along (file
// streams, console output, heap, sort).  The core calls nothing else, so a
// backend over real interrupts and the hosted backend over a POSIX file
// system can stand behind the same declarations.
//
// Results keep the shape of the register outcome: a DosResult carries the
// carry flag and AX (the DOS error code when carry is set).  The core turns
// them into its own error number (paths/drive.h); the platform keeps none.
//
// What a host decides beyond DOS (questions before a deletion, working
// ahead of a walk or a listing) is asked through platform/policies.h.
#ifndef QD_PLATFORM_SERVICES_H
#define QD_PLATFORM_SERVICES_H

#include <stdint.h>

#include "platform_limits.h"

struct DosResult {
    uint8_t carry;  // 1 when the call failed
    uint16_t ax;    // the DOS error code when carry is set (0 after a critical error)
    uint16_t bx;    // 71A0h: the file-system flags; otherwise 0
};

// DOS error codes the callers look at.
enum {
    DOS_FILE_NOT_FOUND = 2,
    DOS_PATH_NOT_FOUND = 3,
    DOS_TOO_MANY_OPEN_FILES = 4,
    DOS_ACCESS_DENIED = 5,
    DOS_NOT_ENOUGH_MEMORY = 8,
    DOS_INVALID_DRIVE = 15,
    DOS_CURRENT_DIRECTORY = 16,
    DOS_NO_MORE_FILES = 18,
    DOS_NOT_SUPPORTED = 0x7100,  // AX of a 71xxh call that the drive does not offer
};

// Attribute bits of a directory entry.
enum {
    ATTR_READ_ONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
};

// 71A0h: bit of BX that says the long-name services work on the drive.
enum { VOLUME_LONG_NAMES = 0x4000 };

// The 43-byte find data area of 4Eh/4Fh.  It belongs to the caller; the
// search state lives in its first 21 bytes, so enumerations nest freely.
struct FindBlock {
    uint8_t state[21];
    uint8_t attribute;
    uint16_t time;
    uint16_t date;
    uint32_t size;
    char name[13];  // short name, upper case, zero-terminated
} __attribute__((packed));
static_assert(sizeof(FindBlock) == 43, "the find block is DOS's 43 bytes");

// ---- INT 21h --------------------------------------------------------------

void dosSelectDisk(uint8_t drive);                    // 0Eh; 0 = A
uint8_t dosCurrentDisk(void);                         // 19h; 0 = A
DosResult dosMakeDir(const char *path);               // 39h
DosResult dosRemoveDir(const char *path);             // 3Ah
DosResult dosChangeDir(const char *path);             // 3Bh
DosResult dosDeleteFile(const char *name);            // 41h
DosResult dosSetAttributes(const char *name, uint16_t attributes);  // 43h, AL = 1
// 47h: drive 0 = current, 1 = A; buffer of PLATFORM_DIR_MAX + 1 bytes (64
// on DOS) receives the path without drive and leading backslash, empty at
// the root.
DosResult dosCurrentDir(uint8_t drive, char *buffer);
// 4Eh and 4Fh, with the block made the disk transfer area for the call.
DosResult dosFindFirst(FindBlock *block, const char *pattern, uint16_t attributes);
DosResult dosFindNext(FindBlock *block);
DosResult dosRename(const char *oldName, const char *newName);  // 56h
// 71A0h: root is "X:\"; fsName receives the file-system name.
DosResult dosVolumeInfo(const char *root, char *fsName, uint16_t fsNameSize);
DosResult dosLongChangeDir(const char *path);         // 713Bh
DosResult dosLongMakeDir(const char *path);           // 7139h
// 7160h: form 1 = short form, 2 = long form; result holds
// PLATFORM_PATH_SIZE bytes (260 on DOS) and is left unchanged on failure.
// path may be result itself.
DosResult dosLongFullPath(uint8_t form, const char *path, char *result);
// 4Ch: ends the program with the exit code.
[[noreturn]] void dosExit(int code);

// ---- INT 24h --------------------------------------------------------------

// From here on a call that meets a critical error (no medium, write
// protection) fails with carry set and AX = 0 instead of asking the user.
void installCriticalErrorHandler(void);

// ---- INT 2Dh (alternate multiplex interrupt) ------------------------------

struct FarPtr {
    uint16_t segment;
    uint16_t offset;
};

// What the companion's block query answers: DX, AX, BX, CX.
struct ResidentBlock {
    uint16_t segment;        // DX
    uint16_t nameOffset;     // AX: the 80-byte file-name field
    uint16_t historyOffset;  // BX: the history area (COMPANION_LIST_SIZE bytes)
    uint16_t stackOffset;    // CX: the preserved-stack area (as many)
};

// Installation check (function 00h): returns AL; *signature is DX:DI.
uint8_t amisInstallCheck(uint8_t mux, FarPtr *signature);
// Block query (function 10h) on the companion's number.
ResidentBlock amisBlockQuery(uint8_t mux);
// Reads and writes of resident memory.
void farRead(FarPtr from, void *to, uint16_t count);
void farWrite(FarPtr to, const void *from, uint16_t count);
// Bracket a read of resident memory and the write that depends on it, so
// that runs at the same time take turns and each keeps what the other
// wrote (a push on the stack, a move in the history).  DOS runs one
// program at a time and has nothing to do; the hosted platform locks the
// memory file, waiting a bounded time.
void residentUpdateBegin(void);
void residentUpdateEnd(void);

// ---- File streams (binary, opened by DOS path) ----------------------------

struct DosFile;
// FILE_WRITE creates the file or empties it (3Ch); FILE_CREATE makes a new
// file and fails when the name exists already (5Bh).  On the hosted
// platform neither writes through a symbolic link, and a file written is
// flushed to the disk when it is closed.
enum { FILE_READ = 0, FILE_WRITE = 1, FILE_CREATE = 2 };

// Returns 0 when the file cannot be opened.
DosFile *fileOpen(const char *path, int mode);
// Reads up to count bytes; returns the number read (0 at the end), -1 on error.
int32_t fileRead(DosFile *file, void *buffer, int32_t count);
// Reads one line: bytes up to 0Ah, which is consumed and not stored.  At most
// size - 1 bytes are stored, always zero-terminated.  Returns the length
// stored when the line end was met; FILE_LINE_END when the file ended first
// (buffer holds what was read, possibly nothing); FILE_LINE_LONG when size - 1
// bytes were stored without a line end (the rest of the line stays unread).
int fileReadLine(DosFile *file, char *buffer, int size);
enum { FILE_LINE_END = -1, FILE_LINE_LONG = -2 };
// Writes count bytes; returns the number written (fewer on a full disk).
int32_t fileWrite(DosFile *file, const void *buffer, int32_t count);
int fileSeek(DosFile *file, int32_t position);  // absolute; 0 on success
int fileSeekEnd(DosFile *file);                 // to the end; 0 on success
int32_t fileTell(DosFile *file);
// Returns 0, or nonzero when data could not be written out.
int fileClose(DosFile *file);

// ---- Replacing a file whole ------------------------------------------------
//
// The structure file is rewritten through a temporary file beside it that
// then takes its place.  These services carry the parts that differ between
// a single-tasking DOS and a multi-user host.

// Takes the lock that the writers of the file name (a full DOS path) share,
// waiting a bounded time while another run holds it.  0 when it is held;
// nonzero when the file must not be written now, after a message on
// standard error (the hosted platform: another run held the lock too long,
// or the file is a symbolic link).  Calls nest: each is paired with a
// fileUnlock, and the lock goes with the outermost one (or with the end of
// the run).  DOS runs one program at a time: there it always answers 0.
int fileLock(const char *name);
void fileUnlock(void);

// Gives the file from the name to, in the same directory, replacing the file
// of that name.  The hosted platform does it in one step (a rename over the
// old file, under the old file's host name and with its permissions), so
// that a reader finds the old or the new file, whole, at any moment; it
// refuses (access denied) when to is read-only or a symbolic link.  DOS
// cannot rename over a file: there to is deleted (41h) and from renamed
// (56h), and for a moment only from exists.  A file named to
// removeOnInterrupt is forgotten from the moment that deleting it would
// lose the new content: on the hosted platform together with the rename,
// on DOS before the old file is deleted (a run broken off between the two
// leaves from alone, which the next run takes back).
DosResult fileReplace(const char *from, const char *to);

// Names a file to delete when the run is interrupted (hosted: SIGINT,
// SIGTERM, SIGHUP; DOS: Ctrl-Break through INT 23h): the temporary file
// while it is being written, so that an interruption leaves the old file and
// nothing else.  name is a full DOS path; the platform keeps its own copy
// (at most 80 bytes with the NUL), so the caller's buffer may change
// afterwards.  0 names no file.  One file at a time: a new name replaces the
// one before.  The core names the file before it creates it and names 0
// once it is dropped or in place.  The hosted platform deletes it from its
// signal handler, says so on standard error and ends the run by the signal;
// on DOS the Ctrl-Break handler finds the name in interruptFile
// (platform/dos/dos.h).
void removeOnInterrupt(const char *name);

// ---- Console output (standard output, bytes as given) ----------------------

void outBytes(const char *bytes, int count);
void outText(const char *text);
void outChar(char c);
// value in decimal, right-aligned in a field of width characters (0: none).
void outDecimal(long value, int width);
// Writes text to standard error at once, after what standard output holds.
// On DOS that is handle 2, the console, which the prompt's redirection of
// standard output leaves alone: a warning reaches the user and the output
// stays as the program's own messages make it.
void errText(const char *text);

// ---- Entry store ------------------------------------------------------------
//
// The entries of the drive section being built: texts of at most
// ENTRY_TEXT_ROOM - 1 characters, numbered from 0 in the order added until
// a sort reorders them.  There is one store at a time, and its room grows
// with the drive as far as the machine allows.  The DOS backend keeps the
// texts and their order in a memory block of their own outside the
// program's 64 KB data segment, so the core never holds a pointer to a
// text: it copies texts in and out and asks for comparisons.
enum { ENTRY_TEXT_ROOM = PLATFORM_ENTRY_MAX + 1 };  // an entry line and its NUL (66 on DOS)

int entryStoreOpen(void);    // nonzero: an empty store; 0 when there is no room
void entryStoreClose(void);  // the texts and the room go
void entryStoreClear(void);  // empty again, the room kept
// Appends; 0 when the room is full.  depth: the text's number of components
// where the caller knows it (a walk counts them as it goes), or 0 for a
// store that sorts by keys to count them.
int entryStoreAdd(const char *text, int depth = 0);
uint8_t entryStoreInitial(int32_t index);  // the first byte of the text
// Copies the text out, NUL-ended, into room for ENTRY_TEXT_ROOM bytes.
void entryStoreRead(int32_t index, char *text);
int entryStoreCompare(int32_t index, const char *text);  // as strcmp(entry, text)
// Sorts all entries in the entry order.
void entryStoreSort(void);
// Entries 0 to first - 1 are in the entry order; when the entries from
// first on are in order too, merges the two runs into one (on a tie the
// first run's entry goes first) and returns nonzero.  Returns 0 and leaves
// the order as it was when the second run is out of order, or when the
// platform has no room for the merge.
int entryStoreMerge(int32_t first);
// Drops the first count entries; the others are numbered from 0 again.
void entryStoreDropFirst(int32_t count);
// The entry order, which the core defines (structure/format.cpp) and the
// stores sort and merge by: texts of different keys are in the order of
// their keys (entryOrderKey), texts of equal keys in strcmp order, as
// compareEntries compares them.
uint32_t entryOrderKey(const char *text);
int compareEntries(const char *a, const char *b);

// ---- Heap ------------------------------------------------------------------

void *memAlloc(uint32_t size);  // 0 when memory is exhausted
void memFree(void *block);

#endif
