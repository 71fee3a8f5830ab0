// Memory blocks of conventional memory beside the program (INT 21h 48h and
// 49h), which the entry store keeps its entries in.  The host tests of the
// store stand in for them over an array.
#ifndef QD_PLATFORM_DOS_FARMEM_H
#define QD_PLATFORM_DOS_FARMEM_H

#include <stdint.h>

// The paragraphs of the largest block that DOS can give now.
uint16_t farLargestBlock();
// A block of that many paragraphs: its segment, or 0 when DOS refuses.
uint16_t farAllocate(uint16_t paragraphs);
void farRelease(uint16_t segment);

#endif
