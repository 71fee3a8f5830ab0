// Short names and directory listings of the hosted backend.
//
// Every host name has an 8.3 short name: its own, upper-cased, when that is
// a valid short name, else an alias made as Windows 95 makes one (DOCUME~1
// for Documents), so that its first letters stay searchable.  An alias
// depends on the directory's other names; a rescan brings the structure
// file up to date when they change.  A listing of a directory is made
// once and shared by all services until the directory changes.
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/services.h"

HostCounters hostCounters;

namespace host {

static bool shortChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

static std::string upper(const std::string &s) {
    std::string r = s;
    for (char &c : r)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return r;
}

static std::string folded(const std::string &name) {
    std::string f = name;
    for (char &c : f)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return f;
}

bool validShortName(const std::string &name) {
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string::npos && ext.empty()) return false;
    for (unsigned char c : base)
        if (!shortChar(c)) return false;
    for (unsigned char c : ext)
        if (!shortChar(c)) return false;
    return true;
}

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

// FNV-1a over the host name, folded to 16 bits.
static unsigned nameHash(const std::string &name) {
    uint32_t h = 2166136261u;
    for (unsigned char c : name) {
        h ^= c;
        h *= 16777619u;
    }
    return (h >> 16) ^ (h & 0xFFFF);
}

// What an alias is made from: the host name upper-cased, without blanks and
// leading dots, every character a short name may not hold as '_'.  A UTF-8
// sequence is one character and so one '_' ("Фото" gives "____"), as a
// Windows 95 disk shows it; a byte that starts no valid sequence is one too.
struct AliasBasis {
    std::string part;  // before the last dot, dots removed
    std::string ext;   // after the last dot, cut to 3
};

static AliasBasis aliasBasis(const std::string &name) {
    std::string basis;
    bool leading = true;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = (unsigned char)name[i];
        if (c == ' ') continue;
        if (leading && c == '.') continue;
        leading = false;
        if (c >= 0x80) {
            size_t more = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
            size_t j = i + 1;
            while (j < name.size() && j <= i + more && ((unsigned char)name[j] & 0xC0) == 0x80) j++;
            if (j == i + more + 1) i = j - 1;
            basis += '_';
            continue;
        }
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        basis += (c == '.' || shortChar(c)) ? char(c) : '_';
    }
    AliasBasis b;
    size_t dot = basis.rfind('.');
    if (dot != std::string::npos) b.ext = basis.substr(dot + 1, 3);
    for (size_t i = 0; i < (dot == std::string::npos ? basis.size() : dot); i++)
        if (basis[i] != '.') b.part += basis[i];
    return b;
}

// The name part of an alias with count n: the first six characters of the
// basis and "~n" (fewer characters once "~n" is longer than two, so the
// alias stays an 8.3 name), or, hashed, the first two, four hex digits of
// the host name's hash and "~n".  From ~1000 on the count of the hashed
// form would not fit beside four hex digits; the hash gives up digits to it.
static std::string aliasOf(const std::string &name, const AliasBasis &b, bool hashed, int n) {
    char count[16];
    snprintf(count, sizeof count, "~%d", n);
    size_t countLen = strlen(count);
    std::string alias;
    if (hashed) {
        char hex[8];
        snprintf(hex, sizeof hex, "%04X", nameHash(name));
        size_t digits = countLen >= 8 ? 0 : std::min<size_t>(4, 8 - countLen);
        std::string tail = std::string(hex, digits) + count;
        size_t room = 8 - std::min<size_t>(8, tail.size());
        alias = b.part.substr(0, std::min<size_t>(2, room)) + tail;
    } else {
        size_t room = 8 - std::min<size_t>(8, countLen);
        alias = b.part.substr(0, std::min<size_t>(6, room)) + count;
    }
    if (!b.ext.empty()) alias += "." + b.ext;
    return alias;
}

uint16_t dosTime(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

uint16_t dosDate(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900 - 1980;
    if (year < 0) year = 0;
    if (year > 127) year = 127;
    return uint16_t((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Gives every entry its short name: own names first, in byte order, the
// first of a clash keeping it; then aliases, in byte order too.  The names
// that share an alias's first six characters and extension count ~1 to ~4;
// the fifth and later take the hashed form, so a directory of many similar
// names does not count on without end.  An alias already taken (by an own
// name such as DOCUME~1, or by an earlier alias) takes the next count.
static void assignShortNames(Listing &l) {
    std::vector<bool> pending(l.entries.size(), false);
    for (size_t i = 0; i < l.entries.size(); i++) {
        std::string own = upper(l.entries[i].name);
        if (validShortName(own) && !l.byShort.count(own)) {
            l.byShort[own] = int(i);
            strcpy(l.entries[i].shortName, own.c_str());
        } else {
            pending[i] = true;
        }
    }
    std::unordered_map<std::string, int> sharing;  // six characters + "." + extension -> names so far
    for (size_t i = 0; i < l.entries.size(); i++) {
        if (!pending[i]) continue;
        const std::string &name = l.entries[i].name;
        AliasBasis b = aliasBasis(name);
        int place = ++sharing[b.part.substr(0, 6) + "." + b.ext];
        bool hashed = place > 4;
        std::string alias;
        for (int n = hashed ? 1 : place;; n++) {
            alias = aliasOf(name, b, hashed, n);
            if (!l.byShort.count(alias)) break;
        }
        l.byShort[alias] = int(i);
        snprintf(l.entries[i].shortName, sizeof l.entries[i].shortName, "%s", alias.c_str());
    }
}

// ---- the listing cache ----------------------------------------------------

// Listings stay cached up to this many bytes; beyond it the least recently
// used ones that no enumeration needs are dropped.
static const size_t CACHE_BUDGET = 8u << 20;

static std::unordered_map<std::string, Listing *> byPath;
static std::vector<Listing *> byId;  // id - 1 -> listing (0 once freed)
static std::list<Listing *> useOrder;  // cached listings, most recently used first
static size_t cachedBytes;

static void release(Listing *l) {
    if (l->pins > 0) return;
    byId[l->id - 1] = nullptr;
    cachedBytes -= l->bytes;
    delete l;
}

static void uncache(Listing *l) {
    byPath.erase(l->path);
    useOrder.erase(l->usePlace);
    l->cached = false;
}

static void touch(Listing *l) {
    if (l->cached) useOrder.splice(useOrder.begin(), useOrder, l->usePlace);
}

// Drops the least recently used listings that no enumeration needs until
// the cache fits its budget again; keep is never dropped.
static void trimCache(Listing *keep) {
    for (auto it = useOrder.end(); cachedBytes > CACHE_BUDGET && it != useOrder.begin();) {
        --it;
        Listing *l = *it;
        if (l == keep || l->pins > 0) continue;
        it = useOrder.erase(it);
        byPath.erase(l->path);
        l->cached = false;
        release(l);
    }
}

static Listing *readListing(const std::string &dir) {
    Listing *l = new Listing;
    l->path = dir;
    hostCounters.directoryListings++;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d) {
        while (struct dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            struct stat st;
            if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            Entry en;
            en.name = e->d_name;
            en.shortName[0] = 0;
            en.directory = S_ISDIR(st.st_mode);
            en.attribute = en.directory ? ATTR_DIRECTORY : ATTR_ARCHIVE;
            if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) en.attribute |= ATTR_READ_ONLY;
            if (e->d_name[0] == '.') en.attribute |= ATTR_HIDDEN;
            en.size = en.directory ? 0 : uint32_t(st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : st.st_size);
            en.time = dosTime(st.st_mtime);
            en.date = dosDate(st.st_mtime);
            l->entries.push_back(en);
        }
        closedir(d);
    } else if (fd >= 0) {
        close(fd);
    }
    std::sort(l->entries.begin(), l->entries.end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    assignShortNames(*l);
    l->bytes = sizeof(Listing);
    for (size_t i = 0; i < l->entries.size(); i++) {
        Entry &en = l->entries[i];
        l->byName[en.name] = int(i);
        l->byFolded.emplace(folded(en.name), int(i));
        l->bytes += sizeof(Entry) + 3 * (en.name.size() + 48);
    }
    byId.push_back(l);
    l->id = uint32_t(byId.size());
    cachedBytes += l->bytes;
    return l;
}

Listing *listing(const std::string &dir) {
    auto it = byPath.find(dir);
    Listing *l;
    if (it != byPath.end()) {
        l = it->second;
        touch(l);
    } else {
        l = readListing(dir);
        byPath[dir] = l;
        useOrder.push_front(l);
        l->usePlace = useOrder.begin();
        l->cached = true;
        trimCache(l);
    }
    return l;
}

Listing *listingById(uint32_t id) {
    if (id == 0 || id > byId.size()) return nullptr;
    Listing *l = byId[id - 1];
    if (l) touch(l);
    return l;
}

void changed(const std::string &dir) {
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
    Entry &e = l->entries[index];
    if (e.gone) return;
    e.gone = true;
    auto s = l->byShort.find(e.shortName);
    if (s != l->byShort.end() && s->second == index) l->byShort.erase(s);
    auto n = l->byName.find(e.name);
    if (n != l->byName.end() && n->second == index) l->byName.erase(n);
    auto range = l->byFolded.equal_range(folded(e.name));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == index) {
            l->byFolded.erase(it);
            break;
        }
    }
}

void removed(const std::string &dir, const std::string &name) {
    auto it = byPath.find(dir);
    if (it == byPath.end()) return;
    auto n = it->second->byName.find(name);
    if (n != it->second->byName.end()) removed(it->second, n->second);
}

void pin(Listing *l) { l->pins++; }

void unpin(Listing *l) {
    if (l->pins > 0 && --l->pins == 0 && !l->cached) release(l);
}

void resetListings() {
    for (Listing *l : byId) delete l;
    byId.clear();
    byPath.clear();
    useOrder.clear();
    cachedBytes = 0;
}

int lookup(Listing *l, const std::string &component, bool longNames) {
    if (longNames) {
        auto exact = l->byName.find(component);
        if (exact != l->byName.end()) return exact->second;
        // Of the names that differ only in case, the first in byte order.
        auto range = l->byFolded.equal_range(folded(component));
        int first = -1;
        for (auto f = range.first; f != range.second; ++f)
            if (first < 0 || f->second < first) first = f->second;
        if (first >= 0) return first;
        // A short name is taken whole: cutting a long name to 8.3 would
        // make "documentation" name DOCUMENT.
        if (!validShortName(upper(component))) return -1;
    }
    std::string s;
    if (!normaliseShort(component, s, false)) return -1;
    auto it = l->byShort.find(s);
    return it == l->byShort.end() ? -1 : it->second;
}

}  // namespace host
