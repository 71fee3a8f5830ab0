// STUB: to be replaced.
#include "platform/hosted/host.h"
#include "platform/services.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
// Answers the DOS-style disk, directory and file calls without touching the host's file system,
// while console output, memory and sorting go straight to the C library. Path calls share one
// failure result, and no state is kept between calls.
HostCounters hostCounters;
static DosResult fail() { return DosResult{1, 3, 0}; }
int hostStart() { return 0; }
void hostFinish() {}
void dosSelectDisk(uint8_t) {}
uint8_t dosCurrentDisk() { return 2; }
DosResult dosMakeDir(const char *) { return fail(); }
DosResult dosRemoveDir(const char *) { return fail(); }
DosResult dosChangeDir(const char *) { return fail(); }
DosResult dosDeleteFile(const char *) { return fail(); }
DosResult dosSetAttributes(const char *, uint16_t) { return fail(); }
// Succeeds with an empty string, so b needs room for at least the terminator.
DosResult dosCurrentDir(uint8_t, char *b) { b[0] = 0; return DosResult{0, 0, 0}; }
DosResult dosFindFirst(FindBlock *, const char *, uint16_t) { return fail(); }
DosResult dosFindNext(FindBlock *) { return fail(); }
DosResult dosRename(const char *, const char *) { return fail(); }
DosResult dosVolumeInfo(const char *, char *, uint16_t) { return fail(); }
DosResult dosLongChangeDir(const char *) { return fail(); }
DosResult dosLongMakeDir(const char *) { return fail(); }
DosResult dosLongFullPath(uint8_t, const char *, char *) { return fail(); }
// Buffered output is flushed before hostFinish runs, and exit comes last because it doesn't
// return.
void dosExit(int code) { fflush(stdout); hostFinish(); exit(code); }
void installCriticalErrorHandler() {}
DosFile *fileOpen(const char *, int) { return 0; }
int32_t fileRead(DosFile *, void *, int32_t) { return -1; }
// The buffer is emptied even though nothing is read, so a caller that prints b finds a terminated
// string.
int fileReadLine(DosFile *, char *b, int) { b[0] = 0; return FILE_LINE_END; }
int32_t fileWrite(DosFile *, const void *, int32_t) { return 0; }
int fileSeek(DosFile *, int32_t) { return -1; }
int fileSeekEnd(DosFile *) { return -1; }
int32_t fileTell(DosFile *) { return -1; }
int fileClose(DosFile *) { return 0; }
void outBytes(const char *b, int n) { fwrite(b, 1, n, stdout); }
void outText(const char *t) { fputs(t, stdout); }
void outChar(char c) { fputc(c, stdout); }
// Pads on the left to w columns: 42 with w 5 prints three spaces, then 42. Longer numbers aren't
// cut.
void outDecimal(long v, int w) { printf("%*ld", w, v); }
void *memAlloc(uint32_t n) { return malloc(n); }
// On failure realloc returns null and leaves p allocated, so keep the old pointer until the result
// is checked.
void *memResize(void *p, uint32_t n) { return realloc(p, n); }
void memFree(void *p) { free(p); }
// qsort promises no order among items that compare equal.
void sortItems(void *b, uint32_t n, uint32_t s, int (*c)(const void *, const void *)) { qsort(b, n, s, c); }
