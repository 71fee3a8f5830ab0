// The search by partial names: one drive section at a time, one letter run
// at a time, one line at a time.
//
// The reader trusts the file only as far as it can check cheaply.  Damage
// ends the part of the walk it is met in and the search keeps what it found:
// a next-section offset that does not lead forward by at least a section's
// size makes its section the last (so a circle cannot hang it), a drive
// byte that is no letter A to Z ends the chain, a letter-index slot
// outside its own section's entries counts as 0, and a file that ends where
// a line should be ends the section.  A line longer than this build's
// entries (one that a build with a longer path limit wrote) is passed over
// whole: it keeps its place in its run and never matches, since a match on
// the part that fits could name another directory.
//
// Where the platform keeps long names (the hosted one), a search that finds
// nothing by short names is made again with the long names as well: a term
// then also matches a component when it begins that directory's long name,
// as the platform compares them.  It reads the candidates' runs of the
// short rule, of the first character of the alias that a matching long name
// would have, and of '_' (names that begin with a character outside ASCII).
// The platform may also match the terms in depth, with directories between
// them.  A search that matches short names in consecutive directories, the
// only one on DOS, is the one it always was.
#include "structure/search.h"

#include <string.h>

#include "paths/drive.h"
#include "platform/policies.h"
#include "platform/services.h"
#include "structure/format.h"
#include "structure/replace.h"

namespace {

// An entry of ENTRY_MAX characters has at most (ENTRY_MAX + 1) / 2
// components (33 on DOS), so more terms than that can match nothing.
enum { MAX_TERMS = (ENTRY_MAX + 1) / 2 };

struct Search {
    DosFile *file;
    int count;
    char **terms;
    const char *first;  // the first term without its drive prefix
    int lengths[MAX_TERMS];
    unsigned char initial;
    int n;
    const NumberedList *list;  // where a listing goes, or 0 for the screen
    int found;  // matches counted so far
    bool passedOver;  // the line read last was too long: only its first byte is kept
    char line[LINE_SIZE];
};

const char *termText(const Search *s, int i) { return i == 0 ? s->first : s->terms[i]; }

// Reads the next line of the section.  Returns its length, or -1 where the
// section ends: its end line or the end of the file.  A line too long for
// the buffer is read to its end and stands as its first byte alone, with
// passedOver set.
int nextLine(Search *s) {
    int length = fileReadLine(s->file, s->line, LINE_SIZE);
    s->passedOver = length == FILE_LINE_LONG;
    if (s->passedOver) {
        char first = s->line[0];
        do length = fileReadLine(s->file, s->line, LINE_SIZE);
        while (length == FILE_LINE_LONG);
        if (length == FILE_LINE_END) return -1;  // the file ends inside it
        s->line[0] = first;
        s->line[1] = 0;
        return 1;
    }
    if (length <= 0) return -1;
    return length;
}

// Whether the line's components, from its own name upwards, begin with the
// terms from the last one backwards.
bool matches(const Search *s, int length) {
    if (s->passedOver) return false;
    int starts[MAX_TERMS];
    int components = 0;
    starts[components++] = 0;
    for (int i = 0; i < length && components < s->count; i++)
        if (s->line[i] == '/') starts[components++] = i + 1;
    if (components < s->count) return false;
    for (int t = s->count - 1, c = 0; t >= 0; t--, c++) {
        int termLength = s->lengths[t];
        if (length - starts[c] < termLength) return false;
        if (memcmp(s->line + starts[c], termText(s, t), (size_t)termLength) != 0) return false;
    }
    return true;
}

// Handles one match.  Returns 1 when it ends the search with a selection.
int takeMatch(Search *s, char drive) {
    s->found++;
    if (s->n >= 1) {
        if (s->found < s->n) return 0;
        entryPath(drive, s->line);
        // The directory the run started in is not a move: the next match
        // takes its place.
        return strcmp(targetPath, startDir) != 0;
    }
    // A match told ahead has its long form ready where the platform found
    // it; else the path is put together and its long form asked for here.
    const char *shown;
    if (dosToldLongPath(drive, s->line, targetPath) && hasLongNames(drive) == 1) {
        shown = displayFormInPlace(targetPath);
    } else {
        entryPath(drive, s->line);
        shown = displayPathInPlace(targetPath);
    }
    if (s->list) {
        s->list->see(s->list->context, s->found - s->n, shown);
        return 0;
    }
    outDecimal((long)s->found - s->n, 2);
    outText(" = ");
    outText(shown);
    outChar('\n');
    return 0;
}

// Reads from offset from (the first entry of the letter, or of the
// section) to the first line that can match: one that begins with the
// initial and has as many components as there are terms.  Returns its
// length, or -1 where there is none.
int firstCandidate(Search *s, uint32_t from) {
    if (fileSeek(s->file, (int32_t)from) != 0) return -1;
    int length = nextLine(s);
    if (!isLetter(s->initial))
        while (length > 0 && !isLetter((unsigned char)s->line[0]) &&
               (unsigned char)s->line[0] < s->initial)
            length = nextLine(s);
    while (length > 0 && (unsigned char)s->line[0] == s->initial && entryDepth(s->line) < s->count)
        length = nextLine(s);
    return length;
}

struct Wide;
bool matchesWide(const Search *s, const Wide *w, int length, char drive);

// Reads the run of candidates from offset from (the first line of the
// initial's run, or of the section) and handles each match, matched by
// short names in consecutive directories when w is 0.  Returns 1 when a
// match was selected.
int searchRun(Search *s, const Wide *w, uint32_t from, char drive) {
    // A listing tells the platform every match it will show first, where
    // the platform can work on their long forms meanwhile, and then takes
    // the answers in the same order.  That reads the lines twice, so it
    // stops where matches are few among the lines read.
    if (s->n == 0 && platformWorksAhead()) {
        long lines = 0, told = 0;
        for (int length = firstCandidate(s, from); length > 0 && (unsigned char)s->line[0] == s->initial;
             length = nextLine(s)) {
            if (w ? matchesWide(s, w, length, drive) : matches(s, length)) {
                dosHintLongEntry(drive, s->line);
                told++;
            } else if (++lines >= 256 && told * 8 < lines) {
                break;
            }
        }
    }
    for (int length = firstCandidate(s, from); length > 0 && (unsigned char)s->line[0] == s->initial;
         length = nextLine(s))
        if ((w ? matchesWide(s, w, length, drive) : matches(s, length)) && takeMatch(s, drive)) return 1;
    return 0;
}

// Searches the section that starts at start and ends before next (0: the
// file's last section).  Returns 1 when a match was selected.
int searchSection(Search *s, uint32_t start, uint32_t next, char drive) {
    uint32_t entries = start + SECTION_ENTRIES;
    uint32_t from = entries;
    if (isLetter(s->initial)) {
        if (fileSeek(s->file, (int32_t)(start + SECTION_INDEX + 4 * (s->initial - 'A'))) != 0)
            return 0;
        uint32_t slot;
        if (readOffset(s->file, &slot) != 0 || slot < entries || (next && slot >= next)) return 0;
        from = slot;
    }
    return searchRun(s, 0, from, drive);
}

// What a wider search than the one by short names in consecutive
// directories adds.  It is kept out of Search, which the search by short
// names alone uses as it always did.
struct Wide {
    bool deep;       // the terms match with any directories between them
    bool longNames;  // the terms match long names as well
    bool longForm[MAX_TERMS];  // the term has a long form
    unsigned char longInitial;  // the alias initial of the last term's long form, or 0
    unsigned char runs[3];      // the first characters of the candidates' runs, in file order
    int runCount;
};

// The runs of candidates: the short rule's, and with long names the alias
// initial's and the run of '_', each once, in the order of the file (the
// non-letters by their byte values, then the letters).
void chooseRuns(Wide *w, unsigned char initial) {
    w->runCount = 0;
    unsigned char wanted[3] = {initial, 0, 0};
    int count = 1;
    if (w->longNames) {
        if (w->longInitial) wanted[count++] = w->longInitial;
        wanted[count++] = '_';
    }
    for (int i = 0; i < count; i++) {
        bool known = false;
        for (int k = 0; k < w->runCount; k++) known = known || w->runs[k] == wanted[i];
        if (known) continue;
        int at = w->runCount++;
        // Insertion by file order: a non-letter before a letter, else by byte.
        while (at > 0) {
            unsigned char before = w->runs[at - 1];
            bool later = isLetter(before) != isLetter(wanted[i]) ? isLetter(before) : before > wanted[i];
            if (!later) break;
            w->runs[at] = before;
            at--;
        }
        w->runs[at] = wanted[i];
    }
}

// The start of the component after the one that starts at at, or -1.
int nextComponent(const char *line, int at) {
    for (; line[at]; at++)
        if (line[at] == '/') return at + 1;
    return -1;
}

// Whether term t matches the component that starts at start: it begins the
// entry's text from there, or, with long names, the directory's long name.
// Without lookUp the long name is not looked up, and the answer is whether
// it could match.
bool termMatches(const Search *s, const Wide *w, int t, int start, int length, char drive, bool lookUp) {
    int termLength = s->lengths[t];
    if (length - start >= termLength && memcmp(s->line + start, termText(s, t), (size_t)termLength) == 0)
        return true;
    if (!w->longNames || !w->longForm[t]) return false;
    return lookUp ? longTermMatches(t, drive, s->line, start) : longTermMayMatch(t, s->line, start);
}

// The last term against the directory itself, each term before it against
// the next component up, or in depth against the nearest one further up
// that it matches.
bool matchesIn(const Search *s, const Wide *w, int length, char drive, bool lookUp) {
    int at = 0;
    for (int t = s->count - 1; t >= 0; t--) {
        for (;;) {
            if (at < 0) return false;
            bool hit = termMatches(s, w, t, at, length, drive, lookUp);
            at = nextComponent(s->line, at);
            if (hit) break;
            if (!w->deep || t == s->count - 1) return false;
        }
    }
    return true;
}

// matches() for a wider search.  Long names are looked up only for a line
// whose every term could match, as far as the short names tell.
bool matchesWide(const Search *s, const Wide *w, int length, char drive) {
    if (s->passedOver) return false;
    if (w->longNames && !matchesIn(s, w, length, drive, false)) return false;
    return matchesIn(s, w, length, drive, true);
}

// searchSection() for a wider search: each run of candidates in turn.
int searchSectionWide(Search *s, const Wide *w, uint32_t start, uint32_t next, char drive) {
    unsigned char initial = s->initial;
    int selected = 0;
    for (int r = 0; r < w->runCount && !selected; r++) {
        s->initial = w->runs[r];
        uint32_t from = start + SECTION_ENTRIES;
        if (isLetter(s->initial)) {
            if (fileSeek(s->file, (int32_t)(start + SECTION_INDEX + 4 * (s->initial - 'A'))) != 0) continue;
            uint32_t slot;
            if (readOffset(s->file, &slot) != 0 || slot < from || (next && slot >= next)) continue;
            from = slot;
        }
        selected = searchRun(s, w, from, drive);
    }
    s->initial = initial;
    return selected;
}

// Walks the chain of sections and searches each one the search takes
// (every one, or the wanted drive's), by short names in consecutive
// directories when w is 0.  Returns 1 when a match was selected; *sawWanted
// tells whether the wanted drive has a section.
__attribute__((always_inline)) inline int walkSections(Search *s, const Wide *w, bool searchable,
                                                      char wanted, bool *sawWanted) {
    uint32_t position = 0;
    for (;;) {
        char drive;
        uint32_t next;
        if (fileSeek(s->file, (int32_t)position) != 0 || fileRead(s->file, &drive, 1) != 1 ||
            readOffset(s->file, &next) != 0)
            break;
        // A drive byte that is no drive letter is no section: the chain ends.
        if (drive < 'A' || drive > 'Z') break;
        if (next != 0 && next < position + SECTION_EMPTY_SIZE) next = 0;  // damaged: last
        if (!wanted || drive == wanted) {
            *sawWanted = wanted != 0;
            if (searchable && (w ? searchSectionWide(s, w, position, next, drive)
                                 : searchSection(s, position, next, drive)))
                return 1;
            if (wanted) break;
        }
        if (next == 0) break;
        position = next;
    }
    return 0;
}

// After a search that found nothing: whether one in depth, with long names
// where the terms have them, would select a match, which the platform is
// then told.  The search's own outcome, targetPath included, stays.
void tellDeepMatches(const Search *s, Wide w, char wanted) {
    Search probe = *s;
    probe.n = 1;
    probe.found = 0;
    w.deep = true;
    w.longNames = false;
    for (int t = 0; t < s->count; t++) w.longNames = w.longNames || w.longForm[t];
    chooseRuns(&w, s->initial);
    char kept[TARGET_PATH_SIZE];
    memcpy(kept, targetPath, sizeof kept);
    bool saw = false;
    if (walkSections(&probe, &w, true, wanted, &saw)) deepMatchesExist();
    memcpy(targetPath, kept, sizeof kept);
}

// The searches that the platform adds to the one by short names in
// consecutive directories, which has found nothing: in depth by short
// names, then with long names where no match came yet, so that a term that
// matches short names finds what it always found; and, when nothing came,
// the test whether a search in depth would have found something.  Returns
// 1 when a match was selected.
int searchWider(Search *s, char wanted) {
    Wide wide;
    wide.deep = matchDeep();
    wide.longNames = false;
    wide.longInitial = 0;
    bool anyLong = false;
    for (int i = 0; i < s->count; i++) {
        unsigned char begin = longTermBegin(i, termText(s, i));
        wide.longForm[i] = begin != 0;
        anyLong = anyLong || begin != 0;
        if (i == s->count - 1) wide.longInitial = begin;
    }
    bool saw = false;
    if (wide.deep) {
        chooseRuns(&wide, s->initial);
        if (walkSections(s, &wide, true, wanted, &saw)) return 1;
    }
    if (anyLong && s->found == 0) {
        wide.longNames = true;
        chooseRuns(&wide, s->initial);
        if (walkSections(s, &wide, true, wanted, &saw)) return 1;
    }
    if (s->found == 0 && !wide.deep && deepMatchHintWanted()) tellDeepMatches(s, wide, wanted);
    return 0;
}

}  // namespace

int searchStructure(int count, char **terms, int n, const NumberedList *list) {
    DosFile *file = openForRead();
    // The search keeps what it can find in a damaged file, and says once
    // that the rest may be missing.
    if (!chainReads(file))
        tellDamaged("The file \"", "\" is damaged; rebuild it with qd @.\n");

    Search s;
    s.file = file;
    s.count = count;
    s.terms = terms;
    s.n = n;
    s.list = list;
    s.found = 0;
    s.passedOver = false;
    s.first = count > 0 ? terms[0] : "";
    for (int i = 0; i < count; i++)
        for (char *c = terms[i]; *c; c++) *c = upperCase(*c);

    char wanted = 0;
    if (count > 0 && s.first[0] && s.first[1] == ':') {
        wanted = s.first[0];
        s.first += 2;
    }
    // No term, an empty last term, or more terms than an entry can have
    // components: nothing can match, but a wanted drive is still looked for.
    bool searchable = count > 0 && count <= MAX_TERMS;
    if (searchable) {
        for (int i = 0; i < count; i++) s.lengths[i] = (int)strlen(termText(&s, i));
        s.initial = (unsigned char)termText(&s, count - 1)[0];
        if (s.initial == 0) searchable = false;
    }

    int result = n >= 1 ? SEARCH_NO_MATCH : SEARCH_FOUND;
    bool sawWanted = false;
    // In depth, the search by short names is one of the wider ones.
    bool consecutive = searchable && !matchDeep();
    uint32_t position = 0;
    for (;;) {
        char drive;
        uint32_t next;
        if (fileSeek(file, (int32_t)position) != 0 || fileRead(file, &drive, 1) != 1 ||
            readOffset(file, &next) != 0)
            break;
        // A drive byte that is no drive letter is no section: the chain ends.
        if (drive < 'A' || drive > 'Z') break;
        if (next != 0 && next < position + SECTION_EMPTY_SIZE) next = 0;  // damaged: last
        if (!wanted || drive == wanted) {
            sawWanted = wanted != 0;
            if (consecutive && searchSection(&s, position, next, drive)) {
                result = SEARCH_FOUND;
                break;
            }
            if (wanted) break;
        }
        if (next == 0) break;
        position = next;
    }
    if (widerSearches() && searchable && !(wanted && !sawWanted) && searchWider(&s, wanted))
        result = SEARCH_FOUND;
    fileClose(file);
    if (wanted && !sawWanted) return (unsigned char)wanted;
    return result;
}
