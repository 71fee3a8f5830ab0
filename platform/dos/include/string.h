// The part of the C library's string functions that the program uses.
#ifndef QD_DOS_STRING_H
#define QD_DOS_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies upward, which memmove relies on when to lies below an overlapping from.
void *memcpy(void *to, const void *from, size_t count);
void *memmove(void *to, const void *from, size_t count);
void *memset(void *to, int value, size_t count);
int memcmp(const void *a, const void *b, size_t count);
size_t strlen(const char *text);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t count);
char *strcpy(char *to, const char *from);
// Zero-fills up to count, but leaves no terminator when from has count or more characters.
char *strncpy(char *to, const char *from, size_t count);
char *strchr(const char *text, int c);
// With c = 0 it finds the terminator itself.
char *strrchr(const char *text, int c);

#ifdef __cplusplus
}
#endif

#endif
