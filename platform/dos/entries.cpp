// The entry store of the DOS build, in conventional memory outside the
// program's 64 KB data segment, so that a drive can have as many
// directories as the machine has memory for.
//
// The store is one memory block from INT 21h 48h, the largest that DOS can
// give, taken when the store opens and given back when it closes.  The
// texts fill it from the bottom up, without terminators; their order fills
// it from the top down, one 32-bit slot per entry: the text's offset in the
// block in the low 24 bits, its length in the high 8.  So the two meet
// wherever the mix of lengths puts them, and a sort moves only slots.
//
// Slot k (entry k - first) lies at offset size - 4 (k + 1).  Dropping the
// first entries only moves first on; a clear starts both ends again.
//
// The code reaches the block only through farRead and farWrite and the
// three block calls of farmem.h, so the host can run it over an array of
// its own (tests/dos/entries_test.cpp, tests/dos/capacity_bench.cpp).
#include <stdint.h>
#include <string.h>

#include "platform/dos/farmem.h"
#include "platform/services.h"

namespace {

enum { SLOT_SIZE = 4, OFFSET_BITS = 24, OFFSET_MASK = 0xFFFFFF, MAX_TEXT = ENTRY_TEXT_ROOM - 1 };

struct Store {
    uint16_t segment;  // 0 while closed
    uint32_t size;     // bytes of the block
    uint32_t textEnd;  // the texts take the bytes below this
    uint32_t first;    // slot of entry 0
    uint32_t count;    // entries in use
};

Store store;

FarPtr at(uint32_t offset) {
    FarPtr p = {uint16_t(store.segment + (offset >> 4)), uint16_t(offset & 15)};
    return p;
}

uint32_t slotOffset(uint32_t index) { return store.size - SLOT_SIZE * (store.first + index + 1); }

uint32_t slot(uint32_t index) {
    uint32_t value;
    farRead(at(slotOffset(index)), &value, SLOT_SIZE);
    return value;
}

void setSlot(uint32_t index, uint32_t value) { farWrite(at(slotOffset(index)), &value, SLOT_SIZE); }

// The text that a slot names, NUL-ended, into room for ENTRY_TEXT_ROOM bytes.
void textOf(uint32_t value, char *text) {
    uint16_t length = uint16_t(value >> OFFSET_BITS);
    farRead(at(value & OFFSET_MASK), text, length);
    text[length] = 0;
}

}  // namespace

int entryStoreOpen(void) {
    entryStoreClose();
    // Real mode offers less than 1 MB, well within a slot's 24 bits.
    uint16_t paragraphs = farLargestBlock();
    if (paragraphs == 0) return 0;
    uint16_t segment = farAllocate(paragraphs);
    if (!segment) return 0;
    store.segment = segment;
    store.size = uint32_t(paragraphs) * 16;
    entryStoreClear();
    return 1;
}

void entryStoreClose(void) {
    if (store.segment) farRelease(store.segment);
    store.segment = 0;
    store.size = 0;
    entryStoreClear();
}

void entryStoreClear(void) {
    store.textEnd = 0;
    store.first = 0;
    store.count = 0;
}

// This store keeps no keys: its sort compares the texts.
int entryStoreAdd(const char *text, int) {
    if (!store.segment) return 0;
    uint32_t length = uint32_t(strlen(text));
    if (length > MAX_TEXT) length = MAX_TEXT;
    uint32_t slots = SLOT_SIZE * (store.first + store.count + 1);
    if (store.textEnd + length + slots > store.size) return 0;
    farWrite(at(store.textEnd), text, uint16_t(length));
    setSlot(store.count, store.textEnd | (length << OFFSET_BITS));
    store.textEnd += length;
    store.count++;
    return 1;
}

uint8_t entryStoreInitial(int32_t index) {
    uint32_t value = slot(uint32_t(index));
    uint8_t initial = 0;
    if (value >> OFFSET_BITS) farRead(at(value & OFFSET_MASK), &initial, 1);
    return initial;
}

void entryStoreRead(int32_t index, char *text) { textOf(slot(uint32_t(index)), text); }

int entryStoreCompare(int32_t index, const char *text) {
    char own[ENTRY_TEXT_ROOM];
    entryStoreRead(index, own);
    return strcmp(own, text);
}

// Heap sort over the slots in the core's entry order (compareEntries): in
// place, no recursion, n log n comparisons
// whatever the order of the input.  A sift goes down the path of larger
// children to a leaf first and then back up to where the sifted entry
// belongs (Floyd's way): about one comparison a level instead of two, as
// the entry taken from the end mostly belongs near the bottom again.  The
// comparisons are most of a scan's time on a slow machine.
namespace {

void siftDown(uint32_t root, uint32_t count) {
    char sifted[ENTRY_TEXT_ROOM], left[ENTRY_TEXT_ROOM], right[ENTRY_TEXT_ROOM];
    uint32_t value = slot(root);
    textOf(value, sifted);
    uint32_t at = root;
    for (uint32_t child; (child = 2 * at + 1) < count; at = child) {
        if (child + 1 < count) {
            textOf(slot(child), left);
            textOf(slot(child + 1), right);
            if (compareEntries(left, right) < 0) child++;
        }
    }
    // Up to the first entry on the path that is not below the sifted one.
    while (at != root) {
        textOf(slot(at), left);
        if (compareEntries(sifted, left) <= 0) break;
        at = (at - 1) / 2;
    }
    // The entries above it on the path move up a level; the sifted one
    // takes its place.
    uint32_t moving = value;
    while (at != root) {
        uint32_t here = slot(at);
        setSlot(at, moving);
        moving = here;
        at = (at - 1) / 2;
    }
    setSlot(root, moving);
}

}  // namespace

void entryStoreSort(void) {
    uint32_t count = store.count;
    if (count < 2) return;
    for (uint32_t i = count / 2; i-- > 0;) siftDown(i, count);
    for (uint32_t end = count - 1; end > 0; --end) {
        uint32_t top = slot(0);
        setSlot(0, slot(end));
        setSlot(end, top);
        siftDown(0, end);
    }
}

// The first run's slots go aside into the free room between the texts and
// the slots; the merge then fills the slots from the front, and the place
// it fills never passes the next entry of the second run that it reads.
int entryStoreMerge(int32_t first) {
    uint32_t count = store.count, split = uint32_t(first);
    if (split > count) return 0;
    char a[ENTRY_TEXT_ROOM], b[ENTRY_TEXT_ROOM];
    for (uint32_t i = split + 1; i < count; i++) {
        entryStoreRead(int32_t(i - 1), a);
        entryStoreRead(int32_t(i), b);
        if (compareEntries(a, b) > 0) return 0;
    }
    if (split == 0 || split == count) return 1;  // one run already
    uint32_t aside = store.textEnd;
    if (SLOT_SIZE * split > slotOffset(count - 1) - aside) return 0;
    for (uint32_t i = 0; i < split; i++) {
        uint32_t value = slot(i);
        farWrite(at(aside + SLOT_SIZE * i), &value, SLOT_SIZE);
    }
    uint32_t to = 0, next = split, value = 0, nextValue = 0;
    if (next < count) {
        nextValue = slot(next);
        textOf(nextValue, b);
    }
    for (uint32_t i = 0; i < split; i++) {
        farRead(at(aside + SLOT_SIZE * i), &value, SLOT_SIZE);
        textOf(value, a);
        while (next < count && compareEntries(b, a) < 0) {
            setSlot(to++, nextValue);
            if (++next < count) {
                nextValue = slot(next);
                textOf(nextValue, b);
            }
        }
        setSlot(to++, value);
    }
    return 1;
}

void entryStoreDropFirst(int32_t count) {
    if (count <= 0) return;
    if (uint32_t(count) > store.count) count = int32_t(store.count);
    store.first += uint32_t(count);
    store.count -= uint32_t(count);
}

// ---- The memory blocks on DOS -------------------------------------------------

#ifdef QD_TARGET_DOS

#include "platform/dos/dos.h"

uint16_t farLargestBlock() {
    // 48h for more than there is fails and says in BX how much there is.
    uint32_t ax = 0x4800, bx = 0xFFFF;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx) : : "memory", "cc");
    return uint16_t(bx);
}

uint16_t farAllocate(uint16_t paragraphs) {
    bool carry;
    uint32_t ax = 0x4800, bx = paragraphs;
    asm volatile("int $0x21" : "=@ccc"(carry), "+a"(ax), "+b"(bx) : : "memory");
    return carry ? 0 : uint16_t(ax);
}

void farRelease(uint16_t segment) { dosFreeSegment(segment); }

#endif
