// How many directories QD.COM can hold for one drive, by entry length and
// by the free memory of the machine: the entry store of the DOS build
// (entries.cpp) run on the host over fake conventional memory, in the block
// that DOS has left once QD.COM keeps its code and its 64 KB data segment
// (the sizes from the linker's map).  Prints a table; nothing is checked.
//
//     build-dos/tests/dos_capacity [build-dos/QD.COM.map]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "fake_far.h"

namespace {

// start.asm keeps the paragraphs from the PSP to the end of the data
// segment: __data_para of them for the PSP and the code, 1000h of data.
long keptBytes(const char *mapPath) {
    std::ifstream in(mapPath);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    std::string s = text.str();
    if (!std::regex_search(s, m, std::regex("0x0*([0-9a-f]+)[ \\t]+__data_para = "))) return -1;
    return (strtol(m[1].str().c_str(), nullptr, 16) + 0x1000) * 16;
}

long fill(long freeBytes, long kept, int length) {
    // The store's block has a memory control block of 16 bytes in front.
    fakeFar::reset(uint32_t(freeBytes - kept - 16));
    if (!entryStoreOpen()) return 0;
    std::string entry(size_t(length), 'E');
    long count = 0;
    while (entryStoreAdd(entry.c_str())) count++;
    entryStoreClose();
    return count;
}

}  // namespace

// The core's entry order, which the store's sort calls; nothing sorts here.
int compareEntries(const char *a, const char *b) { return strcmp(a, b); }

int main(int argc, char **argv) {
    const char *map = argc > 1 ? argv[1] : QD_MAP;
    long kept = keptBytes(map);
    if (kept <= 0) {
        fprintf(stderr, "dos_capacity: no __data_para in %s; build QD.COM first.\n", map);
        return 1;
    }
    printf("QD.COM keeps %ld bytes (PSP, code, 64 KB data); the entries get the rest.\n", kept);
    printf("directories of one drive, by entry length and free memory:\n");
    printf("length   450 KB   470 KB   550 KB   600 KB\n");
    for (int length : {8, 12, 17, 26, 30, 40, 50, 65}) {
        printf("%6d", length);
        for (long kb : {450, 470, 550, 600}) printf(" %8ld", fill(kb * 1024, kept, length));
        printf("\n");
    }
    return 0;
}
