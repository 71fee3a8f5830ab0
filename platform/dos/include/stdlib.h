// The part of the C library's conversions that the program uses.
#ifndef QD_DOS_STDLIB_H
#define QD_DOS_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

long strtol(const char *text, char **end, int base);

#ifdef __cplusplus
}
#endif

#endif
