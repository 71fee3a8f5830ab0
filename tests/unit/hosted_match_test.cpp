// Search terms against long names: every beginning of a long name, as typed
// or folded, matches its directory and reads the run its alias stands in,
// while a short name that cannot be the alias of a matching name is passed
// over without a look-up.
#include <gtest/gtest.h>

#include <ctype.h>

#include <set>
#include <string>
#include <vector>

#include <utf8proc.h>

#include "harness.h"
#include "host_start.h"
#include "platform/hosted/hostfs.h"
#include "platform/policies.h"
#include "platform/services.h"
#include "structure/create.h"
#include "structure/search.h"
#include "structure_fixture.h"

namespace {

// ASCII letters upper-cased, as the search hands its terms over.
std::string upperAscii(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

// The beginnings of text, one character (UTF-8 sequence) longer each.
std::vector<std::string> beginnings(const std::string &text) {
    std::vector<std::string> found;
    for (size_t i = 1; i <= text.size(); i++)
        if (i == text.size() || ((unsigned char)text[i] & 0xC0) != 0x80) found.push_back(text.substr(0, i));
    return found;
}

std::string folded(const std::string &text) {
    utf8proc_uint8_t *out = nullptr;
    utf8proc_ssize_t n = utf8proc_map((const utf8proc_uint8_t *)text.data(), utf8proc_ssize_t(text.size()), &out,
                                      utf8proc_option_t(UTF8PROC_CASEFOLD | UTF8PROC_COMPAT |
                                                        UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK));
    if (n < 0) return text;
    std::string s((const char *)out, size_t(n));
    free(out);
    return s;
}

TEST(LongNameMatch, EveryBeginningOfALongNameFindsItsDirectory) {
    Sandbox box;
    box.drive('C');
    const std::vector<std::string> names = {
        "Résumé drafts", "Re\xcc\x81sume\xcc\x81 NFD",  // é composed, and e with a combining mark
        "Фото 2024", "Лето", "Straße", "Übersicht", "\xef\xac\x81le cabinet",  // the ligature fi
        "\xef\xbc\xa6\xef\xbc\xb5\xef\xbc\xac\xef\xbc\xac width",                // fullwidth FULL
        "İstanbul", "日本語のメモ", "한글 문서", "\xe3\x8e\x89 units",  // KCAL in one character "a+b=c", "notes.markdown", ".config", "My Music", "frontend-portal",
        "billing-service", "Documents1", "Documents2", "Documents3", "Documents4", "Documents5",
        "Documents6",  // the fifth and sixth take the hashed alias
        "caf\xff bytes",  // no valid UTF-8
    };
    for (const std::string &n : names) box.mkdirs('C', n);
    ASSERT_EQ(startHosted(box.drives, box.runtime, box.root), 0);
    host::Listing *l = host::listing(box.host('C'));
    int checked = 0;
    for (const host::Entry &e : l->entries) {
        if (!e.directory || e.name() == "." || e.name() == "..") continue;
        std::vector<std::string> terms = beginnings(std::string(e.name()));
        for (const std::string &t : beginnings(folded(std::string(e.name())))) terms.push_back(t);
        for (const std::string &typed : terms) {
            std::string term = upperAscii(typed);
            unsigned char begin = longTermBegin(0, term.c_str());
            if (begin == 0) continue;  // dots and blanks alone: short names only
            EXPECT_TRUE(longTermMatches(0, 'C', e.shortName, 0)) << e.name() << " / " << typed;
            // The search reads the runs of the typed initial, of the one
            // the platform answers and of '_': the alias stands in one.
            unsigned char first = (unsigned char)e.shortName[0];
            EXPECT_TRUE(first == (unsigned char)term[0] || first == begin || first == '_')
                << e.name() << " / " << typed << " in the run of " << e.shortName;
            checked++;
        }
    }
    EXPECT_GT(checked, 200);
    // A term that begins no name.
    longTermBegin(0, "RESUMES");
    for (const host::Entry &e : l->entries)
        if (e.directory && e.nameText[0] != '.') EXPECT_FALSE(longTermMatches(0, 'C', e.shortName, 0)) << e.name();
}

// The basis of what one character folds to, as an alias keeps it.
std::string basisOfFold(utf8proc_int32_t c) {
    utf8proc_uint8_t in[4];
    utf8proc_ssize_t n = utf8proc_encode_char(c, in);
    std::string f = folded(std::string((const char *)in, size_t(n))), b;
    for (size_t i = 0; i < f.size(); i++) {
        unsigned char x = (unsigned char)f[i];
        if (x >= 0x80) {
            if ((x & 0xC0) != 0x80) b += '_';
            continue;
        }
        if (x == ' ' || x == '.') continue;
        if (x >= 'a' && x <= 'z') x = (unsigned char)(x - 'a' + 'A');
        b += (isalnum(x) || strchr("!#$%&'()-@^_`{}~", x)) ? char(x) : '_';
    }
    return b;
}

// The rule's table of what one character can fold to is the library's: a
// new library prints the table to put in its place.
TEST(LongNameMatch, OneCharacterFoldsAsTheTableSays) {
    size_t count;
    const char *version;
    const char *const *table = host::longerFolds(&count, &version);
    if (strcmp(version, utf8proc_unicode_version()) != 0)
        GTEST_SKIP() << "the library has Unicode " << utf8proc_unicode_version()
                     << "; the search takes a '_' for any number of characters";
    std::set<std::string> longer;
    for (utf8proc_int32_t c = 0x80; c < 0x110000; c++)
        if (utf8proc_codepoint_valid(c)) {
            std::string b = basisOfFold(c);
            if (b.size() > 1) longer.insert(b);
        }
    std::set<std::string> kept(table, table + count);
    if (kept != longer) {
        std::string text;
        for (const std::string &b : longer) text += " \"" + b + "\",";
        ADD_FAILURE() << "LONGER_FOLDS for Unicode " << utf8proc_unicode_version() << ":" << text;
    }
}

TEST(LongNameMatch, AShortNameThatCannotBeTheAliasIsPassedOver) {
    struct Case {
        const char *term;
        const char *shortName;
        bool looked;
    };
    const Case cases[] = {
        {"frontend", "FRONTE~1", true},    // the term runs past the '~'
        {"frontend", "FRONTA~1", false},
        {"documents", "DOCUME~3", true},
        {"documents", "DO3886~1", true},   // hashed: two characters and four digits
        {"dx", "DO3886~1", false},
        {"resume", "R_SUM_~1", true},      // a '_' for a character outside ASCII
        {"resume", "RAPIDS~1", false},
        {"strasse", "STRA_E~1", true},     // one character that folds to two
        {"strasze", "STRA_E~1", false},    // ... but no character folds to SZ
        {"stra", "STRA_E~1", true},
        {"strb", "STRA_E~1", false},
        {"uber", "_BERSI~1", true},
        {"meeting notes", "MEETIN~1", true},  // blanks are not in an alias
        {"meetingz", "MEETIN~1", true},
        {"meetx", "MEETIN~1", false},
        {".con", "CONFIG~1", true},        // nor leading dots
        {"a+b", "A_B_C~1", true},          // nor characters a short name may not hold
        {"ab", "A_B_C~1", true},           // the '_' may stand for nothing: a lone mark
        {"ax", "A_B_C~1", true},
        {"xa", "A_B_C~1", false},
        {"omicronx", "____PR~1", false},   // no four characters fold to OMIC, RONX nor to PR
        {"omicron", "O_MICR~1", true},
        {"affirm", "A_RM~1", true},        // the ligature ffi
        {"affirmation", "A_RM~1", true},
        {"axyzrm", "A_RM~1", false},
        {"한글", "__~1", true},           // a Hangul syllable folds to three
        {"한글x", "X__~1", false},
        {"kcal", "_~1", true},             // one character folds to KCAL
        {"kcalx", "_~1", true},            // ... and the name goes on
    };
    for (const Case &c : cases)
        EXPECT_EQ(host::aliasCouldBegin(upperAscii(c.term).c_str(), c.shortName), c.looked)
            << c.term << " / " << c.shortName;
}

}  // namespace

namespace {

// The search looks up long names only where the short names leave a
// match possible: among many names outside ASCII (the run of '_') and
// aliases that the words run past, it reads only the parents of lines
// whose every word could match.
class LongNameSearch : public StructureDrives {};

TEST_F(LongNameSearch, ListsOnlyTheParentsOfLinesThatCouldMatch) {
    drive('C');
    for (int i = 0; i < 60; i++) {
        std::string parent = "Project " + std::to_string(i);
        for (const char *child : {"Фото ", "Лето ", "Omicron ", "Alpha "}) mkdirs('C', parent + "/" + child + std::to_string(i));
    }
    mkdirs('C', "Zeta/Omicron Deep/Alpha Item");
    start();
    std::string at = "@c";
    output([&] { ASSERT_EQ(createStructure(&at[0]), 0); });
    struct Case {
        std::vector<std::string> terms;
        const char *found;  // the match, or 0
        long listed;        // at most this many directories read
    };
    const Case cases[] = {
        // 60 aliases OMICRO~1 and 120 names outside ASCII, but the parent
        // words rule out all lines but one: the root and ZETA are read.
        {{"zeta", "omicron", "alpha"}, "C:\\Zeta\\Omicron Deep\\Alpha Item", 2},
        // No PROJEC~n nor hashed PR....~1 can begin with фото.
        {{"фото", "omicron"}, nullptr, 1},
        {{"project", "фото", "omicron"}, nullptr, 1},
    };
    for (const Case &c : cases) {
        start();
        std::vector<std::string> terms = c.terms;
        std::vector<char *> pointers;
        for (std::string &t : terms) pointers.push_back(&t[0]);
        long before = hostCounters.directoryListings;
        int result = searchStructure(int(pointers.size()), pointers.data(), 1);
        EXPECT_EQ(result, c.found ? 0 : 1) << c.terms[0];
        EXPECT_LE(hostCounters.directoryListings - before, c.listed) << c.terms[0];
        char full[260];
        if (c.found) {
            ASSERT_FALSE(dosLongFullPath(2, targetPath, full).carry);
            EXPECT_EQ(std::string(full), c.found) << c.terms[0];
        }
    }
}

}  // namespace
