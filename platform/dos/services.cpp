// The services of platform/services.h on real DOS: INT 21h, 24h and 2Dh.
//
// The program is a .COM file whose data has a segment of its own (see
// link.ld): DS = ES = SS = the data segment, CS = the PSP.  So every pointer
// that the core hands over is an offset in DS, which is what the services
// want in DS:DX, DS:SI and ES:DI.
#include <string.h>

#include "platform/dos/dos.h"
#include "platform/policies.h"
#include "platform/services.h"

extern "C" {
char commandTail[128];
uint16_t dosPspSegment;
}

namespace {

// The registers of one INT 21h call.  All are in and out, so the compiler
// assumes nothing about what DOS leaves in them.
struct Regs {
    uint32_t ax, bx, cx, dx, si, di;
};

// The critical-error handler (critical.asm) sets a byte in the code
// segment when it answers; a service that met a critical error reports
// carry and AX = 0, whatever code DOS gave its failure.
inline void forgetCriticalError() { asm volatile("movb $0, %%cs:criticalErrorSeen" : : : "memory"); }

inline bool metCriticalError() {
    uint8_t seen;
    asm volatile("movb %%cs:criticalErrorSeen, %0" : "=q"(seen) : : "memory");
    return seen != 0;
}

// A change of directory that the walk of a tree put off, while there is
// one (dosChangeDir): settleDirectory.  A pointer, so that a program that
// changes no directory (the companion's installer) links none of it.
void (*putOffChange)();

// Services that neither use nor change a current directory: a find-next,
// handle reads, writes, seeks and closes, the drive's number, the disk
// transfer area, a device's information.  Every other call first makes a
// change of directory that was put off.
inline bool independentOfDirectory(uint32_t ax) {
    switch (uint8_t(ax >> 8)) {
    case 0x0E: case 0x19: case 0x1A: case 0x2F: case 0x3E: case 0x3F: case 0x40: case 0x42:
    case 0x44: case 0x4F:
        return true;
    default:
        return false;
    }
}

inline bool int21(Regs &r) {
    bool carry;
    if (putOffChange && !independentOfDirectory(r.ax)) putOffChange();
    forgetCriticalError();
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx),
                   "+S"(r.si), "+D"(r.di)
                 :
                 : "memory");
    if (carry && metCriticalError()) r.ax = 0;
    return carry;
}

inline uint32_t offsetOf(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

DosResult result(bool carry, uint32_t ax, uint16_t bx = 0) {
    DosResult r;
    r.carry = carry ? 1 : 0;
    r.ax = carry ? uint16_t(ax) : 0;
    r.bx = bx;
    return r;
}

// The FreeDOS kernel reads the byte in front of a path it is handed: a "."
// that follows a '.' there is taken as "..".  The linker stores "." as the
// tail of "..", and a path can start inside an argument, so a change to "."
// failed at a root and went up a level below one.  Every path therefore goes
// to DOS from a room of its own whose first byte is a NUL; a path too long
// for any DOS service is refused without a call.
enum { PATH_ROOM = 260 };
char pathRooms[2][1 + PATH_ROOM + 1];

const char *fenced(const char *path, int room) {
    size_t length = strlen(path);
    if (length > PATH_ROOM) return 0;
    memcpy(pathRooms[room] + 1, path, length + 1);
    return pathRooms[room] + 1;
}

// The drive that a path names, as 47h numbers it: 0 = the current drive, 1 = A.
uint8_t driveOf(const char *path) {
    return path[0] && path[1] == ':' ? uint8_t((path[0] | 0x20) - 'a' + 1) : 0;
}

// A service that takes a path in DS:DX and reports through carry and AX.
DosResult pathCall(uint16_t ax, const char *path, uint16_t cx = 0) {
    const char *safe = fenced(path, 0);
    if (!safe) return result(true, DOS_PATH_NOT_FOUND);
    Regs r = {ax, 0, cx, offsetOf(safe), 0, 0};
    bool carry = int21(r);
    return result(carry, r.ax);
}

// A long-name service.  Plain DOS does not know 71xxh: it leaves AL = 0 and
// the carry as it was, so the carry is set beforehand and AX = 7100h means
// "not supported" whatever the flag says.
bool longCall(Regs &r) {
    bool carry;
    if (putOffChange) putOffChange();
    forgetCriticalError();
    asm volatile("stc\n\tint $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx),
                   "+S"(r.si), "+D"(r.di)
                 :
                 : "memory");
    if ((r.ax & 0xFFFF) == DOS_NOT_SUPPORTED) carry = true;
    if (carry && metCriticalError()) r.ax = 0;
    return carry;
}

}  // namespace

// ---- INT 21h ----------------------------------------------------------------

// The current drive, as 19h last said it; only 0Eh changes it, and
// afterwards it is asked again (a drive that does not exist is not made
// current).  The walk of a tree needs it at every step.
uint8_t currentDisk = 0xFF;

void dosSelectDisk(uint8_t drive) {
    noteDriveBeforeChange(0);
    Regs r = {0x0E00, 0, 0, drive, 0, 0};
    int21(r);
    currentDisk = 0xFF;
}

uint8_t dosCurrentDisk(void) {
    if (currentDisk != 0xFF) return currentDisk;
    Regs r = {0x1900, 0, 0, 0, 0, 0};
    int21(r);
    currentDisk = uint8_t(r.ax);
    return currentDisk;
}

// DOS answers 5 (access denied) when the name exists already; DOSBox says
// "path not found" when it is a file, which would send the caller looking
// for a missing parent.  Where the name can be found, the answer is 5.
DosResult dosMakeDir(const char *path) {
    DosResult r = pathCall(0x3900, path);
    if (r.carry && (r.ax == DOS_FILE_NOT_FOUND || r.ax == DOS_PATH_NOT_FOUND) &&
        !pathCall(0x4300, path).carry)
        r.ax = DOS_ACCESS_DENIED;
    return r;
}
DosResult dosRemoveDir(const char *path) { return pathCall(0x3A00, path); }
DosResult dosDeleteFile(const char *name) { return pathCall(0x4100, name); }
DosResult dosSetAttributes(const char *name, uint16_t attributes) {
    return pathCall(0x4301, name, attributes);
}

// DOS keeps a current directory of at most 63 characters, and 47h fills 64
// bytes at most.  DOSBox goes deeper (up to 80) and would write past the
// caller's buffer, so the answer comes into room of our own and a change
// of directory that lands deeper is undone and fails as it does on DOS.
//
// The walk of a tree lists a directory, and for each subdirectory listed
// changes into it, asks where it is, lists it and changes back with "..".
// DOS looks every path up from the root, one directory entry after the
// other, so a change into a subdirectory reads its parent's entries up to
// its own, and so does a listing from inside it: in a directory of many
// subdirectories each costs two reads of half its siblings, and FreeDOS
// answers 47h slowly besides.  So each drive's current directory is kept
// as it was last known, and:
//   - 47h is asked only where the directory is not known;
//   - a change into one 8.3 name from a known directory is known without
//     asking: DOS upper-cases the name;
//   - a change into a subdirectory that a listing of the known directory
//     has just named (so it is there) is put off: the drive is "behind",
//     DOS stands in the parent of the known directory, and a listing goes
//     from there ("C:NAME\*.*"), one look-up of the subdirectory instead of
//     two.  One change at a time is put off;
//   - ".." from there is a change to "." with DOS: DOS stands in the
//     parent already, and the change confirms it as ".." did.
// Before any other service that could use or change a current directory
// (int21), the put-off change is made.
namespace {

enum { DOS_DIR_MAX = 63, EMULATOR_DIR_ROOM = 128 };

DosResult currentDirInto(uint8_t drive, char *room) {
    room[0] = 0;
    Regs r = {0x4700, 0, 0, drive, offsetOf(room), 0};
    bool carry = int21(r);
    return result(carry, r.ax);
}

// The rooms are static: the scan's recursion calls these at every level.
char room[EMULATOR_DIR_ROOM], before[EMULATOR_DIR_ROOM + 4], after[EMULATOR_DIR_ROOM];

// Indexed by drive number, 1 = A.
struct KnownDir {
    bool valid;
    uint8_t length;  // of path
    char path[DOS_DIR_MAX + 1];
};
KnownDir knownDirs[27];

// The drive whose change of directory is put off, 0 for none: DOS stands
// in the parent of its known directory.
uint8_t behindDrive;
// A path from there built here: "X:", the known directory's own name, and
// a '\' and a name or a pattern behind it.
char fromParent[2 + 12 + 1 + 12 + 1];

// The directory that each open enumeration lists, by its find block: a
// listing of a known directory by a pattern of one name.  As deep as a walk
// can go (a 63-character path has at most 32 levels), and a slot is taken
// again when the table is full: an enumeration without its directory is
// only a listing whose names cannot be put off.
enum { LISTINGS = 34 };
struct Listing {
    const FindBlock *block;
    uint8_t drive;
    uint8_t length;  // of dir
    char dir[DOS_DIR_MAX + 1];
};
Listing listings[LISTINGS];
int nextListing;
// The subdirectory that a listing named last, and in which directory.
const Listing *namedIn;
char named[13];

uint8_t driveNumber(uint8_t drive) { return drive ? drive : uint8_t(dosCurrentDisk() + 1); }

KnownDir &knownDir(uint8_t drive) { return knownDirs[driveNumber(drive)]; }

void remember(uint8_t drive, const char *path) {
    KnownDir &k = knownDir(drive);
    k.length = uint8_t(strlen(path));
    memcpy(k.path, path, k.length + 1u);
    k.valid = true;
}

// The known directory's own name: behind its last '\', or all of it.
const char *ownName(const KnownDir &k) {
    const char *at = k.path + k.length;
    while (at > k.path && at[-1] != '\\') --at;
    return at;
}

// Down into name (enter) or up to the parent (leave): the known directory
// follows a change.
void enter(KnownDir &k, const char *name, size_t length) {
    if (k.length) k.path[k.length++] = '\\';
    memcpy(k.path + k.length, name, length + 1);
    k.length = uint8_t(k.length + length);
}

void leave(KnownDir &k) {
    const char *name = ownName(k);
    k.length = uint8_t(name > k.path ? name - 1 - k.path : 0);
    k.path[k.length] = 0;
}

// A name of one directory, relative to the current one.
bool oneName(const char *path) {
    if (path[0] == '.' || path[0] == 0) return false;
    for (; *path; ++path)
        if (*path == '\\' || *path == '/' || *path == ':') return false;
    return true;
}

// The length of a short name as DOS keeps it once ASCII letters are
// upper-cased: one to eight characters, and a '.' and one to three more, of
// those a short name may hold; 0 for any other name.  Other bytes (a
// country's letters, which DOS upper-cases by its own table) and longer
// parts (which DOS cuts) are left for DOS to say.
size_t plainShortName(const char *name) {
    int part = 0, limit = 8;
    const char *at = name;
    for (; *at; ++at) {
        unsigned char c = (unsigned char)*at;
        if (c == '.' && limit == 8 && part > 0) {
            part = 0;
            limit = 3;
            continue;
        }
        bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    strchr("!#$%&'()-@^_`{}~", c);
        if (!fits || ++part > limit) return 0;
    }
    return part > 0 ? size_t(at - name) : 0;
}

// "." or "..".
bool dots(const char *name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// For the drive (1 = A) that is behind: "X:" and the known directory's own
// name (DOS stands in its parent), and a '\' and tail when one is given;
// 0 when tail is too long for the room.
const char *pathFromParent(uint8_t drive, const char *tail) {
    const KnownDir &k = knownDirs[drive];
    const char *name = ownName(k);
    size_t length = size_t(k.path + k.length - name), more = tail ? strlen(tail) : 0;
    if (length > 12 || more > 12) return 0;
    char *at = fromParent;
    *at++ = char('A' + drive - 1);
    *at++ = ':';
    memcpy(at, name, length);
    at += length;
    if (tail) {
        *at++ = '\\';
        memcpy(at, tail, more);
        at += more;
    }
    *at = 0;
    return fromParent;
}

// A call that stands in for the put-off change itself, or goes from where
// DOS stands: int21 must not make the change first.
DosResult callWithoutSettling(uint16_t ax, const char *path) {
    void (*putOff)() = putOffChange;
    putOffChange = 0;
    DosResult r = pathCall(ax, path);
    putOffChange = putOff;
    return r;
}

}  // namespace

// The put-off change is made from inside int21, while the service that
// needs it has its path in a room of pathCall's: it has a room of its own.
static char settleRoom[1 + sizeof fromParent];

void settleDirectory() {
    putOffChange = 0;
    if (!behindDrive) return;
    uint8_t drive = behindDrive;
    behindDrive = 0;
    strcpy(settleRoom + 1, pathFromParent(drive, 0));
    Regs r = {0x3B00, 0, 0, offsetOf(settleRoom + 1), 0, 0};
    if (int21(r)) knownDirs[drive].valid = false;
}

DosResult dosCurrentDir(uint8_t drive, char *buffer) {
    KnownDir &k = knownDir(drive);
    if (k.valid) {
        memcpy(buffer, k.path, k.length + 1u);
        return result(false, 0);
    }
    DosResult r = currentDirInto(drive, room);
    if (r.carry) return r;
    if (strlen(room) > DOS_DIR_MAX) {
        buffer[0] = 0;
        return result(true, DOS_PATH_NOT_FOUND);
    }
    remember(drive, room);
    strcpy(buffer, room);
    return result(false, 0);
}

DosResult dosChangeDir(const char *path) {
    uint8_t drive = driveNumber(driveOf(path));
    const char *rest = path[0] && path[1] == ':' ? path + 2 : path;
    noteDriveBeforeChange(drive);
    KnownDir &k = knownDirs[drive];
    bool up = dots(rest) && rest[1] == '.';
    if (up && behindDrive == drive) {
        // DOS stands in the parent already: a change to "." there confirms
        // it, as the change to ".." would have.
        behindDrive = 0;
        putOffChange = 0;
        char here[] = {char('A' + drive - 1), ':', '.', 0};
        DosResult r = pathCall(0x3B00, here);
        leave(k);
        if (r.carry) k.valid = false;
        return r;
    }
    if (dots(rest)) {
        DosResult r = pathCall(0x3B00, path);
        if (!r.carry && up && k.valid) leave(k);
        return r;
    }
    size_t length = plainShortName(rest);
    bool known = length != 0;
    if (!known) length = strlen(rest);
    if (k.valid && (known || oneName(rest)) && k.length + 1u + length <= DOS_DIR_MAX) {
        // A subdirectory that a listing of this directory named just now:
        // it is there, and the change can wait.
        if (known && namedIn && namedIn->drive == drive && namedIn->length == k.length &&
            memcmp(namedIn->dir, k.path, k.length) == 0 && strcmp(named, rest) == 0 &&
            !behindDrive) {
            enter(k, rest, length);
            behindDrive = drive;
            putOffChange = settleDirectory;
            namedIn = 0;
            return result(false, 0);
        }
        // Behind, DOS stands in the parent: the name is reached from there.
        const char *from = behindDrive == drive ? pathFromParent(drive, rest) : path;
        if (!from) {
            settleDirectory();
            from = path;
        }
        DosResult r = from == path ? pathCall(0x3B00, path) : callWithoutSettling(0x3B00, from);
        if (r.carry) return r;
        if (behindDrive == drive) behindDrive = 0;
        if (!behindDrive) putOffChange = 0;
        if (known) {
            char *at = k.path + k.length + (k.length ? 1 : 0);
            enter(k, rest, length);
            for (; *at; ++at)
                if (*at >= 'a' && *at <= 'z') *at = char(*at - 'a' + 'A');
        } else {
            // Where it landed is DOS's to say (a long name is cut to 8.3).
            k.valid = false;
        }
        return r;
    }
    bool wasKnown = !currentDirInto(drive, before + 3).carry;
    DosResult r = pathCall(0x3B00, path);
    if (r.carry) return r;
    k.valid = false;
    if (!wasKnown || currentDirInto(drive, after).carry) return r;
    if (strlen(after) <= DOS_DIR_MAX) {
        remember(drive, after);
        return r;
    }
    before[0] = char('A' + drive - 1);
    before[1] = ':';
    before[2] = '\\';
    pathCall(0x3B00, before);
    return result(true, DOS_PATH_NOT_FOUND);
}

namespace {

// The find services work on the disk transfer area.  The caller's block is
// made the area when it is not the area already, so that an enumeration
// costs one call a step; the area that was in force before the first
// search (the PSP's at 80h) is put back when the program ends.
bool dtaSaved;
uint16_t savedDtaSegment, savedDtaOffset;
const FindBlock *dtaNow;

DosResult findCall(FindBlock *block, uint32_t ax, const char *pattern, uint16_t attributes) {
    const char *safe = pattern ? fenced(pattern, 0) : 0;
    if (pattern && !safe) return result(true, DOS_PATH_NOT_FOUND);
    if (!dtaSaved) {
        uint32_t get = 0x2F00;
        asm volatile("pushw %%es\n\tint $0x21\n\tmov %%es, %0\n\tpopw %%es"
                     : "=&r"(savedDtaSegment), "=b"(savedDtaOffset), "+a"(get)
                     :
                     : "memory", "cc");
        dtaSaved = true;
    }
    if (dtaNow != block) {
        Regs set = {0x1A00, 0, 0, offsetOf(block), 0, 0};
        int21(set);
        dtaNow = block;
    }
    Regs r = {ax, 0, attributes, offsetOf(safe), 0, 0};
    bool carry = int21(r);
    return result(carry, r.ax);
}

// The listing that block enumerates, or 0.  From the newest slot back: the
// walk asks for the listing it is in, or the one around it.
Listing *listingOf(const FindBlock *block) {
    for (int i = 0, at = nextListing; i < LISTINGS; ++i) {
        at = at ? at - 1 : LISTINGS - 1;
        if (listings[at].block == block) return &listings[at];
    }
    return 0;
}

// Notes the subdirectory that a step of a listing found.
DosResult noteFound(const FindBlock *block, DosResult r) {
    namedIn = 0;
    if (r.carry || !(block->attribute & ATTR_DIRECTORY) || block->name[0] == '.') return r;
    namedIn = listingOf(block);
    if (namedIn) strcpy(named, block->name);
    return r;
}

}  // namespace

void dosRestoreDta() {
    if (!dtaSaved || !dtaNow) return;
    asm volatile("pushw %%ds\n\tmov %1, %%ds\n\tint $0x21\n\tpopw %%ds"
                 :
                 : "a"(0x1A00), "r"(savedDtaSegment), "d"(uint32_t(savedDtaOffset))
                 : "memory", "cc");
    dtaNow = 0;
}

DosResult dosFindFirst(FindBlock *block, const char *pattern, uint16_t attributes) {
    Listing *was = listingOf(block);
    if (was) was->block = 0;
    uint8_t drive = driveNumber(0);
    KnownDir &k = knownDirs[drive];
    if (!oneName(pattern) || !k.valid) return findCall(block, 0x4E00, pattern, attributes);
    // A pattern of one name in the known directory: a listing whose
    // subdirectories can be entered later.  Behind, it goes from the parent.
    // A block searched again keeps its slot (the walk lists every
    // subdirectory of a directory with the same block), so that the slots
    // of the enumerations around it stay.
    if (!was) {
        was = &listings[nextListing];
        nextListing = (nextListing + 1) % LISTINGS;
    }
    Listing &l = *was;
    l.block = block;
    l.drive = drive;
    l.length = k.length;
    memcpy(l.dir, k.path, k.length + 1u);
    DosResult r;
    const char *from = behindDrive == drive ? pathFromParent(drive, pattern) : 0;
    if (from) {
        void (*putOff)() = putOffChange;
        putOffChange = 0;
        r = findCall(block, 0x4E00, from, attributes);
        putOffChange = putOff;
    } else {
        r = findCall(block, 0x4E00, pattern, attributes);
    }
    return noteFound(block, r);
}

DosResult dosFindNext(FindBlock *block) { return noteFound(block, findCall(block, 0x4F00, 0, 0)); }

DosResult dosRename(const char *oldName, const char *newName) {
    const char *from = fenced(oldName, 0), *to = fenced(newName, 1);
    if (!from || !to) return result(true, DOS_PATH_NOT_FOUND);
    Regs r = {0x5600, 0, 0, offsetOf(from), 0, offsetOf(to)};
    bool carry = int21(r);
    return result(carry, r.ax);
}

// One program at a time: nobody changes resident memory meanwhile.
void residentUpdateBegin(void) {}
void residentUpdateEnd(void) {}

// ---- Replacing a file whole ------------------------------------------------

// DOS runs one program at a time: no other run writes the file meanwhile.
int fileLock(const char *) { return 0; }
void fileUnlock(void) {}

char interruptFile[INTERRUPT_FILE_SIZE];

// 56h does not rename over a file: the old one goes first.  From then on
// the new file is the only copy, and a Ctrl-Break must leave it for the
// next run to take back.
DosResult fileReplace(const char *from, const char *to) {
    interruptFile[0] = 0;
    dosDeleteFile(to);
    return dosRename(from, to);
}

void removeOnInterrupt(const char *name) {
    int i = 0;
    if (name)
        for (; name[i] && i < INTERRUPT_FILE_SIZE - 1; i++) interruptFile[i] = name[i];
    interruptFile[i] = 0;
}

DosResult dosVolumeInfo(const char *root, char *fsName, uint16_t fsNameSize) {
    const char *safe = fenced(root, 0);
    if (!safe) return result(true, DOS_PATH_NOT_FOUND);
    Regs r = {0x71A0, 0, fsNameSize, offsetOf(safe), 0, offsetOf(fsName)};
    bool carry = longCall(r);
    return result(carry, r.ax, carry ? 0 : uint16_t(r.bx));
}

DosResult dosLongChangeDir(const char *path) {
    const char *safe = fenced(path, 0);
    if (!safe) return result(true, DOS_PATH_NOT_FOUND);
    noteDriveBeforeChange(driveOf(path));
    Regs r = {0x713B, 0, 0, offsetOf(safe), 0, 0};
    bool carry = longCall(r);
    // Where it landed is for 47h to say.
    if (!carry) knownDir(driveOf(path)).valid = false;
    return result(carry, r.ax);
}

DosResult dosLongMakeDir(const char *path) {
    const char *safe = fenced(path, 0);
    if (!safe) return result(true, DOS_PATH_NOT_FOUND);
    Regs r = {0x7139, 0, 0, offsetOf(safe), 0, 0};
    bool carry = longCall(r);
    return result(carry, r.ax);
}

DosResult dosLongFullPath(uint8_t form, const char *path, char *result260) {
    // Into a buffer of our own first: the caller's stays unchanged on a
    // failure, and path may be the caller's buffer itself.
    static char full[260];
    const char *safe = fenced(path, 0);
    if (!safe) return result(true, DOS_PATH_NOT_FOUND);
    Regs r = {0x7160, 0, form, 0, offsetOf(safe), offsetOf(full)};
    bool carry = longCall(r);
    if (!carry) memcpy(result260, full, sizeof full);
    return result(carry, r.ax);
}

DosResult dosTrueName(const char *path, char *result128) {
    const char *safe = fenced(path, 0);
    if (!safe) return result(true, DOS_PATH_NOT_FOUND);
    Regs r = {0x6000, 0, 0, 0, offsetOf(safe), offsetOf(result128)};
    bool carry = int21(r);
    return result(carry, r.ax);
}

void dosExit(int code) {
    settleDirectory();
    dosRestoreDta();
    restoreBreakSetting();
    outFlush();
    for (;;) asm volatile("int $0x21" : : "a"(0x4C00 | (code & 0xFF)) : "memory");
}

FarPtr dosGetVector(uint8_t number) {
    uint16_t segment, offset;
    uint32_t ax = 0x3500u | number;
    asm volatile("pushw %%es\n\tint $0x21\n\tmov %%es, %0\n\tpopw %%es"
                 : "=&r"(segment), "=b"(offset), "+a"(ax)
                 :
                 : "memory", "cc");
    FarPtr p = {segment, offset};
    return p;
}

void dosSetVector(uint8_t number, FarPtr handler) {
    asm volatile("pushw %%ds\n\tmov %1, %%ds\n\tint $0x21\n\tpopw %%ds"
                 :
                 : "a"(0x2500 | number), "r"(handler.segment), "d"(uint32_t(handler.offset))
                 : "memory", "cc");
}

int dosFreeSegment(uint16_t segment) {
    bool carry;
    uint32_t ax = 0x4900;
    asm volatile("pushw %%es\n\tmov %2, %%es\n\tint $0x21\n\tpopw %%es"
                 : "=@ccc"(carry), "+a"(ax)
                 : "r"(segment)
                 : "memory");
    return carry ? -1 : 0;
}

// ---- INT 24h ----------------------------------------------------------------

void installCriticalErrorHandler(void) {
    // DOS puts the vector back from the PSP when the program ends.
    FarPtr handler = {dosPspSegment, uint16_t(offsetOf(reinterpret_cast<void *>(criticalErrorEntry)))};
    dosSetVector(0x24, handler);
}

// ---- Host policies ------------------------------------------------------------

// The command prompt shows the current drive and directory itself.
void moveMade(void) {}

// Nothing works ahead here, and names match by their short forms alone:
// see platform/dos/include/platform_policies.h.

// DOS has no links, mounts or other users: a tree is deleted as the
// command asks, and a relative target is relative to DOS's own current
// directory.
int confirmTreeDeletion(const char *, const char *) { return 1; }
int confirmDriveRemoval(char) { return 1; }
int confirmDriveReplacement(const char *, const char *) { return 1; }
void beginTreeDeletion(void) {}
void endTreeDeletion(void) {}
int relativeTargetsUsable(void) { return 1; }
// DOSBox lets a directory go deeper than DOS's 63 characters; 47h fails
// there (dosCurrentDir above), and the core sees that itself.
int startedBeyondLimit(void) { return 0; }

// ---- INT 2Dh ----------------------------------------------------------------

uint8_t amisInstallCheck(uint8_t mux, FarPtr *signature) {
    signature->segment = 0;
    signature->offset = 0;
    // Before DOS 5 nothing may stand behind INT 2Dh at all.
    FarPtr vector = dosGetVector(0x2D);
    if (vector.segment == 0 && vector.offset == 0) return 0;
    uint32_t ax = uint32_t(mux) << 8, cx = 0, dx = 0, di = 0;
    asm volatile("int $0x2D" : "+a"(ax), "+c"(cx), "+d"(dx), "+D"(di) : : "memory", "cc");
    signature->segment = uint16_t(dx);
    signature->offset = uint16_t(di);
    return uint8_t(ax);
}

ResidentBlock amisBlockQuery(uint8_t mux) {
    uint32_t ax = (uint32_t(mux) << 8) | 0x10, bx = 0, cx = 0, dx = 0;
    asm volatile("int $0x2D" : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx) : : "memory", "cc");
    ResidentBlock block;
    block.segment = uint16_t(dx);
    block.nameOffset = uint16_t(ax);
    block.historyOffset = uint16_t(bx);
    block.stackOffset = uint16_t(cx);
    return block;
}

void farRead(FarPtr from, void *to, uint16_t count) {
    uint32_t si = from.offset, di = offsetOf(to), cx = count;
    asm volatile("pushw %%ds\n\tmov %3, %%ds\n\trep movsb\n\tpopw %%ds"
                 : "+S"(si), "+D"(di), "+c"(cx)
                 : "r"(from.segment)
                 : "memory");
}

void farWrite(FarPtr to, const void *from, uint16_t count) {
    uint32_t si = offsetOf(from), di = to.offset, cx = count;
    asm volatile("pushw %%es\n\tmov %3, %%es\n\trep movsb\n\tpopw %%es"
                 : "+S"(si), "+D"(di), "+c"(cx)
                 : "r"(to.segment)
                 : "memory");
}

// ---- File streams -----------------------------------------------------------
//
// A stream keeps one buffer of the file.  Reading: the buffer holds the
// bytes from position base on, and a seek that stays inside it moves no
// data, which suits the search's jumps between a letter index and its
// lines.  Writing: the buffer collects bytes that go to the file at base.

enum { FILE_SLOTS = 4, FILE_BUFFER = 512, DIRECT_MAX = 0xFE00 };

struct DosFile {
    uint16_t handle;
    uint8_t inUse;
    uint8_t mode;
    uint8_t failed;   // a write came up short; fileClose reports it
    uint16_t length;  // bytes in the buffer
    uint16_t next;    // reading: the next byte to hand out
    int32_t base;     // file position of buffer[0]
    uint8_t buffer[FILE_BUFFER];
};

namespace {

DosFile files[FILE_SLOTS];

int32_t handleRead(uint16_t handle, void *to, uint16_t count) {
    Regs r = {0x3F00, handle, count, offsetOf(to), 0, 0};
    if (int21(r)) return -1;
    return int32_t(r.ax & 0xFFFF);
}

int32_t handleWrite(uint16_t handle, const void *from, uint16_t count) {
    Regs r = {0x4000, handle, count, offsetOf(from), 0, 0};
    if (int21(r)) return -1;
    return int32_t(r.ax & 0xFFFF);
}

// 42h: returns the new position, or -1.
int32_t handleSeek(uint16_t handle, uint8_t origin, int32_t position) {
    uint32_t p = uint32_t(position);
    Regs r = {uint32_t(0x4200 | origin), handle, p >> 16, p & 0xFFFF, 0, 0};
    if (int21(r)) return -1;
    return int32_t(((r.dx & 0xFFFF) << 16) | (r.ax & 0xFFFF));
}

int flushWrites(DosFile *f) {
    if (f->mode != FILE_WRITE || f->length == 0) return 0;
    int32_t written = handleWrite(f->handle, f->buffer, f->length);
    if (written != f->length) {
        f->failed = 1;
        if (written < 0) written = 0;
    }
    f->base += written;
    f->length = 0;
    return f->failed;
}

// Refills the read buffer from the current file position.
int refill(DosFile *f) {
    f->base += f->length;
    f->length = 0;
    f->next = 0;
    int32_t n = handleRead(f->handle, f->buffer, FILE_BUFFER);
    if (n < 0) return -1;
    f->length = uint16_t(n);
    return n;
}

}  // namespace

DosFile *fileOpen(const char *path, int mode) {
    DosFile *f = 0;
    for (int i = 0; i < FILE_SLOTS; ++i)
        if (!files[i].inUse) {
            f = &files[i];
            break;
        }
    if (!f) return 0;
    // 3Dh opens for reading only; 3Ch creates the file or empties it; 5Bh
    // creates a new file and fails when the name exists.
    const char *safe = fenced(path, 0);
    if (!safe) return 0;
    uint16_t call = mode == FILE_READ ? 0x3D00u : mode == FILE_CREATE ? 0x5B00u : 0x3C00u;
    Regs r = {call, 0, 0, offsetOf(safe), 0, 0};
    if (int21(r)) return 0;
    f->handle = uint16_t(r.ax);
    f->inUse = 1;
    f->mode = uint8_t(mode == FILE_READ ? FILE_READ : FILE_WRITE);
    f->failed = 0;
    f->length = 0;
    f->next = 0;
    f->base = 0;
    return f;
}

int32_t fileRead(DosFile *f, void *buffer, int32_t count) {
    if (f->mode != FILE_READ || count < 0) return -1;
    uint8_t *to = static_cast<uint8_t *>(buffer);
    int32_t done = 0;
    while (done < count) {
        if (f->next == f->length && count - done >= FILE_BUFFER) {
            // A large read (copying a section) goes straight to the caller.
            uint16_t take = count - done > DIRECT_MAX ? uint16_t(DIRECT_MAX) : uint16_t(count - done);
            f->base += f->length;
            f->length = f->next = 0;
            int32_t n = handleRead(f->handle, to + done, take);
            if (n < 0) return done ? done : -1;
            f->base += n;
            done += n;
            if (n < take) break;
            continue;
        }
        if (f->next == f->length) {
            int n = refill(f);
            if (n < 0) return done ? done : -1;
            if (n == 0) break;
        }
        uint16_t take = uint16_t(f->length - f->next);
        if (int32_t(take) > count - done) take = uint16_t(count - done);
        memcpy(to + done, f->buffer + f->next, take);
        f->next = uint16_t(f->next + take);
        done += take;
    }
    return done;
}

int fileReadLine(DosFile *f, char *buffer, int size) {
    if (size <= 0) return FILE_LINE_LONG;
    int stored = 0;
    for (;;) {
        if (f->next == f->length && refill(f) <= 0) {
            buffer[stored] = 0;
            return FILE_LINE_END;
        }
        uint8_t c = f->buffer[f->next];
        if (c == 0x0A) {
            ++f->next;
            buffer[stored] = 0;
            return stored;
        }
        if (stored == size - 1) {
            buffer[stored] = 0;
            return FILE_LINE_LONG;
        }
        ++f->next;
        buffer[stored++] = char(c);
    }
}

int32_t fileWrite(DosFile *f, const void *buffer, int32_t count) {
    if (f->mode != FILE_WRITE || count < 0) return 0;
    const uint8_t *from = static_cast<const uint8_t *>(buffer);
    int32_t done = 0;
    while (done < count) {
        if (f->failed) return done;
        if (f->length == FILE_BUFFER && flushWrites(f)) return done;
        if (f->length == 0 && count - done >= FILE_BUFFER) {
            // A large write goes straight to the file.
            uint16_t take = count - done > DIRECT_MAX ? uint16_t(DIRECT_MAX) : uint16_t(count - done);
            int32_t n = handleWrite(f->handle, from + done, take);
            if (n < 0) n = 0;
            f->base += n;
            done += n;
            if (n < take) {
                f->failed = 1;
                return done;
            }
            continue;
        }
        uint16_t take = uint16_t(FILE_BUFFER - f->length);
        if (int32_t(take) > count - done) take = uint16_t(count - done);
        memcpy(f->buffer + f->length, from + done, take);
        f->length = uint16_t(f->length + take);
        done += take;
    }
    return done;
}

int fileSeek(DosFile *f, int32_t position) {
    if (position < 0) return -1;
    if (f->mode == FILE_READ && position >= f->base && position <= f->base + f->length) {
        f->next = uint16_t(position - f->base);
        return 0;
    }
    flushWrites(f);
    int32_t at = handleSeek(f->handle, 0, position);
    if (at < 0) return -1;
    f->base = at;
    f->length = 0;
    f->next = 0;
    return 0;
}

int fileSeekEnd(DosFile *f) {
    flushWrites(f);
    int32_t at = handleSeek(f->handle, 2, 0);
    if (at < 0) return -1;
    f->base = at;
    f->length = 0;
    f->next = 0;
    return 0;
}

int32_t fileTell(DosFile *f) {
    return f->base + (f->mode == FILE_READ ? f->next : f->length);
}

void fileCloseAll() {
    for (int i = 0; i < FILE_SLOTS; ++i) {
        if (!files[i].inUse) continue;
        Regs r = {0x3E00, files[i].handle, 0, 0, 0, 0};
        int21(r);
        files[i].inUse = 0;
    }
}

int fileClose(DosFile *f) {
    int failed = flushWrites(f);
    Regs r = {0x3E00, f->handle, 0, 0, 0, 0};
    if (int21(r)) failed = 1;
    f->inUse = 0;
    return failed;
}

// ---- Console output -----------------------------------------------------------
//
// Standard output is a DOS text stream: each line end goes out as CR LF, as a
// DOS C library writes it, so that the console and redirected files read
// as DOS text.

namespace {
char outBuffer[256];
int outLength;
}

void outFlush() {
    if (outLength) handleWrite(1, outBuffer, uint16_t(outLength));
    outLength = 0;
}

void errText(const char *text) {
    outFlush();
    for (; *text; ++text) {
        if (*text == '\n') handleWrite(2, "\r", 1);
        handleWrite(2, text, 1);
    }
}

void outChar(char c) {
    if (outLength > int(sizeof outBuffer) - 2) outFlush();
    if (c == '\n') outBuffer[outLength++] = '\r';
    outBuffer[outLength++] = c;
}

void outBytes(const char *bytes, int count) {
    for (int i = 0; i < count; ++i) outChar(bytes[i]);
}

void outText(const char *text) {
    while (*text) outChar(*text++);
}

void outDecimal(long value, int width) {
    char digits[12];
    int n = 0;
    unsigned long v = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) digits[n++] = '-';
    for (int pad = width - n; pad > 0; --pad) outChar(' ');
    while (n) outChar(digits[--n]);
}
