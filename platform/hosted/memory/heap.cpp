// The heap of the hosted backend.
//
// A scan keeps one small heap string per directory until the section is
// written, a million of them on a large disk.  malloc gives each at least
// 16 bytes of its own on top of the text; here small blocks come from
// chunks of 1 MB instead, four-byte aligned behind a one-byte size, and a
// chunk goes back to the system once every block in it is freed (the
// writer frees the entries in turn).  Larger blocks are malloc's.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/services.h"

namespace {

enum : uint32_t {
    SMALL_MAX = 128,          // the largest block a chunk gives
    CHUNK_SIZE = 1u << 20,
    ALIGNMENT = 4,
};

struct Chunk {
    char *start;
    char *bump;  // where the next block's size byte may go
    uint32_t live;
};

// By start address, so that a block's chunk is found by a binary search.
std::vector<Chunk> chunks;
size_t current = SIZE_MAX;  // the chunk blocks are taken from

Chunk *chunkOf(void *block) {
    char *p = (char *)block;
    auto it = std::upper_bound(chunks.begin(), chunks.end(), p,
                               [](char *q, const Chunk &c) { return q < c.start; });
    if (it == chunks.begin()) return nullptr;
    --it;
    return p < it->start + CHUNK_SIZE ? &*it : nullptr;
}

// A block whose size is a multiple of 8 may hold pointers: it is aligned
// on 8, as an object's size is a multiple of its alignment.
char *placeIn(Chunk &c, uint32_t size) {
    uintptr_t alignment = size % 8 == 0 ? 8 : (uintptr_t)ALIGNMENT;
    uintptr_t at = ((uintptr_t)c.bump + 1 + alignment - 1) & ~(alignment - 1);
    if (at + size > (uintptr_t)(c.start + CHUNK_SIZE)) return nullptr;
    char *block = (char *)at;
    block[-1] = (char)size;
    c.bump = block + size;
    c.live++;
    return block;
}

void *smallAlloc(uint32_t size) {
    if (current < chunks.size()) {
        if (char *block = placeIn(chunks[current], size)) return block;
    }
    char *start = (char *)malloc(CHUNK_SIZE);
    if (!start) return nullptr;
    Chunk c{start, start, 0};
    auto it = std::upper_bound(chunks.begin(), chunks.end(), start,
                               [](char *q, const Chunk &k) { return q < k.start; });
    it = chunks.insert(it, c);
    current = size_t(it - chunks.begin());
    return placeIn(chunks[current], size);
}

void smallFree(Chunk *c) {
    if (--c->live > 0) return;
    size_t index = size_t(c - chunks.data());
    if (index == current) {
        c->bump = c->start;  // empty: taken again from its start
        return;
    }
    free(c->start);
    chunks.erase(chunks.begin() + ptrdiff_t(index));
    if (current != SIZE_MAX && current > index) current--;
}

}  // namespace

void *memAlloc(uint32_t size) {
    if (size == 0) size = 1;
    if (size <= SMALL_MAX) return smallAlloc(size);
    return malloc(size);
}

void memFree(void *block) {
    if (!block) return;
    if (Chunk *c = chunkOf(block)) {
        smallFree(c);
        return;
    }
    free(block);
}
