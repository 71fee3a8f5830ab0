// The link to the resident companion and its block.
#ifndef QD_FRONT_RESIDENT_H
#define QD_FRONT_RESIDENT_H

#include "include/qd.h"

// The companion's multiplex number, or -1 when none answers.
int findResident();
// The block query: the addresses of the block's three areas.
ResidentBlock queryBlock(int mux);

#endif
