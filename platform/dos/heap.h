// The DOS heap's region.
#ifndef QD_PLATFORM_DOS_HEAP_H
#define QD_PLATFORM_DOS_HEAP_H

#include <stdint.h>

// Hands the heap its room, from start up to limit (below 64 KB of blocks).
// On DOS the first allocation does it: the room between the BSS and the
// stack.  Starting again forgets every block.
void heapRegion(uint8_t *start, uint8_t *limit);

#endif
