// Short names and directory listings of the hosted backend.
//
// Every host name has an 8.3 short name: its own, upper-cased, when that is
// a valid short name, else an alias made as Windows 95 makes one (DOCUME~1
// for Documents), so that its first letters stay searchable.  An alias
// depends on the directory's other names; a rescan brings the structure
// file up to date when they change.  A listing of a directory is made
// once and shared by all services until the directory changes.
#include <dirent.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <unordered_map>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/walk/readahead.h"
#include "platform/services.h"

HostCounters hostCounters;

// Whether a test has the reads of the listing of dir fail.
static bool failingForTests(const std::string &dir) {
    if (hostTest.failListingReads) return true;
    const std::string &below = hostTest.failListingsBelow;
    return !below.empty() && dir.compare(0, below.size(), below) == 0 &&
           (dir.size() == below.size() || dir[below.size()] == '/');
}

namespace host {

// The characters of short names, as a table: every name of every listing
// is looked at with it.
struct ShortChars {
    bool is[256] = {};
    ShortChars() {
        for (int c = 'A'; c <= 'Z'; c++) is[c] = true;
        for (int c = '0'; c <= '9'; c++) is[c] = true;
        for (const char *p = "!#$%&'()-@^_`{}~"; *p; p++) is[(unsigned char)*p] = true;
    }
};
static const ShortChars shortChars;

static bool shortChar(unsigned char c) { return shortChars.is[c]; }

static std::string upper(const std::string &s) {
    std::string r = s;
    for (char &c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

bool validShortName(const char *name, size_t length) {
    size_t dot = length;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c == '.' && dot == length) {
            dot = i;
        } else if (!shortChar(c)) {
            return false;  // a second dot too
        }
    }
    size_t ext = dot == length ? 0 : length - dot - 1;
    return dot > 0 && dot <= 8 && ext <= 3 && (dot == length || ext > 0);
}

bool validShortName(const std::string &name) { return validShortName(name.data(), name.size()); }

bool validLongName(const std::string &name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c < 0x20 || strchr("\\/:*?\"<>|", c)) return false;
    return true;
}

bool normaliseShort(const std::string &component, std::string &out, bool wild) {
    std::string u = upper(component);
    size_t dot = u.find('.');
    if (dot != std::string::npos && u.find('.', dot + 1) != std::string::npos) return false;
    std::string base = u.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : u.substr(dot + 1);
    if (base.empty()) return false;
    for (unsigned char c : base + ext)
        if (!shortChar(c) && !(wild && (c == '*' || c == '?'))) return false;
    if (base.size() > 8) base.resize(8);
    if (ext.size() > 3) ext.resize(3);
    out = ext.empty() ? base : base + "." + ext;
    return true;
}

bool newEntryName(const std::string &typed, bool longNames, std::string &name) {
    if (!longNames) return normaliseShort(typed, name, false);
    if (!validLongName(typed)) return false;
    name = typed;
    return true;
}

// FNV-1a: the one hash of the names and their tables.  Its value for a
// host name is part of that name's alias, and so of the structure file.
static uint32_t fnv1a(const void *bytes, size_t count) {
    const uint32_t prime = 16777619u;
    uint32_t h = 2166136261u;
    const unsigned char *p = (const unsigned char *)bytes;
    // Four bytes a turn: the short names hashed at every entry are 8 to 12.
    for (; count >= 4; count -= 4, p += 4) {
        h = (h ^ p[0]) * prime;
        h = (h ^ p[1]) * prime;
        h = (h ^ p[2]) * prime;
        h = (h ^ p[3]) * prime;
    }
    for (; count--; p++) h = (h ^ *p) * prime;
    return h;
}

// The host name's hash, folded to 16 bits.
static unsigned nameHash(std::string_view name) {
    uint32_t h = fnv1a(name.data(), name.size());
    return (h >> 16) ^ (h & 0xFFFF);
}

// What an alias is made from: the host name upper-cased, without blanks and
// leading dots, every character a short name may not hold as '_'.  A UTF-8
// sequence is one character and so one '_' ("Фото" gives "____"), as a
// Windows 95 disk shows it; a byte that starts no valid sequence is one too.
// Only what an alias takes of it is kept: the first six characters before
// the last dot, dots removed, and up to three after it.
struct AliasBasis {
    char part[7];
    char ext[4];
    uint8_t partLength, extLength;
};

static void aliasBasis(std::string_view name, AliasBasis &b) {
    // The basis is read only as far as the alias takes it: up to six
    // characters before the name's last dot, and up to three after it.  A
    // dot among the leading ones (".config") is no dot of the basis.
    const char *text = name.data();
    size_t size = name.size();
    const char *last = (const char *)memrchr(text, '.', size);
    if (last) {
        bool leadingOnly = true;
        for (const char *p = text; p < last && leadingOnly; p++) leadingOnly = *p == ' ' || *p == '.';
        if (leadingOnly) last = nullptr;
    }
    size_t partEnd = last ? size_t(last - text) : size;
    // One character of the basis at i of the name, into *out; the index of
    // the next one.  0 in *out when the byte adds nothing (a blank, a dot).
    auto next = [&](size_t i, char *out) {
        unsigned char c = (unsigned char)text[i];
        *out = 0;
        if (c == ' ' || c == '.') return i + 1;
        if (c >= 0x80) {
            size_t more = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            size_t j = i + 1;
            while (j < size && j <= i + more && ((unsigned char)text[j] & 0xC0) == 0x80) j++;
            *out = '_';
            return j == i + more + 1 ? j : i + 1;
        }
        if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        *out = shortChar(c) ? char(c) : '_';
        return i + 1;
    };
    b.partLength = 0;
    for (size_t i = 0; i < partEnd && b.partLength < 6;) {
        char c;
        i = next(i, &c);
        if (c) b.part[b.partLength++] = c;
    }
    b.extLength = 0;
    if (last) {
        for (size_t i = partEnd + 1; i < size && b.extLength < 3;) {
            char c;
            i = next(i, &c);
            if (c) b.ext[b.extLength++] = c;
        }
    }
}

// The name part of an alias with count n: the first six characters of the
// basis and "~n" (fewer characters once "~n" is longer than two, so the
// alias stays an 8.3 name), or, hashed, the first two, four hex digits of
// the host name's hash (hash, nameHash's) and "~n".  From ~1000 on the
// count of the hashed form would not fit beside four hex digits; the hash
// gives up digits to it.  Written to out (room for 32) with its NUL; the
// pieces are copied whole, each in one move, and what follows overwrites
// the bytes past their lengths.
static void aliasOf(const AliasBasis &b, bool hashed, unsigned hash, int n, char *out) {
    char count[16], digits[12];
    int d = 0;
    for (unsigned v = unsigned(n); v || !d; v /= 10) digits[d++] = char('0' + v % 10);
    size_t countLen = 0;
    count[countLen++] = '~';
    while (d > 0) count[countLen++] = digits[--d];
    size_t at = 0;
    if (hashed) {
        char hex[4];
        for (int i = 0; i < 4; i++) hex[i] = "0123456789ABCDEF"[(hash >> (12 - 4 * i)) & 0xF];
        size_t shown = countLen >= 8 ? 0 : std::min<size_t>(4, 8 - countLen);
        size_t tail = shown + countLen;
        size_t room = 8 - std::min<size_t>(8, tail);
        size_t take = std::min<size_t>({2, room, b.partLength});
        memcpy(out, b.part, sizeof b.part);
        at = take;
        memcpy(out + at, hex, sizeof hex);
        at += shown;
    } else {
        size_t room = 8 - std::min<size_t>(8, countLen);
        size_t take = std::min<size_t>({6, room, b.partLength});
        memcpy(out, b.part, sizeof b.part);
        at = take;
    }
    memcpy(out + at, count, sizeof count);
    at += countLen;
    if (b.extLength) {
        out[at++] = '.';
        memcpy(out + at, b.ext, sizeof b.ext);
        at += b.extLength;
    }
    out[at] = 0;
}

// ---- lookups --------------------------------------------------------------

static uint32_t shortHash(const char *s) { return fnv1a(s, strlen(s)); }

enum { SLOT_EMPTY = -1, SLOT_DELETED = -2 };

// The slot that holds the entry with this short name, or -1.
static int shortSlot(const Listing &l, const char *name) {
    size_t size = l.shortSlots.size();
    size_t i = probeSlots(size, shortHash(name), [&](size_t at) {
        int32_t k = l.shortSlots[at];
        return k == SLOT_EMPTY || (k >= 0 && !strcmp(l.entries[k].shortName, name));
    });
    return i == size || l.shortSlots[i] == SLOT_EMPTY ? -1 : int(i);
}

// In a table being filled, which has no deleted slots: the empty slot where
// this short name goes, or -1 when an entry has it already.  The table has
// twice the room of the entries, so an empty slot is always found.
static int openSlot(const Listing &l, const char *name) {
    size_t i = probeSlots(l.shortSlots.size(), shortHash(name), [&](size_t at) {
        int32_t k = l.shortSlots[at];
        return k == SLOT_EMPTY || (k >= 0 && !strcmp(l.entries[k].shortName, name));
    });
    return l.shortSlots[i] == SLOT_EMPTY ? int(i) : -1;
}

static int compareFolded(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The name upper-cased into out when that is a valid short name.
static bool ownShortName(std::string_view name, char out[13]) {
    size_t length = name.size();
    if (length == 0 || length > 12) return false;
    size_t dot = length;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        if (c == '.' && dot == length) {
            dot = i;
        } else if (!shortChar(c)) {
            return false;  // a second dot too
        }
        out[i] = char(c);
    }
    out[length] = 0;
    size_t ext = dot == length ? 0 : length - dot - 1;
    return dot > 0 && dot <= 8 && ext <= 3 && (dot == length || ext > 0);
}

// How many names so far share six characters and an extension: an open
// table of 2^k places for the keys of the names that take aliases.  The
// table grows with the keys met, which are mostly far fewer than the names
// (a directory of 20,000 "Node ..." names has a few dozen).  It starts with
// room for the keys of up to 256 names, which most directories never pass,
// so that they do not make it over and over.
namespace {
class AliasCounts {
public:
    explicit AliasCounts(size_t names) {
        while (first < 2 * std::min<size_t>(names, 256)) first *= 2;
        grow();
    }

    // The count of the names met with this key, this one included.
    int next(const char *key, uint8_t keyLength) {
        size_t at = placeOf(key, keyLength);
        if (sharing[at].length == 0xFF) {
            if (2 * ++used > places) {
                grow();
                at = placeOf(key, keyLength);
            }
            memcpy(sharing[at].key, key, keyLength);
            sharing[at].length = keyLength;
            sharing[at].count = 0;
        }
        return ++sharing[at].count;
    }

private:
    struct Sharing {
        char key[11];  // part, '.', extension (at most 6 + 1 + 3)
        uint8_t length;
        int count;
    };
    std::vector<Sharing> sharing;
    size_t first = 16, used = 0, places = 0;

    size_t placeOf(const char *key, uint8_t keyLength) {
        return probeSlots(places, fnv1a(key, keyLength), [&](size_t i) {
            return sharing[i].length == 0xFF ||
                   (sharing[i].length == keyLength && memcmp(sharing[i].key, key, keyLength) == 0);
        });
    }
    void grow() {
        std::vector<Sharing> old;
        old.swap(sharing);
        places = places ? 2 * places : first;
        sharing.resize(places);
        for (Sharing &s : sharing) s.length = 0xFF;  // empty
        for (const Sharing &s : old)
            if (s.length != 0xFF) sharing[placeOf(s.key, s.length)] = s;
    }
};
}  // namespace

// Gives every entry its short name: own names first, in byte order, the
// first of a clash keeping it; then aliases, in byte order too.  The names
// that share an alias's first six characters and extension count ~1 to ~4;
// the fifth and later take the hashed form, so a directory of many similar
// names does not count on without end.  An alias already taken (by an own
// name such as DOCUME~1, or by an earlier alias) takes the next count.
static void assignShortNames(Listing &l) {
    if (l.entries.empty()) return;  // the lookups need no table
    size_t slots = 8;
    while (slots < 2 * l.entries.size()) slots *= 2;
    l.shortSlots.assign(slots, SLOT_EMPTY);
    std::vector<uint32_t> pending;
    for (size_t i = 0; i < l.entries.size(); i++) {
        char own[13];
        int slot;
        if (ownShortName(l.entries[i].name(), own) && (slot = openSlot(l, own)) >= 0) {
            strcpy(l.entries[i].shortName, own);
            l.shortSlots[size_t(slot)] = int32_t(i);
        } else {
            pending.push_back(uint32_t(i));
        }
    }
    if (pending.empty()) return;
    AliasCounts counts(pending.size());
    for (uint32_t i : pending) {
        std::string_view name = l.entries[i].name();
        AliasBasis b{};
        aliasBasis(name, b);
        char key[12];
        uint8_t keyLength = b.partLength;
        memcpy(key, b.part, sizeof b.part);
        key[keyLength++] = '.';
        memcpy(key + keyLength, b.ext, sizeof b.ext);
        keyLength = uint8_t(keyLength + b.extLength);
        int place = counts.next(key, keyLength);
        bool hashed = place > 4;
        unsigned hash = hashed ? nameHash(name) : 0;
        char alias[32];
        int slot;
        for (int n = hashed ? 1 : place;; n++) {
            aliasOf(b, hashed, hash, n, alias);
            if ((slot = openSlot(l, alias)) >= 0) break;
        }
        // An alias past 8.3 (a count of eight digits) is cut to the room,
        // and goes where its cut form does.
        size_t length = strnlen(alias, sizeof l.entries[i].shortName - 1);
        memcpy(l.entries[i].shortName, alias, length);
        l.entries[i].shortName[length] = 0;
        if (alias[length]) {
            slot = int(probeSlots(l.shortSlots.size(), shortHash(l.entries[i].shortName),
                                  [&](size_t at) { return l.shortSlots[at] < 0; }));
        }
        l.shortSlots[size_t(slot)] = int32_t(i);
    }
}

int findName(Listing *l, const std::string &name) {
    auto it = std::lower_bound(l->entries.begin(), l->entries.end(), name,
                               [](const Entry &e, const std::string &n) { return e.name() < n; });
    if (it == l->entries.end() || it->name() != name || it->gone) return -1;
    return int(it - l->entries.begin());
}

// The first entry in byte order whose name equals this one but for the
// case of its letters, or -1.
static int findFolded(Listing *l, const std::string &name) {
    // A small directory is searched in place: the index would cost more to
    // make than the few lookups that most directories see.
    if (!l->foldedMade && l->entries.size() <= 256) {
        for (size_t i = 0; i < l->entries.size(); i++) {
            const Entry &e = l->entries[i];
            if (!e.gone && e.name().size() == name.size() && compareFolded(e.name(), name) == 0)
                return int(i);
        }
        return -1;
    }
    if (!l->foldedMade) {
        l->folded.resize(l->entries.size());
        for (size_t i = 0; i < l->entries.size(); i++) l->folded[i] = int32_t(i);
        std::stable_sort(l->folded.begin(), l->folded.end(), [l](int32_t a, int32_t b) {
            return compareFolded(l->entries[a].name(), l->entries[b].name()) < 0;
        });
        l->foldedMade = true;
    }
    auto it = std::lower_bound(l->folded.begin(), l->folded.end(), name,
                               [l](int32_t k, const std::string &n) {
                                   return compareFolded(l->entries[k].name(), n) < 0;
                               });
    for (; it != l->folded.end() && compareFolded(l->entries[*it].name(), name) == 0; ++it)
        if (!l->entries[*it].gone) return *it;
    return -1;
}

// ---- the listing cache ----------------------------------------------------

// Listings stay cached up to this many bytes; beyond it the least recently
// used ones that no enumeration needs are dropped.  A listing that an
// enumeration has run through to its end (a walk leaves the directory then)
// goes to an order of its own, kept to a much smaller budget: a scan of a
// whole disk would otherwise fill the cache with directories it never
// looks at again, while lookups (the long forms of a listing of matches)
// keep what they use.
static const size_t CACHE_BUDGET = 16u << 20;
static const size_t WALKED_BUDGET = 256u << 10;

static std::unordered_map<std::string, Listing *> byPath;
// Every listing is owned by its place here, id - 1 (empty once freed); the
// cache, the enumerations and the walk refer to it.
static std::vector<std::unique_ptr<Listing>> byId;
// The ids of freed listings, given again: a walk of a million directories
// would otherwise keep a slot for each.  An id is freed only once no
// enumeration holds it (a pinned listing is never freed).
static std::vector<uint32_t> freeIds;
static std::list<Listing *> useOrder;     // cached listings, most recently used first
static std::list<Listing *> walkedOrder;  // cached listings walked through, latest first
static size_t cachedBytes, walkedBytes;

// Descriptor -> the listing that reads through it while dirs.cpp holds it.
static std::vector<Listing *> borrowers;
// Our own changes to the disk (a directory or file made, removed or
// renamed), counted from 1.  A descriptor is read from its start only when
// it stands there and has seen every change: some file systems (btrfs) do
// not list an entry made after the descriptor was opened until it is
// rewound.  Descriptor -> the count of changes it has seen at its start,
// 0 when its position moved or it is not known.
static uint64_t changesMade = 1;
static std::vector<uint64_t> seenAtStart;

static void changeMade() { changesMade++; }

// Room for descriptor fd in the tables above.
static void roomFor(int fd) {
    if (size_t(fd) >= borrowers.size()) {
        borrowers.resize(size_t(fd) + 1, nullptr);
        seenAtStart.resize(size_t(fd) + 1, 0);
    }
}

void heldOpened(int fd) {
    if (fd < 0) return;
    roomFor(fd);
    seenAtStart[size_t(fd)] = changesMade;
}

static void giveBack(Listing *l) {
    if (size_t(l->borrowed) < borrowers.size() && borrowers[size_t(l->borrowed)] == l)
        borrowers[size_t(l->borrowed)] = nullptr;
    l->borrowed = -1;
}

void heldClosing(int fd) {
    if (fd < 0 || size_t(fd) >= borrowers.size()) return;
    if (borrowers[size_t(fd)]) giveBack(borrowers[size_t(fd)]);
    seenAtStart[size_t(fd)] = 0;
}

bool keepHeld(Listing *l) {
    if (l->borrowed < 0) return false;
    borrowers[size_t(l->borrowed)] = nullptr;
    seenAtStart[size_t(l->borrowed)] = 0;
    l->own.reset(l->borrowed);
    l->borrowed = -1;
    return true;
}

// l reads through at, a descriptor that holds a directory: rewound first
// unless it stands at its start and has seen every change (reading: l is
// read through it now; else a read-ahead worker has read it already).
// True when it stood so, as it was opened.
static bool borrow(Listing *l, int at, bool reading) {
    roomFor(at);
    if (borrowers[size_t(at)]) giveBack(borrowers[size_t(at)]);
    bool asOpened = seenAtStart[size_t(at)] == changesMade;
    if (reading && !asOpened) lseek(at, 0, SEEK_SET);
    seenAtStart[size_t(at)] = 0;
    borrowers[size_t(at)] = l;
    l->borrowed = at;
    return asOpened;
}

static void closeListing(Listing *l) {
    if (l->borrowed >= 0) giveBack(l);
    l->own.reset();
}

// The one way a listing goes, once no enumeration pins it and the cache
// holds it no more (or never did): freed here, or by the scan's read-ahead.
static void release(Listing *l) {
    if (l->pins > 0) return;
    std::unique_ptr<Listing> gone = std::move(byId[l->id - 1]);
    freeIds.push_back(l->id);
    cachedBytes -= l->bytes;
    closeListing(l);
    readAheadDispose(std::move(gone));
}

static std::list<Listing *> &orderOf(Listing *l) { return l->walked ? walkedOrder : useOrder; }

static void uncache(Listing *l) {
    byPath.erase(l->path);
    orderOf(l).erase(l->usePlace);
    if (l->walked) walkedBytes -= l->bytes;
    l->walked = false;
    l->cached = false;
}

static void touch(Listing *l) {
    if (!l->cached) return;
    if (l->walked) {
        useOrder.splice(useOrder.begin(), walkedOrder, l->usePlace);
        walkedBytes -= l->bytes;
        l->walked = false;
    } else {
        useOrder.splice(useOrder.begin(), useOrder, l->usePlace);
    }
}

// Drops listings that no enumeration needs, the oldest first, from the walked
// ones until they fit their budget, then from both until the cache fits its
// own; keep is never dropped.
static void trimOrder(std::list<Listing *> &order, const size_t &bytes, size_t budget,
                      Listing *keep) {
    for (auto it = order.end(); bytes > budget && it != order.begin();) {
        --it;
        Listing *l = *it;
        if (l == keep || l->pins > 0) continue;
        ++it;
        uncache(l);
        release(l);
    }
}

static void trimCache(Listing *keep) {
    trimOrder(walkedOrder, walkedBytes, WALKED_BUDGET, keep);
    trimOrder(walkedOrder, cachedBytes, CACHE_BUDGET, keep);
    trimOrder(useOrder, cachedBytes, CACHE_BUDGET, keep);
}

void walkedThrough(Listing *l) {
    if (!l->cached || l->walked) return;
    walkedOrder.splice(walkedOrder.begin(), useOrder, l->usePlace);
    l->walked = true;
    walkedBytes += l->bytes;
    trimCache(nullptr);
}

static void fillStat(Entry &e, const struct stat &st) {
    e.statted = true;
    e.mode = st.st_mode;
    e.directory = S_ISDIR(st.st_mode);
    e.attribute = uint8_t((e.directory ? ATTR_DIRECTORY : ATTR_ARCHIVE) |
                          (e.nameText[0] == '.' ? ATTR_HIDDEN : 0));
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) e.attribute |= ATTR_READ_ONLY;
    e.size = e.directory ? 0 : uint32_t(st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : st.st_size);
    struct tm tm;
    localtime_r(&st.st_mtime, &tm);
    int year = tm.tm_year + 1900 - 1980;
    year = year < 0 ? 0 : year > 127 ? 127 : year;
    e.time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    e.date = uint16_t((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

bool entryStat(Listing *l, int index) {
    Entry &e = l->entries[index];
    if (e.statted) return true;
    struct stat st;
    int done = l->fd() >= 0 ? fstatat(l->fd(), e.nameText, &st, AT_SYMLINK_NOFOLLOW)
                          : lstat((l->path + "/" + std::string(e.name())).c_str(), &st);
    if (done != 0) return false;
    fillStat(e, st);
    return true;
}

// Opens a directory, relative to its parent's open descriptor when the
// parent's listing has one (a walk enters the directories of a listing
// that it is enumerating), which spares the lookup of the whole path.
static int openDirectory(const std::string &dir) {
    size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        auto it = byPath.find(dir.substr(0, slash));
        if (it != byPath.end() && it->second->fd() >= 0)
            return openat(it->second->fd(), dir.c_str() + slash + 1,
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}


SharedNames::SharedNames(size_t bytes) {
    if (bytes == 0) return;  // an empty directory's names take no block
    block = static_cast<Block *>(::operator new(sizeof(Block) + bytes));
    block->refs.store(1, std::memory_order_relaxed);
    block->size = bytes;
}

void SharedNames::drop() {
    // The last holder frees the block; acquire makes the others' reads of
    // the names happen before it.
    if (block && block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(block);
    block = nullptr;
}

namespace {

// A directory's entries as getdents64 gives them, before they are sorted
// into a listing: the names in one buffer, and a record for each.
struct RawEntry {
    uint64_t head;        // the name's first eight bytes, big-endian, zero-padded
    uint32_t at, length;  // of the name in names
    ino_t ino;
    unsigned char type;
    int32_t stat;  // index in stats for a kind the listing did not tell
};
struct RawListing {
    std::vector<char> names;
    std::vector<RawEntry> raws;
    std::vector<struct stat> stats;
};

}  // namespace

static std::atomic<long> directoryReads;  // folded into hostCounters by the walk's thread

// Reads the directory open as fd (the listing l of dir) into raw: names and
// kinds come from the listing, and only an entry whose kind the file system
// does not report is looked at with a stat.  A failed read or stat is noted
// in l.  False when bound stops the read.  nameBytes (-1: not known): what
// the names of the entries that fd held when it was opened take together.
// btrfs lists a directory in the order its entries were made, so once the
// names read take that much, every entry that stood then and stands still
// has been read (what is left was made since, which a listing may or may
// not show): the read that would find the end is spared.
static bool readRaw(Listing *l, const std::string &dir, int fd, RawListing &raw,
                    ListingBound *bound, int64_t nameBytes) {
    std::vector<char> &names = raw.names;
    std::vector<RawEntry> &raws = raw.raws;
    alignas(8) char buf[16384];
    long n;
    bool failing = failingForTests(dir);
    int64_t namesRead = 0;
    auto read = [&]() -> long {
        directoryReads.fetch_add(1, std::memory_order_relaxed);
        return failing ? (errno = EIO, -1) : getdents64(fd, buf, sizeof buf);
    };
    while ((n = read()) > 0) {
        bool roomTaken = false;
        for (long at = 0; at < n;) {
            struct dirent64 *d = (struct dirent64 *)(buf + at);
            at += d->d_reclen;
            const char *name = d->d_name;
            if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
            RawEntry r{0, uint32_t(names.size()), uint32_t(strlen(name)), d->d_ino, d->d_type, -1};
            namesRead += r.length;
            if (r.length >= 8) {
                uint64_t word;
                memcpy(&word, name, 8);
                r.head = be64toh(word);
            } else {
                for (uint32_t i = 0; i < 8; i++)
                    r.head = r.head << 8 | (i < r.length ? (unsigned char)name[i] : 0);
            }
            if (d->d_type == DT_UNKNOWN) {
                struct stat st;
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    // Gone since it was listed; anything else hides what
                    // the entry is.
                    if (errno != ENOENT) {
                        l->partial = true;
                        l->error = errno;
                    }
                    continue;
                }
                r.stat = int32_t(raw.stats.size());
                raw.stats.push_back(st);
            }
            if (!roomTaken) {
                // Room for what this read holds (a record takes at least 24
                // bytes), growing as push_back would; an empty directory
                // takes none.
                roomTaken = true;
                size_t room = names.size() + size_t(n);
                if (room > names.capacity()) names.reserve(std::max(room, 2 * names.capacity()));
                room = raws.size() + size_t(n) / 24;
                if (room > raws.capacity()) raws.reserve(std::max(room, 2 * raws.capacity()));
            }
            names.insert(names.end(), name, name + r.length);
            raws.push_back(r);
        }
        if (bound && !bound->more(names.size() + raws.size() * sizeof(RawEntry))) return false;
        if (namesRead == nameBytes) break;
    }
    // What was read stands, as on a disk that fails midway; the listing says
    // so, so that it is not kept for later runs.  A directory held only to
    // be searched (O_PATH) is one that may not be read.
    if (n < 0) {
        l->partial = true;
        l->error = errno == EBADF && (fcntl(fd, F_GETFL) & O_PATH) ? EACCES : errno;
    }
    return true;
}

// Reads the directory open as fd into l, the listing of dir, its entries in
// byte order of their names, each made once, in its place.  known: what fd
// is, when the caller knows it.  False when bound stopped the read.
static bool fillListing(Listing *l, const std::string &dir, int fd, const FileId *known,
                        ListingBound *bound, int64_t nameBytes) {
    l->path = dir;
    struct stat self;
    if (known) {
        l->self = *known;
    } else if (fd >= 0 && fstat(fd, &self) == 0) {
        l->self = idOf(self);
    }
    // The raw entries go before the short names are made, whose tables
    // would otherwise be in memory beside them: for a directory of 20,000
    // names that is a megabyte less at the peak.
    {
        RawListing raw;
        if (fd >= 0 && !readRaw(l, dir, fd, raw, bound, nameBytes)) return false;
        const std::vector<char> &names = raw.names;
        std::vector<RawEntry> &raws = raw.raws;
        const std::vector<struct stat> &stats = raw.stats;
        const char *text = names.data();
        // Byte order of the names.  Names hold no NUL, so equal heads mean that
        // both names are at least eight bytes long and agree on them.
        std::sort(raws.begin(), raws.end(), [text](const RawEntry &a, const RawEntry &b) {
            if (a.head != b.head) return a.head < b.head;
            int c = memcmp(text + a.at + 8, text + b.at + 8, std::min(a.length, b.length) - 8);
            return c != 0 ? c < 0 : a.length < b.length;
        });
        // The entries point at the names as read until the records are
        // gone; then the names go into one buffer of the listing's own, in
        // the entries' order and of just the size they take, so that a wide
        // directory's records and both copies of its names are never in
        // memory at once.
        size_t textBytes = 0;
        l->entries.reserve(raws.size());
        for (const RawEntry &r : raws) {
            l->entries.emplace_back();
            Entry &en = l->entries.back();
            en.nameText = text + r.at;
            en.nameLength = uint16_t(r.length);
            textBytes += r.length + 1;
            en.shortName[0] = 0;
            en.ino = r.ino;
            if (r.stat >= 0) {
                fillStat(en, stats[size_t(r.stat)]);
            } else {
                en.directory = r.type == DT_DIR;
                en.attribute = uint8_t((en.directory ? ATTR_DIRECTORY : ATTR_ARCHIVE) |
                                       (text[r.at] == '.' ? ATTR_HIDDEN : 0));
            }
        }
        std::vector<RawEntry>().swap(raws);
        std::vector<struct stat>().swap(raw.stats);
        l->names = SharedNames(textBytes);
        char *put = l->names.data();
        for (Entry &en : l->entries) {
            memcpy(put, en.nameText, en.nameLength);
            put[en.nameLength] = 0;
            en.nameText = put;
            put += en.nameLength + 1;
        }
    }
    assignShortNames(*l);
    l->bytes = sizeof(Listing) + l->entries.capacity() * sizeof(Entry) + l->names.size() +
               l->shortSlots.size() * sizeof(int32_t);
    return true;
}

// A listing that memory ran out for is empty and ends with ENOMEM, as a
// read that failed: the scan then counts the directory as one it could not
// read and keeps the old structure file, and a removal takes the directory
// for one that is not empty.  Walk and read-ahead workers alike build
// their listings here.
Listing *buildListing(Listing *l, const std::string &dir, int fd, const FileId *known,
                      ListingBound *bound, int64_t nameBytes) {
    try {
        if (!fillListing(l, dir, fd, known, bound, nameBytes)) {
            l->partial = false;
            l->error = 0;
            return nullptr;
        }
    } catch (const std::bad_alloc &) {
        std::vector<Entry>().swap(l->entries);
        l->names = SharedNames();
        std::vector<int32_t>().swap(l->shortSlots);
        l->partial = true;
        l->error = ENOMEM;
        l->bytes = sizeof(Listing);
    }
    return l;
}

// Reads a listing.  at: the directory held open (expected: what it is), or
// -1 to open it by its path.  nameBytes: what the names of at's entries took
// when it was opened (-1: not known), of use while nothing was changed since.
static Listing *readListing(const std::string &dir, int at, const FileId *expected,
                            int64_t nameBytes = -1) {
    hostCounters.directoryListings++;
    std::unique_ptr<Listing> made;
    // The directory held is read through its own descriptor, and is what it
    // was when opened: no stat needed to know it.  One held only to be
    // searched cannot be read, and its listing is empty.  During a scan a
    // worker may have read it already, through that same descriptor.
    if (at >= 0 && (made = readAheadListing(at))) {
        if (made->path != dir) made->path = dir;
        borrow(made.get(), at, false);
    } else if (at >= 0) {
        made = std::make_unique<Listing>();
        bool asOpened = borrow(made.get(), at, true);
        buildListing(made.get(), dir, at, expected, nullptr, asOpened ? nameBytes : -1);
    } else {
        made = std::make_unique<Listing>();
        made->own.reset(openDirectory(dir));
        buildListing(made.get(), dir, made->fd(), nullptr);
    }
    Listing *l = made.get();
    if (freeIds.empty()) {
        byId.push_back(std::move(made));
        l->id = uint32_t(byId.size());
    } else {
        l->id = freeIds.back();
        freeIds.pop_back();
        byId[l->id - 1] = std::move(made);
    }
    cachedBytes += l->bytes;
    hostCounters.directoryReads += directoryReads.exchange(0, std::memory_order_relaxed);
    return l;
}

static Listing *cachedListing(const std::string &dir, int at, const FileId *expected,
                              bool enumerate) {
    auto it = byPath.find(dir);
    Listing *l;
    if (it != byPath.end()) {
        l = it->second;
        touch(l);
    } else {
        l = readListing(dir, at, expected);
        byPath[dir] = l;
        useOrder.push_front(l);
        l->usePlace = useOrder.begin();
        l->cached = true;
        // Only an enumeration keeps the descriptor; a lookup is done with it.
        if (!enumerate) closeListing(l);
        trimCache(l);
    }
    return l;
}

Listing *listing(const std::string &dir, bool enumerate) {
    return cachedListing(dir, -1, nullptr, enumerate);
}

Listing *listing(const std::string &dir, const HeldDir &held, bool enumerate) {
    auto it = byPath.find(dir);
    // A listing read by its path may be of whatever the path led to then.
    if (it != byPath.end() && it->second->self != held.id) changed(dir);
    return cachedListing(dir, held.fd(), &held.id, enumerate);
}

Listing *walkListing(const std::string &dir, const HeldDir &held) {
    auto it = byPath.find(dir);
    if (it != byPath.end()) {
        if (it->second->self == held.id) {
            touch(it->second);
            return it->second;
        }
        changed(dir);
    }
    return readListing(dir, held.fd(), &held.id, held.nameBytes);
}

Listing *listingById(uint32_t id) {
    if (id == 0 || id > byId.size()) return nullptr;
    Listing *l = byId[id - 1].get();
    if (l) touch(l);
    return l;
}

void changed(const std::string &dir) {
    changeMade();
    auto it = byPath.find(dir);
    if (it == byPath.end()) return;
    Listing *l = it->second;
    uncache(l);
    l->stale = true;
    release(l);
}

// Marks the entry gone instead of reading the directory again: a tree
// removal deletes entry after entry, and a new listing after each would
// make it read every directory once per file it holds.  The other entries
// keep their short names until the next listing, as names on a DOS disk do.
void removed(Listing *l, int index) {
    changeMade();
    Entry &e = l->entries[index];
    if (e.gone) return;
    e.gone = true;
    int slot = shortSlot(*l, e.shortName);
    if (slot >= 0 && l->shortSlots[slot] == index) l->shortSlots[slot] = SLOT_DELETED;
}

void removed(const std::string &dir, const std::string &name) {
    changeMade();
    auto it = byPath.find(dir);
    if (it == byPath.end()) return;
    int k = findName(it->second, name);
    if (k >= 0) removed(it->second, k);
}

void pin(Listing *l) { l->pins++; }

void unpin(Listing *l) {
    if (l->pins > 0 && --l->pins == 0) {
        closeListing(l);
        if (!l->cached) release(l);
    }
}

void resetListings() {
    for (std::unique_ptr<Listing> &l : byId)
        if (l) closeListing(l.get());
    byId.clear();
    freeIds.clear();
    byPath.clear();
    useOrder.clear();
    walkedOrder.clear();
    cachedBytes = walkedBytes = 0;
}

int lookup(Listing *l, const std::string &component, bool longNames) {
    if (longNames) {
        int exact = findName(l, component);
        if (exact >= 0) return exact;
        // Of the names that differ only in case, the first in byte order.
        int first = findFolded(l, component);
        if (first >= 0) return first;
        // A short name is taken whole: cutting a long name to 8.3 would
        // make "documentation" name DOCUMENT.
        if (!validShortName(upper(component))) return -1;
    }
    std::string s;
    if (!normaliseShort(component, s, false)) return -1;
    int slot = shortSlot(*l, s.c_str());
    return slot < 0 ? -1 : l->shortSlots[slot];
}

}  // namespace host
