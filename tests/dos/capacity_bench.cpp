// How many directories one scan of QD.COM can hold, by entry length: the
// heap of the DOS build (heap.cpp) run on the host with the room that the
// linker left in QD.COM, filled the way the scan fills it (the list of
// 1,200 slots of 4 bytes first, a text per directory, the list doubled
// when full).  Prints one line per length; nothing is checked.
//
//     build-dos/tests/dos_capacity [build-dos/QD.COM.map]
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "platform/dos/heap.h"
#include "platform/services.h"

namespace {

uint8_t arena[0x10000];

// heap.cpp: the heap runs from the BSS's end to 0xFFF0 - 0x2000.
long heapRoom(const char *mapPath) {
    std::ifstream in(mapPath);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    std::string s = text.str();
    if (!std::regex_search(s, m, std::regex("0x0*([0-9a-f]+)[ \\t]+__bss_end = "))) return -1;
    long bssEnd = strtol(m[1].str().c_str(), nullptr, 16);
    return 0xDFF0 - ((bssEnd + 1) & ~1L);
}

long fill(long room, int length) {
    heapRegion(arena, arena + room);
    uint32_t capacity = 1200, count = 0;
    void *list = memAlloc(capacity * 4);
    if (!list) return 0;
    for (;;) {
        if (count == capacity) {
            void *grown = memResize(list, capacity * 2 * 4);
            if (!grown) return count;
            list = grown;
            capacity *= 2;
        }
        if (!memAlloc(uint32_t(length) + 1)) return count;
        ++count;
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *map = argc > 1 ? argv[1] : QD_MAP;
    long room = heapRoom(map);
    if (room <= 0) {
        fprintf(stderr, "dos_capacity: no __bss_end in %s; build QD.COM first.\n", map);
        return 1;
    }
    printf("QD.COM heap: %ld bytes\n", room);
    for (int length : {8, 12, 17, 26, 30, 40, 50, 65})
        printf("entries of %2d characters: %5ld fit in one scan\n", length, fill(room, length));
    return 0;
}
