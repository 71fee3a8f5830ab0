// The entry store of the hosted build: texts packed into large blocks of
// the heap, their order an array of slots.  A slot names its text by block
// and offset in 32 bits and keeps the text's order key beside it, so that
// the sort and the merge count an entry's depth once, when it is added, and
// compare texts only when their keys are equal.  Nothing is freed one by
// one; a clear or a close gives everything back at once.
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/hosted/host.h"
#include "platform/services.h"

namespace {

// A slot's text is at block (where >> 16), offset (where & 0xFFFF).
enum { BLOCK_SIZE = 64 * 1024, BLOCK_LIMIT = 64 * 1024 };

struct Slot {
    uint32_t key;
    uint32_t where;
};

// The slots in pages of their own, grown by mremap: the kernel moves the
// pages instead of copying them, so that growing never holds the old array
// beside the new one (a vector's doubling does, at the scan's peak), and
// only the pages written are resident.
class SlotArray {
public:
    SlotArray() = default;
    SlotArray(const SlotArray &) = delete;
    SlotArray &operator=(const SlotArray &) = delete;
    ~SlotArray() { release(); }
    Slot *begin() { return slots; }
    Slot *end() { return slots + count; }
    size_t size() const { return count; }
    Slot &operator[](size_t i) { return slots[i]; }
    void clear() { count = 0; }
    // False when there is no room for another slot.
    bool push(Slot slot) {
        if (count == room && !grow()) return false;
        slots[count++] = slot;
        return true;
    }
    void release() {
        if (slots) munmap(slots, room * sizeof(Slot));
        slots = nullptr;
        count = room = 0;
    }

private:
    bool grow() {
        size_t more = room ? 2 * room : (64u << 10) / sizeof(Slot);
        void *p = slots ? mremap(slots, room * sizeof(Slot), more * sizeof(Slot), MREMAP_MAYMOVE)
                        : mmap(nullptr, more * sizeof(Slot), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        slots = (Slot *)p;
        room = more;
        return true;
    }
    Slot *slots = nullptr;
    size_t count = 0, room = 0;
};

struct Store {
    bool open = false;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = BLOCK_SIZE;  // in the last block; full when there is none
    SlotArray order;
    size_t first = 0;  // order[first] is entry 0
};

Store store;

const char *text(Slot slot) { return store.blocks[slot.where >> 16].get() + (slot.where & 0xFFFF); }

const char *at(int32_t index) { return text(store.order[store.first + size_t(index)]); }

// The core's key of the entry order (entryOrderKey: letter bit, initial,
// depth below them) with the depth narrowed to fifteen bits and the text's
// second byte below it: entries of one initial and depth are then mostly
// told apart without comparing their texts, and where the keys are equal
// the texts' first two bytes are too, so strcmp orders them as the entry
// order does.
static_assert(ENTRY_TEXT_ROOM < (1 << 15), "an entry's depth fits fifteen bits");
uint32_t slotKey(const char *text, int known) {
    // A depth given is put below the initial's part of the key, where the
    // core's key has it.
    const char initial[2] = {text[0], 0};
    uint32_t key = known ? (entryOrderKey(initial) & 0xFF800000u) | uint32_t(known) : entryOrderKey(text);
    uint32_t depth = key & 0x7FFFFFu;
    unsigned char second = text[0] ? (unsigned char)text[1] : 0;
    return (key & 0xFF800000u) | depth << 8 | uint32_t(second);
}

// The entry order: by key, and by the texts where the keys are equal.
bool before(Slot a, Slot b) {
    if (a.key != b.key) return a.key < b.key;
    return strcmp(text(a), text(b)) < 0;
}

// An entry's bytes 2 to 17 (those after the key's), big-endian and zero
// past its end, beside its slot: the texts of one key are mostly told apart
// by them without reading the texts again.
struct Tail {
    uint64_t high, low;
    Slot slot;
};
enum { TAIL_FROM = 2, TAIL_BYTES = 16, TAIL_RUN_LIMIT = 1 << 16 };

Tail tailOf(Slot slot) {
    const char *t = text(slot);
    size_t length = strnlen(t, TAIL_FROM + TAIL_BYTES);
    Tail tail{0, 0, slot};
    for (size_t i = TAIL_FROM; i < TAIL_FROM + TAIL_BYTES; i++) {
        uint64_t byte = i < length ? (unsigned char)t[i] : 0;
        if (i < TAIL_FROM + 8) tail.high = tail.high << 8 | byte;
        else tail.low = tail.low << 8 | byte;
    }
    return tail;
}

// For texts of one key (the same first two bytes): byte order.  Equal
// tails whose last byte is not 0 belong to texts of at least 18 bytes that
// agree on all of them; equal tails that end in 0 to equal texts.
bool tailBefore(const Tail &a, const Tail &b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    if ((a.low & 0xFF) == 0) return false;
    return strcmp(text(a.slot) + TAIL_FROM + TAIL_BYTES, text(b.slot) + TAIL_FROM + TAIL_BYTES) < 0;
}

}  // namespace

int entryStoreOpen(void) {
    entryStoreClose();
    store.open = true;
    return 1;
}

void entryStoreClose(void) {
    store.blocks.clear();
    store.order.release();
    store.used = BLOCK_SIZE;
    store.first = 0;
    store.open = false;
}

void entryStoreClear(void) {
    // The first block stays for the next drive's scan.
    if (store.blocks.size() > 1) store.blocks.resize(1);
    store.used = store.blocks.empty() ? size_t(BLOCK_SIZE) : 0;
    store.order.clear();
    store.first = 0;
}

int entryStoreAdd(const char *text, int depth) {
    if (!store.open) return 0;
    if (hostTest.entryLimit > 0 && long(store.order.size() - store.first) >= hostTest.entryLimit) return 0;
    size_t size = strlen(text) + 1;
    // A text cut to the room may have fewer components than it had.
    if (size > ENTRY_TEXT_ROOM) size = ENTRY_TEXT_ROOM, depth = 0;
    // Memory that runs out is a full store, as on DOS: the scan says so
    // and keeps the structure file, where an exception would end the run.
    try {
        if (store.used + size > BLOCK_SIZE) {
            if (store.blocks.size() >= BLOCK_LIMIT) return 0;
            std::unique_ptr<char[]> block(new char[BLOCK_SIZE]);
            store.blocks.push_back(std::move(block));
            store.used = 0;
        }
    } catch (const std::bad_alloc &) {
        return 0;
    }
    char *copy = store.blocks.back().get() + store.used;
    memcpy(copy, text, size - 1);
    copy[size - 1] = 0;
    if (!store.order.push({slotKey(copy, depth), uint32_t((store.blocks.size() - 1) << 16 | store.used)})) return 0;
    store.used += size;
    return 1;
}

uint8_t entryStoreInitial(int32_t index) { return uint8_t(at(index)[0]); }

void entryStoreRead(int32_t index, char *text) { strcpy(text, at(index)); }

int entryStoreCompare(int32_t index, const char *text) { return strcmp(at(index), text); }

namespace {

typedef Slot *SlotIt;

// Sorted by the keys first, without reading a text; then each run of one
// key by the entries' tails, which are read once, so that the texts of a
// run are compared only where sixteen more bytes agree.  A run too long
// for a tail each in memory is sorted by before.
void sortRange(SlotIt begin, SlotIt end) {
    std::sort(begin, end, [](Slot a, Slot b) { return a.key < b.key; });
    std::vector<Tail> tails;
    for (auto run = begin; run != end;) {
        auto next = run + 1;
        while (next != end && next->key == run->key) ++next;
        long count = next - run;
        if (count > TAIL_RUN_LIMIT) {
            std::sort(run, next, before);
        } else if (count > 1) {
            tails.clear();
            for (auto i = run; i != next; ++i) tails.push_back(tailOf(*i));
            std::sort(tails.begin(), tails.end(), tailBefore);
            for (long i = 0; i < count; i++) run[i] = tails[size_t(i)].slot;
        }
        run = next;
    }
}

// Below this many entries a sort is over too soon for threads to pay.
enum { PARALLEL_SORT_FROM = 64 * 1024, PARALLEL_SORT_PARTS = 8 };

int sortParts(size_t count) {
    if (hostTest.entrySortParts > 0) return std::min(hostTest.entrySortParts, int(PARALLEL_SORT_PARTS));
    if (count < PARALLEL_SORT_FROM) return 1;
    return std::max(1, std::min(hostCpusAllowed(), int(PARALLEL_SORT_PARTS)));
}

// The entries are dealt into parts by ranges of their keys, the ranges cut
// where a sample of the keys is evenly spread; each part is then sorted on
// a thread of its own.  Entries of one key fall in one part, so the parts
// side by side are the order the sort of the whole gives, with no merge.
// False (nothing changed) when there is no memory for the cuts.
bool sortInParts(SlotIt begin, SlotIt end, int parts) {
    size_t count = size_t(end - begin);
    enum { SAMPLES_PER_PART = 64 };
    std::vector<uint32_t> cuts;
    std::vector<size_t> starts;
    std::vector<std::thread> threads;
    try {
        size_t samples = std::min(count, size_t(parts) * SAMPLES_PER_PART);
        std::vector<uint32_t> sample;
        for (size_t i = 0; i < samples; i++) sample.push_back(begin[long(i * count / samples)].key);
        std::sort(sample.begin(), sample.end());
        for (int p = 1; p < parts && !sample.empty(); p++) cuts.push_back(sample[size_t(p) * samples / size_t(parts)]);
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        starts.assign(cuts.size() + 2, 0);
        threads.reserve(cuts.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Part p takes the keys below cuts[p] and from cuts[p - 1] on.
    auto partOf = [&cuts](uint32_t key) {
        return size_t(std::upper_bound(cuts.begin(), cuts.end(), key) - cuts.begin());
    };
    for (auto i = begin; i != end; ++i) starts[partOf(i->key) + 1]++;
    for (size_t p = 1; p < starts.size(); p++) starts[p] += starts[p - 1];
    // Dealt in place, without a second array of slots (8 bytes an entry at
    // the peak of the scan's memory): each slot not yet in its part is
    // swapped into the next free place of the part it belongs to.  The
    // order within a part is then the sort's alone, so the result is the
    // same whatever order the dealing leaves.
    std::vector<size_t> next(starts.begin(), starts.end() - 1);
    for (size_t p = 0; p + 1 < starts.size(); p++) {
        while (next[p] < starts[p + 1]) {
            Slot &here = begin[long(next[p])];
            size_t q = partOf(here.key);
            if (q == p) next[p]++;
            else std::swap(here, begin[long(next[q]++)]);
        }
    }

    for (size_t p = 0; p + 1 < starts.size(); p++) {
        SlotIt from = begin + long(starts[p]), to = begin + long(starts[p + 1]);
        std::thread t;
        if (p + 2 < starts.size() && hostStartThread(t, [from, to] { sortRange(from, to); })) {
            threads.push_back(std::move(t));
            continue;
        }
        sortRange(from, to);  // the last part, or one no thread could take
    }
    for (std::thread &t : threads) t.join();
    return true;
}

}  // namespace

// On more than one CPU a large store is sorted in parts on threads, which
// are all joined before the sort returns.
void entryStoreSort(void) {
    Slot *begin = store.order.begin() + store.first, *end = store.order.end();
    int parts = sortParts(size_t(end - begin));
    if (parts > 1 && sortInParts(begin, end, parts)) return;
    sortRange(begin, end);
}

int entryStoreMerge(int32_t first) {
    Slot *begin = store.order.begin() + store.first;
    Slot *middle = begin + first, *end = store.order.end();
    if (!std::is_sorted(middle, end, before)) return 0;
    std::inplace_merge(begin, middle, end, before);
    return 1;
}

void entryStoreDropFirst(int32_t count) { store.first += size_t(count); }
