// STUB: to be replaced.
#include "front/resident.h"
const char residentSignature[16] = {'V','e','l','u','n',' ',' ',' ','Q','D','R','e','s',' ',' ',' '};
int findResident() { return -1; }
ResidentBlock queryBlock(int) { return ResidentBlock{0, 0, 0, 0}; }
