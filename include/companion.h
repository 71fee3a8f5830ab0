// What qd and its resident companion, qdres, agree on, on DOS and on the
// hosted platform alike: the signature that qd recognizes the companion by
// and the three areas of the companion's block.  The hosted backend lays
// the block out in its resident file (platform/hosted/host.h); on DOS the
// resident part holds it (platform/dos/resident.asm, which takes these
// values from the include file the DOS build writes from this header).
#ifndef QD_INCLUDE_COMPANION_H
#define QD_INCLUDE_COMPANION_H

// COMPANION_LIST_SIZE, the size of each list area, is the platform's: 133
// bytes on DOS (platform/dos/limits), longer on the hosted build.
#include "platform_limits.h"

// The 16 bytes the installation check points at; no NUL belongs to them.
#define COMPANION_SIGNATURE "Velun   QDRes   "
// The structure file the companion names when it is loaded without one.
#define COMPANION_DEFAULT_FILE "C:\\QDDIRS.DAT"

enum {
    COMPANION_SIGNATURE_SIZE = 16,
    COMPANION_NAME_SIZE = 80,   // the structure file's full path and its NUL
};

static_assert(sizeof COMPANION_SIGNATURE == COMPANION_SIGNATURE_SIZE + 1,
              "the signature is 16 bytes");

#endif
