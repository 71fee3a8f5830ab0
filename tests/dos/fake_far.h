// Conventional memory for the DOS entry store on the host: one megabyte
// addressed as segment:offset, and a DOS that has one free block of a size
// the test chooses.  Copies outside the block that was handed out fail the
// test run (abort), so a store that reaches past its block shows.  It
// defines the services, so one source file of a program includes it.
#ifndef QD_TESTS_DOS_FAKE_FAR_H
#define QD_TESTS_DOS_FAKE_FAR_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "platform/dos/farmem.h"
#include "platform/services.h"

namespace fakeFar {

const uint16_t BASE = 0x2000;  // where the free block starts
inline uint8_t memory[0x100000];
inline uint16_t freeParagraphs;  // what DOS offers
inline uint16_t handedOut;       // the segment given, 0 when none
inline uint16_t handedSize;
inline int allocations, releases;

inline void reset(uint32_t freeBytes) {
    freeParagraphs = uint16_t(freeBytes / 16);
    handedOut = handedSize = 0;
    allocations = releases = 0;
}

inline uint8_t *address(FarPtr p, uint16_t count) {
    uint32_t linear = uint32_t(p.segment) * 16 + p.offset;
    uint32_t start = uint32_t(handedOut) * 16;
    if (!handedOut || linear < start || linear + count > start + uint32_t(handedSize) * 16) abort();
    return memory + linear;
}

}  // namespace fakeFar

uint16_t farLargestBlock() { return fakeFar::handedOut ? 0 : fakeFar::freeParagraphs; }
uint16_t farAllocate(uint16_t paragraphs) {
    if (fakeFar::handedOut || paragraphs > fakeFar::freeParagraphs || paragraphs == 0) return 0;
    fakeFar::handedOut = fakeFar::BASE;
    fakeFar::handedSize = paragraphs;
    fakeFar::allocations++;
    return fakeFar::BASE;
}
void farRelease(uint16_t segment) {
    if (segment != fakeFar::handedOut) abort();
    fakeFar::handedOut = 0;
    fakeFar::releases++;
}
void farRead(FarPtr from, void *to, uint16_t count) {
    memcpy(to, fakeFar::address(from, count), count);
}
void farWrite(FarPtr to, const void *from, uint16_t count) {
    memcpy(fakeFar::address(to, count), from, count);
}

#endif
