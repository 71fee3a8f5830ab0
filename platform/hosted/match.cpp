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
//     outside ASCII, which may fold to any number of characters (none for
//     a lone mark, two for 'ß').  A term that runs past the kept
//     characters may go on in the name.
// Each answer is kept for the run, so a listing's two readings of the same
// lines look each name up once.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include <utf8proc.h>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/longnames.h"
#include "platform/hosted/settings.h"
#include "platform/services.h"

namespace host {

namespace {

const utf8proc_option_t FOLDING =
    utf8proc_option_t(UTF8PROC_CASEFOLD | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK);

struct LongTerm {
    bool usable = false;
    std::string folded;  // the term folded
    std::string upper;   // the same with ASCII letters upper-cased, for own short names
    std::string basis;   // what an alias of a name that it begins would keep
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

// Whether the characters an alias kept (kept, count of them) agree with
// the basis of a term, as far as both go: a '_' of kept stands for any
// number of the term's characters.
bool agrees(const char *kept, size_t count, const std::string &basis) {
    // reach[j]: the first j characters of the basis can stand for the
    // characters of kept read so far.
    std::vector<char> reach(basis.size() + 1, 0), step(basis.size() + 1, 0);
    reach[0] = 1;
    for (size_t k = 0; k < count; k++) {
        if (reach[basis.size()]) return true;  // the term ends within the alias
        bool any = false;
        if (kept[k] == '_') {
            char on = 0;
            for (size_t j = 0; j <= basis.size(); j++) {
                on = on || reach[j];
                step[j] = on;
            }
            any = on;
        } else {
            step[0] = 0;
            for (size_t j = 0; j < basis.size(); j++) {
                step[j + 1] = reach[j] && basis[j] == kept[k];
                any = any || step[j + 1];
            }
        }
        if (!any) return false;
        reach.swap(step);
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
    if (agrees(name, kept, t.basis)) return true;
    // The hashed form: two characters of the basis, four hexadecimal digits.
    if (kept < 4) return false;
    for (size_t i = kept - 4; i < kept; i++)
        if (!strchr("0123456789ABCDEF", name[i])) return false;
    return agrees(name, kept - 4, t.basis);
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
    name = l->entries[size_t(k)].name;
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

bool aliasCouldBegin(const char *term, const char *shortName) {
    LongTerm t;
    if (!fold(term, strlen(term), t.folded)) return false;
    t.basis = basisOf(t.folded);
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
    t.upper = t.folded;
    for (char &c : t.upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    t.usable = true;
    return (uint8_t)t.basis[0];
}

bool longTermMatches(int index, char drive, const char *line, int component) {
    if (index < 0 || size_t(index) >= terms.size() || !terms[size_t(index)].usable) return false;
    LongTerm &t = terms[size_t(index)];
    if (drive < 'A' || drive > 'Z') return false;
    const Drive &d = drives[drive - 'A'];
    if (!d.present || d.shortNames || unavailable(d)) return false;
    const char *name = line + component;
    size_t count = strcspn(name, "/");
    if (!memchr(name, '~', count))
        return t.upper.size() <= count && memcmp(name, t.upper.data(), t.upper.size()) == 0;
    if (!couldBeAlias(t, name, count)) return false;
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
