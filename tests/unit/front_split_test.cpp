// The DOS command-tail splitter and the reading of match numbers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "front/dispatch.h"
#include "front/split.h"

namespace {

std::vector<std::string> split(const std::string &tail, int maxArgs = 16) {
    // As DOS hands it over: the tail, then the carriage return.
    std::vector<char> buffer(tail.begin(), tail.end());
    buffer.push_back('\r');
    buffer.push_back('X');  // must never be read or written
    std::vector<char *> argv(maxArgs + 1, nullptr);
    int n = splitCommandTail(buffer.data(), int(tail.size()), argv.data(), maxArgs);
    EXPECT_EQ(buffer.back(), 'X');
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(argv[i]);
    return out;
}

TEST(Split, CommandTails) {
    struct Case {
        const char *tail;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {" w g /h", {"w", "g", "/h"}},
        {"\tw\t\tg\t", {"w", "g"}},
        {" \"Program Files\"", {"Program Files"}},
        {" \"a \tb\" c", {"a \tb", "c"}},
        {" ab\"cd\"ef", {"ab", "cd", "ef"}},   // every quote ends the argument
        {" \"\" x \"\"", {"x"}},               // an empty quoted stretch yields nothing
        {" a\"\"b", {"a", "b"}},
        {" say\\\"hi\\\"", {"say\"hi\""}},     // \" is a literal quote
        {" \"x \\\" y\"", {"x \" y"}},         // also inside quotes
        {" a\\b c\\", {"a\\b", "c\\"}},        // other backslashes are kept
        {" \"open to the end", {"open to the end"}},
        {"abc", {"abc"}},                      // the NUL lands on the carriage return
    };
    for (const Case &c : cases) EXPECT_EQ(split(c.tail), c.args) << "tail: [" << c.tail << "]";
}

TEST(Split, StopsAtCarriageReturnAndLength) {
    char tail[] = " one two\r three";
    char *argv[8];
    ASSERT_EQ(splitCommandTail(tail, int(strlen(tail)), argv, 8), 2);
    EXPECT_STREQ(argv[1], "two");
    char cut[] = " one two three";
    ASSERT_EQ(splitCommandTail(cut, 6, argv, 8), 2);  // " one t"
    EXPECT_STREQ(argv[1], "t");
}

TEST(Split, KeepsAtMostMaxArgs) {
    EXPECT_EQ(split(" a b c d", 2), (std::vector<std::string>{"a", "b"}));
}

TEST(MatchNumber, ReadsLikeStrtolAndKeepsLow16Bits) {
    struct Case {
        const char *argument;
        int number;
        const char *rest;  // what follows the number
    } cases[] = {
        {"3,bin", 3, ",bin"},
        {",bin", 0, ",bin"},          // no digit: 0, reading stops at once
        {"  7,x", 7, ",x"},           // leading blanks
        {"\t+2,x", 2, ",x"},
        {"-3,x", -3, ",x"},
        {"12abc", 12, "abc"},
        {"abc", 0, "abc"},
        {"65537,x", 1, ",x"},         // low 16 bits
        {"32768,x", -32768, ",x"},
        {"65535,x", -1, ",x"},
        {"4294967297,x", -1, ",x"},   // beyond a 32-bit long: saturated, as on DOS
        {"-4294967297,x", 0, ",x"},
        {" ,x", 0, " ,x"},            // blanks without digits are not consumed
        {"-,x", 0, "-,x"},
    };
    for (const Case &c : cases) {
        char *after = nullptr;
        EXPECT_EQ(readMatchNumber(c.argument, &after), c.number) << c.argument;
        EXPECT_STREQ(after, c.rest) << c.argument;
    }
}

}  // namespace
