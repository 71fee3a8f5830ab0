// Finding the resident companion on the alternate multiplex interrupt and
// asking it where its block lies.
#include "front/resident.h"

#include <string.h>

// The owner's signature matches only when all 16 bytes agree; a NUL among
// the owner's bytes ends the comparison as a mismatch, since ours has none.
static int signatureMatches(FarPtr where) {
    char bytes[COMPANION_SIGNATURE_SIZE];
    farRead(where, bytes, sizeof bytes);
    for (int i = 0; i < COMPANION_SIGNATURE_SIZE; i++) {
        if (bytes[i] == '\0' || bytes[i] != COMPANION_SIGNATURE[i]) return 0;
    }
    return 1;
}

int findResident() {
    for (int mux = 0; mux <= 255; mux++) {
        FarPtr signature = {0, 0};
        // Only AL is tested: another program may answer in use with any
        // signature, and is passed over.
        if (amisInstallCheck(uint8_t(mux), &signature) != 0xFF) continue;
        if (signatureMatches(signature)) return mux;
    }
    return -1;
}

ResidentBlock queryBlock(int mux) { return amisBlockQuery(uint8_t(mux)); }
