// The heap of the DOS build: plain code without interrupts,
// so the host can test it too (tests/dos/heap_test.cpp).
#include <stdint.h>
#include <string.h>

#include "platform/dos/heap.h"
#include "platform/services.h"

#ifdef QD_TARGET_DOS
extern "C" char __bss_end[];
#endif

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
    MAX_BLOCK = 0x7FFE,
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
#ifdef QD_TARGET_DOS
    heapRegion(reinterpret_cast<uint8_t *>((uintptr_t(__bss_end) + 1) & ~uintptr_t(1)),
               reinterpret_cast<uint8_t *>(uintptr_t(STACK_TOP - STACK_ROOM)));
#endif
}

// The block size that holds size bytes; 0 when it can never fit.  Blocks of
// the low end stay even, so the entry list's pointers are aligned.
uint32_t blockSize(uint32_t size, bool large) {
    if (size > MAX_BLOCK - 3) return 0;
    uint32_t need = size + 2;
    if (large) need = (need + 1) & ~1u;
    return need < MIN_BLOCK ? uint32_t(MIN_BLOCK) : need;
}

// Merges the free blocks that follow block within its chain into it, as
// far as a size still fits the header's 15 bits.
void mergeFollowing(uint8_t *block, uint8_t *end) {
    uint8_t *next = block + sizeOf(block);
    while (next < end && !used(next) && uint32_t(next + sizeOf(next) - block) <= MAX_BLOCK)
        next += sizeOf(next);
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

void heapRegion(uint8_t *start, uint8_t *limit) {
    heapStart = start;
    heapLimit = limit;
    low.start = low.end = low.firstFree = heapStart;
    high.start = high.end = high.firstFree = heapLimit;
}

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
