// Matching search terms against long names, and the choice of matching in
// depth, for the search of the structure file (structure/search.cpp).
//
// A term matches a long name when, both folded, the term's text begins the
// name's: Unicode case folding, compatibility decomposition and marks
// stripped (utf8proc), so that "resume", "RÉSU" and "résumé" all begin
// "Résumé drafts" and "фото" begins "Фото 2024".
//
// The structure file holds short names only.  Looking up a long name costs
// a stat of its parent at least, so it is looked up only for a component
// whose short name could be the alias of a name that the term begins:
//   - A short name without '~' is a host name's own (upper-cased), so the
//     folded term is compared with it directly.
//   - An alias keeps up to six characters of its name's basis before the
//     '~' (the name upper-cased, blanks and dots left out, every character
//     a short name may not hold as '_'), or two before four hexadecimal
//     digits in its hashed form.  The term's own basis must agree with
//     those characters as far as both go, where a '_' stands for one
//     character of the name: one that a short name may not hold, or one
//     outside ASCII, whose folded basis is nothing (a lone mark), one
//     character, or one of the few longer ones that a single character
//     folds to ("SS" for 'ß', "FFI" for the ligature, "___" for a Hangul
//     syllable).  A term that runs past the kept characters may go on in
//     the name.
// Each answer is kept for the run, so a listing's two readings of the same
// lines look each name up once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <utf8proc.h>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/names/longnames.h"
#include "platform/hosted/user/settings.h"
#include "platform/policies.h"
#include "platform/services.h"

namespace host {

namespace {

const utf8proc_option_t FOLDING =
    utf8proc_option_t(UTF8PROC_CASEFOLD | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK);

// The folded bases of more than one character that a single character
// folds to, in byte order, and the Unicode version of the library they
// were taken from.  Made from the library itself: the test
// LongNameMatch.OneCharacterFoldsAsTheTableSays prints the table anew when
// it no longer agrees.  With a library of another Unicode version a '_'
// may stand for any number of characters.
const char FOLDS_UNICODE_VERSION[] = "15.0.0";
const char *const LONGER_FOLDS[] = {
    "!!", "!_", "(1)", "(10)", "(11)", "(12)", "(13)", "(14)", "(15)", "(16)", "(17)", "(18)",
    "(19)", "(2)", "(20)", "(3)", "(4)", "(5)", "(6)", "(7)", "(8)", "(9)", "(A)", "(B)", "(C)",
    "(D)", "(E)", "(F)", "(G)", "(H)", "(I)", "(J)", "(K)", "(L)", "(M)", "(N)", "(O)", "(P)",
    "(Q)", "(R)", "(S)", "(T)", "(U)", "(V)", "(W)", "(X)", "(Y)", "(Z)", "(_)", "(__)", "(____)",
    "(_____)", "0_", "0_3", "10", "10_", "11", "11_", "12", "12_", "13", "13_", "14", "14_", "15",
    "15_", "16", "16_", "17", "17_", "18", "18_", "19", "19_", "1_", "1_10", "1_2", "1_3", "1_4",
    "1_5", "1_6", "1_7", "1_8", "1_9", "20", "20_", "21", "21_", "22", "22_", "23", "23_", "24",
    "24_", "25", "25_", "26", "26_", "27", "27_", "28", "28_", "29", "29_", "2_", "2_3", "2_5",
    "30", "30_", "31", "31_", "32", "33", "34", "35", "36", "37", "38", "39", "3_", "3_4", "3_5",
    "3_8", "40", "41", "42", "43", "44", "45", "46", "47", "48", "49", "4_", "4_5", "50", "5_",
    "5_6", "5_8", "6_", "7_", "7_8", "8_", "9_", "AM", "AU", "A_", "A_C", "A_M", "A_S", "BAR", "BQ",
    "CAL", "CC", "CD", "CM", "CM2", "CM3", "CO", "C_KG", "C_O", "C_U", "DA", "DB", "DJ", "DL", "DM",
    "DM2", "DM3", "DZ", "ERG", "EV", "FAX", "FF", "FFI", "FFL", "FI", "FL", "FM", "GAL", "GB",
    "GHZ", "GPA", "GY", "HA", "HG", "HP", "HPA", "HV", "HZ", "II", "III", "IJ", "IN", "IU", "IV",
    "IX", "KA", "KB", "KCAL", "KG", "KHZ", "KK", "KL", "KM", "KM2", "KM3", "KPA", "KT", "KV", "KW",
    "K_", "LJ", "LM", "LN", "LOG", "LTD", "LX", "L_", "M2", "M3", "MA", "MB", "MC", "MD", "MG",
    "MHZ", "MIL", "ML", "MM", "MM2", "MM3", "MOL", "MPA", "MR", "MS", "MV", "MW", "M_", "M_S",
    "M_S2", "NA", "NF", "NJ", "NM", "NO", "NS", "NV", "NW", "OV", "PA", "PC", "PF", "PH", "PM",
    "PPM", "PPV", "PR", "PS", "PTE", "PV", "PW", "RAD", "RAD_S", "RAD_S2", "RS", "SD", "SM", "SR",
    "SS", "ST", "SV", "TEL", "THZ", "TM", "VI", "VII", "VIII", "V_M", "WB", "WC", "WZ", "XI", "XII",
    "_!", "_A", "_C", "_F", "_G", "_L", "_M", "_N", "_S", "_S_", "_V", "_W", "__", "___", "____",
    "_____", "______", "_______", "_______________",
};

struct LongTerm {
    bool usable = false;
    std::string folded;  // the term folded
    std::string upper;   // the same with ASCII letters upper-cased, for own short names
    std::string basis;   // what an alias of a name that it begins would keep
    // For each place j of the basis: the lengths of the basis that one
    // character of a name can stand for from there, and whether the basis
    // ends inside what one character folds to.
    std::vector<std::vector<uint8_t>> spans;
    std::vector<char> endsInside;
    std::unordered_map<std::string, bool> answers;  // by the directory's short path
};
std::vector<LongTerm> terms;

bool deepMatching = false;
bool deepHintDue = false;

bool shortChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// The alias basis of a folded text: ASCII letters upper-cased, blanks and
// dots left out, '_' for each character a short name may not hold and for
// each character outside ASCII (a UTF-8 sequence).
std::string basisOf(const std::string &text) {
    std::string basis;
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x80) {
            while (i + 1 < text.size() && ((unsigned char)text[i + 1] & 0xC0) == 0x80) i++;
            basis += '_';
            continue;
        }
        if (c == ' ' || c == '.') continue;
        if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        basis += shortChar(c) ? char(c) : '_';
    }
    return basis;
}

// What one character of a name can stand for at each place of the term's
// basis (LongTerm::spans); without the table of this library's Unicode
// version, spans stays empty and a '_' stands for any number.
void measureSpans(LongTerm &t) {
    t.spans.clear();
    t.endsInside.clear();
    if (strcmp(utf8proc_unicode_version(), FOLDS_UNICODE_VERSION) != 0) return;
    const std::string &b = t.basis;
    t.spans.assign(b.size(), std::vector<uint8_t>{0, 1});
    t.endsInside.assign(b.size(), 0);
    for (const char *fold : LONGER_FOLDS) {
        size_t length = strlen(fold);
        for (size_t j = 0; j < b.size(); j++) {
            size_t room = b.size() - j;
            if (room >= length && memcmp(b.data() + j, fold, length) == 0) t.spans[j].push_back(uint8_t(length));
            if (room < length && memcmp(b.data() + j, fold, room) == 0) t.endsInside[j] = 1;
        }
    }
}

// Whether the characters an alias kept (kept, count of them) agree with
// the basis of a term, as far as both go: a '_' of kept stands for what one
// character of a name can fold to.
bool agrees(const LongTerm &t, const char *kept, size_t count) {
    const std::string &basis = t.basis;
    // Most short names differ from the term at once.
    if (count == 0 || basis.empty()) return true;
    if (kept[0] != '_' && kept[0] != basis[0]) return false;
    // reach[j]: the first j characters of the basis can stand for the
    // characters of kept read so far.  Room on the stack for most terms.
    char reachRoom[256], stepRoom[256];
    std::vector<char> reachMore, stepMore;
    char *reach = reachRoom, *step = stepRoom;
    if (basis.size() + 1 > sizeof reachRoom) {
        reachMore.resize(basis.size() + 1);
        stepMore.resize(basis.size() + 1);
        reach = reachMore.data();
        step = stepMore.data();
    }
    memset(reach, 0, basis.size() + 1);
    reach[0] = 1;
    for (size_t k = 0; k < count; k++) {
        if (reach[basis.size()]) return true;  // the term ends within the alias
        bool any = false;
        if (kept[k] == '_' && t.spans.empty()) {
            char on = 0;
            for (size_t j = 0; j <= basis.size(); j++) {
                on = on || reach[j];
                step[j] = on;
            }
            any = on;
        } else if (kept[k] == '_') {
            memset(step, 0, basis.size() + 1);
            for (size_t j = 0; j < basis.size(); j++) {
                if (!reach[j]) continue;
                if (t.endsInside[j]) return true;  // the term ends inside one character's fold
                for (uint8_t span : t.spans[j]) step[j + span] = 1;
                any = true;
            }
        } else {
            step[0] = 0;
            for (size_t j = 0; j < basis.size(); j++) {
                step[j + 1] = reach[j] && basis[j] == kept[k];
                any = any || step[j + 1];
            }
        }
        if (!any) return false;
        std::swap(reach, step);
    }
    return true;  // the term may go on past what the alias kept
}

// Whether the short name (count characters) could be the alias of a name
// that the term begins.  Only names with a '~' can be aliases.
bool couldBeAlias(const LongTerm &t, const char *name, size_t count) {
    const char *dot = (const char *)memchr(name, '.', count);
    size_t part = dot ? size_t(dot - name) : count;
    size_t tilde = part;
    while (tilde > 0 && name[tilde - 1] != '~') tilde--;
    if (tilde == 0) return false;
    size_t kept = tilde - 1;
    if (agrees(t, name, kept)) return true;
    // The hashed form: two characters of the basis, four hexadecimal digits.
    if (kept < 4) return false;
    for (size_t i = kept - 4; i < kept; i++)
        if (!strchr("0123456789ABCDEF", name[i])) return false;
    return agrees(t, name, kept - 4);
}

// text folded; false when it is no valid UTF-8.
bool fold(const char *text, size_t length, std::string &out) {
    bool ascii = true;
    for (size_t i = 0; i < length && ascii; i++) ascii = (unsigned char)text[i] < 0x80;
    if (ascii) {
        out.assign(text, length);
        for (char &c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return true;
    }
    utf8proc_uint8_t *mapped = nullptr;
    utf8proc_ssize_t n = utf8proc_map((const utf8proc_uint8_t *)text, utf8proc_ssize_t(length), &mapped, FOLDING);
    if (n < 0) return false;
    out.assign((const char *)mapped, size_t(n));
    free(mapped);
    return true;
}

// The host name of the directory that a full short path names, from the
// kept names or its parent's listing; false when there is none.
bool longNameOf(const std::string &path, std::string &name) {
    if (keptLongName(path.c_str(), name)) return true;
    Resolved r;
    if (resolve(path.c_str(), true, false, r) != 0 || r.last.empty()) return false;
    Listing *l = listingOf(drives[r.drive], r.dir);
    int k = lookup(l, r.last, false);
    if (k < 0 || !l->entries[size_t(k)].directory) return false;
    name = l->entries[size_t(k)].name();
    return true;
}

}  // namespace

int readMatchSetting() {
    terms.clear();
    deepHintDue = false;
    const char *v = hostSetting("match");
    deepMatching = v && !strcmp(v, "deep");
    if (!v || !*v || deepMatching || !strcmp(v, "consecutive")) return 0;
    // The settings file's line was checked as it was read; this is the
    // environment's value.
    fprintf(stderr, "qd: %s: \"%s\" is neither \"consecutive\" nor \"deep\"\n",
            hostSettingSource("match").c_str(), v);
    return 1;
}

bool deepMatchHinted() { return deepHintDue; }

const char *const *longerFolds(size_t *count, const char **unicodeVersion) {
    *count = sizeof LONGER_FOLDS / sizeof LONGER_FOLDS[0];
    *unicodeVersion = FOLDS_UNICODE_VERSION;
    return LONGER_FOLDS;
}

bool aliasCouldBegin(const char *term, const char *shortName) {
    LongTerm t;
    if (!fold(term, strlen(term), t.folded)) return false;
    t.basis = basisOf(t.folded);
    measureSpans(t);
    return couldBeAlias(t, shortName, strlen(shortName));
}

}  // namespace host

using namespace host;

uint8_t longTermBegin(int index, const char *term) {
    if (index < 0) return 0;
    if (terms.size() <= size_t(index)) terms.resize(size_t(index) + 1);
    LongTerm &t = terms[size_t(index)];
    t = LongTerm();
    // A term that folds to nothing, or to dots and blanks alone, would
    // begin every long name: it matches short names only.
    if (!fold(term, strlen(term), t.folded) || t.folded.empty()) return 0;
    t.basis = basisOf(t.folded);
    if (t.basis.empty()) return 0;
    measureSpans(t);
    t.upper = t.folded;
    for (char &c : t.upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    t.usable = true;
    return (uint8_t)t.basis[0];
}

// The term of that index, when it has a long form.
static LongTerm *usableTerm(int index) {
    if (index < 0 || size_t(index) >= terms.size() || !terms[size_t(index)].usable) return nullptr;
    return &terms[size_t(index)];
}

// Whether the short name (count characters) leaves it possible that the
// term begins the long name: 1 when it does so for certain (its own short
// name, no look-up needed), 2 when a look-up must tell, 0 when it cannot.
static int possible(const LongTerm &t, const char *name, size_t count) {
    if (!memchr(name, '~', count))
        return t.upper.size() <= count && memcmp(name, t.upper.data(), t.upper.size()) == 0;
    return couldBeAlias(t, name, count) ? 2 : 0;
}

bool longTermMayMatch(int index, const char *line, int component) {
    LongTerm *t = usableTerm(index);
    const char *name = line + component;
    return t && possible(*t, name, strcspn(name, "/")) != 0;
}

bool longTermMatches(int index, char drive, const char *line, int component) {
    LongTerm *term = usableTerm(index);
    if (!term || drive < 'A' || drive > 'Z') return false;
    LongTerm &t = *term;
    const Drive &d = drives[drive - 'A'];
    if (!d.present || d.shortNames || unavailable(d)) return false;
    const char *name = line + component;
    int may = possible(t, name, strcspn(name, "/"));
    if (may != 2) return may == 1;
    // The directory's short path: its components from the root down.
    std::string path(1, drive);
    path += ":";
    for (size_t end = strlen(line); end > size_t(component);) {
        size_t begin = end;
        while (begin > size_t(component) && line[begin - 1] != '/') begin--;
        path += '\\';
        path.append(line + begin, end - begin);
        end = begin > size_t(component) ? begin - 1 : begin;
    }
    auto known = t.answers.find(path);
    if (known != t.answers.end()) return known->second;
    std::string longName, folded;
    bool match = longNameOf(path, longName);
    if (match && !fold(longName.data(), longName.size(), folded)) {
        // A name that is no valid UTF-8 compares by its bytes, ASCII
        // letters in either case.
        folded = longName;
        for (char &c : folded)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    match = match && folded.compare(0, t.folded.size(), t.folded) == 0;
    t.answers.emplace(path, match);
    return match;
}

bool matchDeep(void) { return deepMatching; }

bool deepMatchHintWanted(void) { return hostHintsWanted(); }

void deepMatchesExist(void) { deepHintDue = true; }
