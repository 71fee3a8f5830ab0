// The entry store of the hosted build: texts packed into large blocks of
// the heap, their order an array of plain pointers.  Nothing is freed one
// by one; a clear or a close gives everything back at once.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/hosted/host.h"
#include "platform/services.h"

long hostEntryLimit;

namespace {

enum { BLOCK_SIZE = 64 * 1024 };

struct Store {
    bool open = false;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = BLOCK_SIZE;  // in the last block; full when there is none
    std::vector<const char *> order;
    size_t first = 0;  // order[first] is entry 0
};

Store store;

const char *at(int32_t index) { return store.order[store.first + size_t(index)]; }

}  // namespace

int entryStoreOpen(void) {
    entryStoreClose();
    store.open = true;
    return 1;
}

void entryStoreClose(void) {
    store.blocks.clear();
    store.order.clear();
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

int entryStoreAdd(const char *text) {
    if (!store.open) return 0;
    if (hostEntryLimit > 0 && long(store.order.size() - store.first) >= hostEntryLimit) return 0;
    size_t size = strlen(text) + 1;
    if (size > ENTRY_TEXT_ROOM) size = ENTRY_TEXT_ROOM;
    if (store.used + size > BLOCK_SIZE) {
        store.blocks.emplace_back(new char[BLOCK_SIZE]);
        store.used = 0;
    }
    char *copy = store.blocks.back().get() + store.used;
    memcpy(copy, text, size - 1);
    copy[size - 1] = 0;
    store.used += size;
    store.order.push_back(copy);
    return 1;
}

uint8_t entryStoreInitial(int32_t index) { return uint8_t(at(index)[0]); }

void entryStoreRead(int32_t index, char *text) { strcpy(text, at(index)); }

int entryStoreCompare(int32_t index, const char *text) { return strcmp(at(index), text); }

void entryStoreSort(int (*compare)(const char *, const char *)) {
    std::sort(store.order.begin() + long(store.first), store.order.end(),
              [compare](const char *a, const char *b) { return compare(a, b) < 0; });
}

int entryStoreMerge(int32_t first, int (*compare)(const char *, const char *)) {
    auto begin = store.order.begin() + long(store.first);
    auto middle = begin + first, end = store.order.end();
    auto before = [compare](const char *a, const char *b) { return compare(a, b) < 0; };
    if (!std::is_sorted(middle, end, before)) return 0;
    std::inplace_merge(begin, middle, end, before);
    return 1;
}

void entryStoreDropFirst(int32_t count) { store.first += size_t(count); }
