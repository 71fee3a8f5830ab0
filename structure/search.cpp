// The search by partial names: one drive section at a time, one letter run
// at a time, one line at a time.
//
// The reader trusts the file only as far as it can check cheaply.  Damage
// ends the part of the walk it is met in and the search keeps what it found:
// a next-section offset that does not lead forward by at least a section's
// size makes its section the last (so a circle cannot hang it), a drive
// byte that is no letter A to Z ends the chain, a letter-index slot
// outside its own section's entries counts as 0, and a line longer than an
// entry can be, or a file that ends where a line should be, ends the section.
#include "structure/search.h"

#include <string.h>

#include "paths/drive.h"
#include "platform/services.h"
#include "structure/format.h"
#include "structure/replace.h"

namespace {

// An entry of 65 characters has at most 33 components, so more terms than
// that can match nothing.
enum { MAX_TERMS = (ENTRY_MAX + 1) / 2 };

struct Search {
    DosFile *file;
    int count;
    char **terms;
    const char *first;  // the first term without its drive prefix
    int lengths[MAX_TERMS];
    unsigned char initial;
    int n;
    int found;  // matches counted so far
    char line[LINE_SIZE];
};

const char *termText(const Search *s, int i) { return i == 0 ? s->first : s->terms[i]; }

// Reads the next line of the section.  Returns its length, or -1 where the
// section ends: its end line, the end of the file, or a line too long.
int nextLine(Search *s) {
    int length = fileReadLine(s->file, s->line, LINE_SIZE);
    if (length <= 0) return -1;
    return length;
}

// Whether the line's components, from its own name upwards, begin with the
// terms from the last one backwards.
bool matches(const Search *s, int length) {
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
    entryPath(drive, s->line);
    outDecimal((long)s->found - s->n, 2);
    outText(" = ");
    outText(displayPathInPlace(targetPath));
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
    // A listing tells the platform every path it will show first, where the
    // platform can work on their long forms meanwhile.  That reads the lines
    // twice, so it stops where matches are few among the lines read.
    if (s->n == 0 && platformWorksAhead()) {
        long lines = 0, told = 0;
        for (int length = firstCandidate(s, from); length > 0 && (unsigned char)s->line[0] == s->initial;
             length = nextLine(s)) {
            if (matches(s, length)) {
                entryPath(drive, s->line);
                dosHintLongPath(targetPath);
                told++;
            } else if (++lines >= 256 && told * 8 < lines) {
                break;
            }
        }
    }
    for (int length = firstCandidate(s, from); length > 0 && (unsigned char)s->line[0] == s->initial;
         length = nextLine(s))
        if (matches(s, length) && takeMatch(s, drive)) return 1;
    return 0;
}

}  // namespace

int searchStructure(int count, char **terms, int n) {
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
    s.found = 0;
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
    uint32_t position = 0;
    bool sawWanted = false;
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
            if (searchable && searchSection(&s, position, next, drive)) {
                result = SEARCH_FOUND;
                break;
            }
            if (wanted) break;
        }
        if (next == 0) break;
        position = next;
    }
    fileClose(file);
    if (wanted && !sawWanted) return (unsigned char)wanted;
    return result;
}
