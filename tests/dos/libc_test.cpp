// The C library pieces of the DOS build (platform/dos/libc.cpp), run on
// the host under other names so that they do not replace the host's own.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define memcpy dosMemcpy
#define memmove dosMemmove
#define memset dosMemset
#define memcmp dosMemcmp
#define strlen dosStrlen
#define strcmp dosStrcmp
#define strncmp dosStrncmp
#define strcpy dosStrcpy
#define strncpy dosStrncpy
#define strchr dosStrchr
#define strrchr dosStrrchr
#define strtol dosStrtol
#define __dso_handle dosDsoHandle
#define __cxa_atexit dosCxaAtexit
#define __cxa_pure_virtual dosCxaPureVirtual
#include "platform/dos/libc.cpp"
#undef memcpy
#undef memmove
#undef memset
#undef memcmp
#undef strlen
#undef strcmp
#undef strncmp
#undef strcpy
#undef strncpy
#undef strchr
#undef strrchr
#undef strtol

namespace {

struct StrtolCase {
    const char *text;
    int base;
    long value;
    int consumed;  // characters taken; 0 when nothing was converted
};

// As a DOS C library reads them: a 32-bit long that saturates.
const StrtolCase strtolCases[] = {
    {"42,w", 10, 42, 2},
    {"  \t-0012,x", 10, -12, 8},
    {"+7", 10, 7, 2},
    {",w", 10, 0, 0},
    {"-", 10, 0, 0},
    {"- 3", 10, 0, 0},
    {"2147483647", 10, 2147483647L, 10},
    {"2147483648", 10, 2147483647L, 10},
    {"99999999999999999999x", 10, 2147483647L, 20},
    {"-2147483648", 10, -2147483647L - 1, 11},
    {"-2147483649", 10, -2147483647L - 1, 11},
    {"4294967298", 10, 2147483647L, 10},
    {"0x1Ag", 16, 26, 4},
    {"0x", 16, 0, 1},
    {"012", 0, 10, 3},
    {"0x10", 0, 16, 4},
    {"19", 8, 1, 1},
};

TEST(DosRuntime, StrtolReadsAsADosLibrary) {
    for (const StrtolCase &c : strtolCases) {
        char *end = nullptr;
        long got = dosStrtol(c.text, &end, c.base);
        EXPECT_EQ(got, c.value) << c.text;
        EXPECT_EQ(end - c.text, c.consumed) << c.text;
    }
    EXPECT_EQ(dosStrtol("5", nullptr, 10), 5);
}

TEST(DosRuntime, ComparisonsTakeBytesAsUnsigned) {
    EXPECT_LT(dosStrcmp("A", "\x80"), 0);
    EXPECT_GT(dosStrcmp("ab", "a"), 0);
    EXPECT_EQ(dosStrcmp("", ""), 0);
    EXPECT_LT(dosMemcmp("a\x7F", "a\xFF", 2), 0);
    EXPECT_EQ(dosMemcmp("abc", "abd", 2), 0);
    EXPECT_EQ(dosStrncmp("abcX", "abcY", 3), 0);
    EXPECT_LT(dosStrncmp("ab", "abc", 5), 0);
    EXPECT_EQ(dosStrncmp("ab\0x", "ab\0y", 4), 0);  // stops at the end of the text
    EXPECT_GT(dosStrncmp("\xE9", "e", 1), 0);
}

TEST(DosRuntime, CopiesAndSearches) {
    char buf[16];
    // Overlapping moves in both directions.
    strcpy(buf, "abcdefgh");
    dosMemmove(buf + 2, buf, 5);
    EXPECT_STREQ(buf, "ababcdeh");
    strcpy(buf, "abcdefgh");
    dosMemmove(buf, buf + 3, 5);
    EXPECT_STREQ(buf, "defghfgh");
    dosMemset(buf, 'z', 3);
    EXPECT_EQ(std::string(buf, 4), "zzzg");
    dosMemcpy(buf, "12345", 6);
    EXPECT_STREQ(buf, "12345");
    EXPECT_EQ(dosStrlen(buf), 5u);
    EXPECT_EQ(dosStrlen(""), 0u);
    // strncpy pads with NULs and does not terminate a text that fills it.
    dosMemset(buf, 'x', sizeof buf);
    dosStrncpy(buf, "ab", 5);
    EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0x", 6));
    dosStrncpy(buf, "abcdef", 3);
    EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
    EXPECT_EQ(dosStrcpy(buf, "q"), buf);
    const char *path = "C:\\GAMES\\WG.X";
    EXPECT_EQ(dosStrchr(path, '\\'), path + 2);
    EXPECT_EQ(dosStrrchr(path, '\\'), path + 8);
    EXPECT_EQ(dosStrchr(path, 0), path + 13);
    EXPECT_EQ(dosStrrchr(path, 0), path + 13);
    EXPECT_EQ(dosStrchr(path, '/'), nullptr);
    EXPECT_EQ(dosStrrchr(path, '/'), nullptr);
}

}  // namespace
