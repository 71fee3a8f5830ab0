// STUB: to be replaced.
#include "paths/drive.h"
int errorNumber;
int selectDrive(char) { return 2; }
int hasLongNames(char) { return 0; }
void resetLongNameCache() {}
int classicResult(DosResult r) { return r.carry ? -1 : 0; }
int longCallResult(DosResult r) { return r.carry ? -1 : 0; }
int longChdir(const char *) { return -1; }
int longMkdir(const char *) { return -1; }
int longTruename(int, const char *, char *) { return -1; }
char *displayPath(char *path) { return path; }
int findSubdir(FindBlock *, const char *) { return 1; }
