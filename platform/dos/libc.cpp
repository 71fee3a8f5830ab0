// The C library pieces that the program uses, and the few symbols that the
// C++ compiler expects from a runtime.  There is no libgcc and no libc.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern "C" {

void *memcpy(void *to, const void *from, size_t count) {
    char *d = static_cast<char *>(to);
    const char *s = static_cast<const char *>(from);
    // rep movsb: one instruction and no call back into memcpy, which the
    // compiler might otherwise produce from a copying loop.
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return to;
}

void *memmove(void *to, const void *from, size_t count) {
    char *d = static_cast<char *>(to);
    const char *s = static_cast<const char *>(from);
    if (d <= s || d >= s + count) return memcpy(to, from, count);
    d += count - 1;
    s += count - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    return to;
}

void *memset(void *to, int value, size_t count) {
    char *d = static_cast<char *>(to);
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return to;
}

int memcmp(const void *a, const void *b, size_t count) {
    const unsigned char *p = static_cast<const unsigned char *>(a);
    const unsigned char *q = static_cast<const unsigned char *>(b);
    for (; count; --count, ++p, ++q)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}

size_t strlen(const char *text) {
    const char *p = text;
    while (*p) ++p;
    return size_t(p - text);
}

int strcmp(const char *a, const char *b) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    while (*p && *p == *q) ++p, ++q;
    return *p < *q ? -1 : *p > *q ? 1 : 0;
}

int strncmp(const char *a, const char *b, size_t count) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (; count; --count, ++p, ++q) {
        if (*p != *q) return *p < *q ? -1 : 1;
        if (!*p) break;
    }
    return 0;
}

char *strcpy(char *to, const char *from) {
    char *d = to;
    while ((*d++ = *from++) != 0) {
    }
    return to;
}

char *strncpy(char *to, const char *from, size_t count) {
    size_t i = 0;
    for (; i < count && from[i]; ++i) to[i] = from[i];
    for (; i < count; ++i) to[i] = 0;
    return to;
}

char *strchr(const char *text, int c) {
    for (;; ++text) {
        if (*text == char(c)) return const_cast<char *>(text);
        if (!*text) return 0;
    }
}

char *strrchr(const char *text, int c) {
    const char *found = 0;
    for (;; ++text) {
        if (*text == char(c)) found = text;
        if (!*text) return const_cast<char *>(found);
    }
}

static int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// As the C library's: white space, a sign, an optional 0x for base 16 or 0,
// digits; clamps at the limits of long (there is no errno).
long strtol(const char *text, char **end, int base) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digitValue(p[2]) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = p[0] == '0' ? 8 : 10;
    }
    unsigned long limit = negative ? 0x80000000UL : 0x7FFFFFFFUL;
    unsigned long value = 0;
    bool any = false, overflow = false;
    for (int d; (d = digitValue(*p)) < base; ++p) {
        any = true;
        if (value > (limit - unsigned(d)) / unsigned(base)) overflow = true;
        else value = value * unsigned(base) + unsigned(d);
    }
    if (end) *end = const_cast<char *>(any ? p : text);
    if (overflow) value = limit;
    return negative ? long(0UL - value) : long(value);
}

// C++ runtime: no static object is ever destroyed (the program ends through
// DOS), and a pure virtual call cannot happen in a program without classes.
void *__dso_handle = 0;
int __cxa_atexit(void (*)(void *), void *, void *) { return 0; }
void __cxa_pure_virtual() {
    for (;;) {
    }
}
}
