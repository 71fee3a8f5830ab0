// The services of platform/services.h on real DOS: INT 21h, 24h and 2Dh.
//
// The program is a .COM file whose data has a segment of its own (see
// link.ld): DS = ES = SS = the data segment, CS = the PSP.  So every pointer
// that the core hands over is an offset in DS, which is what the services
// want in DS:DX, DS:SI and ES:DI.
#include <string.h>

#include "platform/dos/dos.h"
#include "platform/services.h"

extern "C" {
char commandTail[128];
uint16_t dosPspSegment;
extern char __bss_end[];
}

namespace {

// The registers of one INT 21h call.  All are in and out, so the compiler
// assumes nothing about what DOS leaves in them.
struct Regs {
    uint32_t ax, bx, cx, dx, si, di;
};

inline bool int21(Regs &r) {
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx),
                   "+S"(r.si), "+D"(r.di)
                 :
                 : "memory");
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

// A service that takes a path in DS:DX and reports through carry and AX.
DosResult pathCall(uint16_t ax, const char *path, uint16_t cx = 0) {
    Regs r = {ax, 0, cx, offsetOf(path), 0, 0};
    bool carry = int21(r);
    return result(carry, r.ax);
}

// A long-name service.  Plain DOS does not know 71xxh: it leaves AL = 0 and
// the carry as it was, so the carry is set beforehand and AX = 7100h means
// "not supported" whatever the flag says.
bool longCall(Regs &r) {
    bool carry;
    asm volatile("stc\n\tint $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx),
                   "+S"(r.si), "+D"(r.di)
                 :
                 : "memory");
    if ((r.ax & 0xFFFF) == DOS_NOT_SUPPORTED) carry = true;
    return carry;
}

}  // namespace

// ---- INT 21h ----------------------------------------------------------------

void dosSelectDisk(uint8_t drive) {
    Regs r = {0x0E00, 0, 0, drive, 0, 0};
    int21(r);
}

uint8_t dosCurrentDisk(void) {
    Regs r = {0x1900, 0, 0, 0, 0, 0};
    int21(r);
    return uint8_t(r.ax);
}

DosResult dosMakeDir(const char *path) { return pathCall(0x3900, path); }
DosResult dosRemoveDir(const char *path) { return pathCall(0x3A00, path); }
DosResult dosChangeDir(const char *path) { return pathCall(0x3B00, path); }
DosResult dosDeleteFile(const char *name) { return pathCall(0x4100, name); }
DosResult dosSetAttributes(const char *name, uint16_t attributes) {
    return pathCall(0x4301, name, attributes);
}

DosResult dosCurrentDir(uint8_t drive, char *buffer) {
    Regs r = {0x4700, 0, 0, drive, offsetOf(buffer), 0};
    bool carry = int21(r);
    return result(carry, r.ax);
}

namespace {

// The find services work on the disk transfer area: the caller's block is
// made the area for the one call, and the area that was in force before
// (the PSP's at 80h, or a caller's of an outer program) is put back.
DosResult findCall(FindBlock *block, uint32_t ax, const char *pattern, uint16_t attributes) {
    uint16_t oldSegment, oldOffset;
    uint32_t get = 0x2F00;
    asm volatile("pushw %%es\n\tint $0x21\n\tmov %%es, %0\n\tpopw %%es"
                 : "=&r"(oldSegment), "=b"(oldOffset), "+a"(get)
                 :
                 : "memory", "cc");
    Regs set = {0x1A00, 0, 0, offsetOf(block), 0, 0};
    int21(set);
    Regs r = {ax, 0, attributes, offsetOf(pattern), 0, 0};
    bool carry = int21(r);
    asm volatile("pushw %%ds\n\tmov %1, %%ds\n\tint $0x21\n\tpopw %%ds"
                 :
                 : "a"(0x1A00), "r"(oldSegment), "d"(uint32_t(oldOffset))
                 : "memory", "cc");
    return result(carry, r.ax);
}

}  // namespace

DosResult dosFindFirst(FindBlock *block, const char *pattern, uint16_t attributes) {
    return findCall(block, 0x4E00, pattern, attributes);
}

DosResult dosFindNext(FindBlock *block) { return findCall(block, 0x4F00, 0, 0); }

DosResult dosRename(const char *oldName, const char *newName) {
    Regs r = {0x5600, 0, 0, offsetOf(oldName), 0, offsetOf(newName)};
    bool carry = int21(r);
    return result(carry, r.ax);
}

DosResult dosVolumeInfo(const char *root, char *fsName, uint16_t fsNameSize) {
    Regs r = {0x71A0, 0, fsNameSize, offsetOf(root), 0, offsetOf(fsName)};
    bool carry = longCall(r);
    return result(carry, r.ax, carry ? 0 : uint16_t(r.bx));
}

DosResult dosLongChangeDir(const char *path) {
    Regs r = {0x713B, 0, 0, offsetOf(path), 0, 0};
    bool carry = longCall(r);
    return result(carry, r.ax);
}

DosResult dosLongMakeDir(const char *path) {
    Regs r = {0x7139, 0, 0, offsetOf(path), 0, 0};
    bool carry = longCall(r);
    return result(carry, r.ax);
}

DosResult dosLongFullPath(uint8_t form, const char *path, char *result260) {
    // Into a buffer of our own first: the caller's stays unchanged on a
    // failure, and path may be the caller's buffer itself.
    static char full[260];
    Regs r = {0x7160, 0, form, 0, offsetOf(path), offsetOf(full)};
    bool carry = longCall(r);
    if (!carry) memcpy(result260, full, sizeof full);
    return result(carry, r.ax);
}

void dosExit(int code) {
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

enum { FILE_SLOTS = 4, FILE_BUFFER = 512 };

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
    // 3Dh opens for reading only; 3Ch creates the file or empties it.
    Regs r = {mode == FILE_WRITE ? 0x3C00u : 0x3D00u, 0, 0, offsetOf(path), 0, 0};
    if (int21(r)) return 0;
    f->handle = uint16_t(r.ax);
    f->inUse = 1;
    f->mode = uint8_t(mode);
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

// ---- Heap -------------------------------------------------------------------
//
// One region between the BSS and the stack, used from both ends.  Small
// blocks (the entry texts) are taken from the top down, large ones (the
// entry list, copy buffers) from the bottom up, so the entry list, which
// the scan allocates first and grows later, can grow in place into the gap
// between the two instead of needing room for a second copy of itself.
//
// Every block starts with a 16-bit word: its size in bytes including the
// word, with bit 15 set while it is in use.  The blocks of each end lie
// back to back: the low chain from heapStart up to lowEnd, the high chain
// from highStart up to heapLimit.  Each chain has a hint, firstFree: no free
// block of the chain lies below it, so a run of allocations without frees
// never scans.

namespace {

enum {
    STACK_ROOM = 0x2000,
    STACK_TOP = 0xFFF0,
    HEAP_USED = 0x8000,
    LARGE_BLOCK = 256,  // requests from this size on come from the low end
    MIN_BLOCK = 3,
};

struct Chain {
    uint8_t *start, *end, *firstFree;
};

uint8_t *heapStart, *heapLimit;
Chain low, high;  // low.start = heapStart; high.end = heapLimit

inline uint16_t &header(uint8_t *block) { return *reinterpret_cast<uint16_t *>(block); }
inline uint16_t sizeOf(uint8_t *block) { return uint16_t(header(block) & ~HEAP_USED); }
inline bool used(uint8_t *block) { return (header(block) & HEAP_USED) != 0; }

void heapInit() {
    heapStart = reinterpret_cast<uint8_t *>((offsetOf(__bss_end) + 1) & ~1u);
    heapLimit = reinterpret_cast<uint8_t *>(uintptr_t(STACK_TOP - STACK_ROOM));
    low.start = low.end = low.firstFree = heapStart;
    high.start = high.end = high.firstFree = heapLimit;
}

// The block size that holds size bytes; 0 when it can never fit.  Blocks of
// the low end stay even, so the entry list's pointers are aligned.
uint32_t blockSize(uint32_t size, bool large) {
    if (size > 0x7FF0) return 0;
    uint32_t need = size + 2;
    if (large) need = (need + 1) & ~1u;
    return need < MIN_BLOCK ? MIN_BLOCK : need;
}

// Merges the free blocks that follow block within its chain into it.
void mergeFollowing(uint8_t *block, uint8_t *end) {
    uint8_t *next = block + sizeOf(block);
    while (next < end && !used(next)) next += sizeOf(next);
    header(block) = uint16_t((next - block) | (header(block) & HEAP_USED));
}

void carve(uint8_t *block, uint32_t need) {
    uint16_t have = sizeOf(block);
    if (have - need >= MIN_BLOCK) {
        header(block + need) = uint16_t(have - need);
        header(block) = uint16_t(need | HEAP_USED);
    } else {
        header(block) = uint16_t(have | HEAP_USED);
    }
}

// First fit among the chain's free blocks; 0 when none is large enough.
uint8_t *fitIn(Chain &c, uint32_t need) {
    bool seenFree = false;
    for (uint8_t *b = c.firstFree; b < c.end; b += sizeOf(b)) {
        if (used(b)) continue;
        mergeFollowing(b, c.end);
        if (&c == &low && b + sizeOf(b) == c.end) {  // the free tail goes back to the gap
            c.end = b;
            break;
        }
        if (!seenFree) {
            c.firstFree = b;
            seenFree = true;
        }
        if (sizeOf(b) >= need) {
            carve(b, need);
            if (b == c.firstFree) c.firstFree = b + sizeOf(b);
            return b;
        }
    }
    if (!seenFree) c.firstFree = c.end;
    return 0;
}

inline uint32_t gap() { return uint32_t(high.start - low.end); }

// Gives free blocks at the bottom of the high chain back to the gap.
void shrinkHigh() {
    while (high.start < high.end && !used(high.start)) high.start += sizeOf(high.start);
    if (high.firstFree < high.start) high.firstFree = high.start;
}

}  // namespace

void *memAlloc(uint32_t size) {
    if (!heapStart) heapInit();
    bool large = size >= LARGE_BLOCK;
    uint32_t need = blockSize(size, large);
    if (!need) return 0;
    Chain &c = large ? low : high;
    uint8_t *b = fitIn(c, need);
    if (!b) {
        if (gap() < need) return 0;
        if (large) {
            b = low.end;
            low.end += need;
            if (low.firstFree == b) low.firstFree = low.end;
        } else {
            high.start -= need;
            b = high.start;
        }
        header(b) = uint16_t(need | HEAP_USED);
    }
    return b + 2;
}

void memFree(void *pointer) {
    if (!pointer) return;
    uint8_t *b = static_cast<uint8_t *>(pointer) - 2;
    header(b) = sizeOf(b);
    if (b < high.start) {
        if (b < low.firstFree) low.firstFree = b;
        if (b + sizeOf(b) == low.end) low.end = b;
    } else {
        if (b < high.firstFree) high.firstFree = b;
        if (b == high.start) shrinkHigh();
    }
}

void *memResize(void *pointer, uint32_t size) {
    if (!pointer) return memAlloc(size);
    uint8_t *b = static_cast<uint8_t *>(pointer) - 2;
    if (b < high.start) {  // in the low chain
        uint32_t need = blockSize(size, true);
        if (!need) return 0;
        mergeFollowing(b, low.end);
        uint8_t *end = b + sizeOf(b);
        if (low.firstFree > b && low.firstFree < end) low.firstFree = end;  // swallowed
        if (end == low.end) {  // the last block grows or shrinks into the gap
            if (uint32_t(high.start - b) < need) return 0;
            header(b) = uint16_t(need | HEAP_USED);
            low.end = b + need;
            if (low.firstFree > low.end) low.firstFree = low.end;
            return pointer;
        }
        if (sizeOf(b) >= need) {
            carve(b, need);
            if (low.firstFree > b + sizeOf(b)) low.firstFree = b + sizeOf(b);
            return pointer;
        }
    } else if (sizeOf(b) >= blockSize(size, false)) {
        return pointer;
    }
    void *moved = memAlloc(size);
    if (!moved) return 0;
    uint32_t keep = sizeOf(b) - 2u;
    memcpy(moved, pointer, keep < size ? keep : size);
    memFree(pointer);
    return moved;
}

// ---- Sort -------------------------------------------------------------------
//
// Heap sort: in place, no recursion and n log n compares whatever the input,
// which matters for 1,200 entries on an old machine.

namespace {

void swapItems(uint8_t *a, uint8_t *b, uint32_t size) {
    for (uint32_t i = 0; i < size; ++i) {
        uint8_t t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

void siftDown(uint8_t *base, uint32_t root, uint32_t count, uint32_t size,
              int (*compare)(const void *, const void *)) {
    for (;;) {
        uint32_t child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && compare(base + child * size, base + (child + 1) * size) < 0)
            ++child;
        if (compare(base + root * size, base + child * size) >= 0) return;
        swapItems(base + root * size, base + child * size, size);
        root = child;
    }
}

}  // namespace

void sortItems(void *items, uint32_t count, uint32_t size,
               int (*compare)(const void *, const void *)) {
    uint8_t *base = static_cast<uint8_t *>(items);
    if (count < 2) return;
    for (uint32_t i = count / 2; i-- > 0;) siftDown(base, i, count, size, compare);
    for (uint32_t end = count - 1; end > 0; --end) {
        swapItems(base, base + end * size, size);
        siftDown(base, 0, end, size, compare);
    }
}
