// STUB: to be replaced.
#include "platform/hosted/host.h"
#include "platform/services.h"
#include <string.h>
const char *hostRuntimeDir() { return "/tmp"; }
// Fills the whole buffer with zeros and reports success, so a caller reads empty memory, not an
// error.
int hostResidentRead(uint32_t, void *buffer, uint32_t count) { memset(buffer, 0, count); return 0; }
int hostResidentWrite(uint32_t, const void *, uint32_t) { return -1; }
uint8_t amisInstallCheck(uint8_t, FarPtr *signature) { *signature = FarPtr{0, 0}; return 0; }
ResidentBlock amisBlockQuery(uint8_t mux) { return ResidentBlock{mux, 32, 112, 245}; }
void farRead(FarPtr, void *to, uint16_t count) { memset(to, 0, count); }
// The bytes are dropped and the caller gets no sign of it, whereas hostResidentWrite answers -1.
void farWrite(FarPtr, const void *, uint16_t) {}
