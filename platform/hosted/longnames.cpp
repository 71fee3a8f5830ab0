// Long names kept from one run to the next.
//
// The long form of a short path needs, for each directory along it, the
// host name that holds each short name there; an alias depends on all the
// directory's names, so learning it means listing the directory.  A listing
// of matches shows thousands of paths and needs thousands of listings.
//
// The file "longnames" in the runtime directory (below the sessions, so
// that every shell shares it) keeps, for each directory a run listed to
// show long names, the short and host names of its subdirectories, under
// the directory's device and inode.  They are used only while a stat of the
// directory gives the modification and change times it had when they were
// kept: adding, removing or renaming an entry changes both, so a directory
// that changed is listed again.  A directory whose times were not clearly
// older than the run that listed it is not kept: a later change could fall
// within the same tick of the file system's clock and leave the times as
// they were.
//
// The file is only ever replaced whole (a new file renamed over it), and is
// read with checks throughout: a file that is not the user's own regular
// file, is cut short or does not add up is not used, and each record
// carries a check value, so a damaged record is passed over and its
// directory listed instead.  Deleting the file at any time loses nothing
// but speed.
#include "platform/hosted/longnames.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"

long long hostKeptNamesMargin = 3000000000LL;
bool hostStatsAheadOnly;

namespace host {

namespace {

// ---- the file's layout ------------------------------------------------------
//
//   Header | DirRecord[dirs] | NameRecord[names] | slots | text
//
// Directory records are in order of device, then inode; each one's names are
// the NameRecords first .. first + count - 1, in order of their short
// names, whose host names are at nameAt in the text.  Its slotCount slots
// (a power of two, at least twice count) from slotsAt are a hash table of
// its short names: each slot holds the index of a name plus one, or 0, so
// that finding a name reads one slot and one record, not a binary search's
// many.  All numbers are in
// the machine's own byte order: the file never leaves the machine.

const char MAGIC[8] = {'Q', 'D', 'N', 'A', 'M', 'E', 'S', '4'};
const char FILE_NAME[] = "longnames";
// The file is kept below this size; past it the directories that this run
// did not need go first.
const uint64_t FILE_BUDGET = 64u << 20;

struct Header {
    char magic[8];
    uint32_t dirs;
    uint32_t names;
    uint64_t slots;
    uint64_t textBytes;
};

struct DirRecord {
    uint64_t dev, ino;
    int64_t mtime, ctime;  // nanoseconds
    uint32_t first, count;
    uint32_t slotsAt, slotCount;
    uint32_t check;  // of the fields above
    uint32_t parents;  // how many of its names are of directories with names kept (a hint)
};

enum { SHORT_SIZE = 12 };

struct NameRecord {
    char shortName[SHORT_SIZE];  // NUL-padded
    uint32_t nameAt;
    uint16_t nameLength;
    uint16_t parent;  // 1 when the subdirectory has names kept too (a hint)
    uint32_t check;  // of the directory's inode, the short name, the host name and ino
    uint64_t ino;    // the subdirectory's, as listed
};

static_assert(sizeof(Header) == 32 && sizeof(DirRecord) == 56 && sizeof(NameRecord) == 32,
              "the records follow each other without gaps");

// A hash that takes eight bytes at a time: the checks are made for every
// name a listing shows.
uint64_t mix(uint64_t h, const void *bytes, size_t count) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    for (; count >= 8; p += 8, count -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = (h ^ w) * k;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    memcpy(&w, p, count);
    h = (h ^ w ^ (uint64_t(count) << 56)) * k;
    return h ^ (h >> 32);
}

const uint64_t SEED = 0x51444E414D455321ull;

uint32_t dirCheck(const DirRecord &d) { return uint32_t(mix(SEED, &d, offsetof(DirRecord, check))); }

uint32_t nameCheck(uint64_t ino, const NameRecord &r, const char *name) {
    uint64_t h = mix(SEED, &ino, sizeof ino);
    h = mix(h, r.shortName, SHORT_SIZE);
    h = mix(h, &r.ino, sizeof r.ino);
    return uint32_t(mix(h, name, r.nameLength));
}

int64_t nanos(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The order of directory records: by device, then inode.
bool earlier(uint64_t dev, uint64_t ino, uint64_t otherDev, uint64_t otherIno) {
    return dev < otherDev || (dev == otherDev && ino < otherIno);
}

// ---- the file of the last runs ------------------------------------------------

struct Mapped {
    bool tried = false;
    const char *base = nullptr;
    size_t size = 0;
    const DirRecord *dirs = nullptr;
    const NameRecord *names = nullptr;
    const uint32_t *slots = nullptr;
    const char *text = nullptr;
    Header header{};
    std::vector<bool> used;  // directories this run took names from
};
Mapped file;

// A file of the user's own that nothing else names, or -1.
int openOwn(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1 || (st.st_mode & 022)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string filePath() {
    std::string base = hostRuntimeBase();
    return base.empty() ? base : base + "/" + FILE_NAME;
}

void unmapFile() {
    if (file.base) munmap(const_cast<char *>(file.base), file.size);
    file = Mapped();
}

// Maps the file when its sizes add up; without it every directory is listed.
void mapFile() {
    if (file.tried) return;
    file.tried = true;
    std::string path = filePath();
    if (path.empty()) return;
    int fd = openOwn(path);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size >= off_t(sizeof(Header)) &&
        uint64_t(st.st_size) <= 4 * FILE_BUDGET) {
        void *at = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            file.base = static_cast<const char *>(at);
            file.size = size_t(st.st_size);
        }
    }
    close(fd);
    if (!file.base) return;
    memcpy(&file.header, file.base, sizeof file.header);
    const Header &h = file.header;
    uint64_t whole = sizeof(Header) + uint64_t(h.dirs) * sizeof(DirRecord) +
                     uint64_t(h.names) * sizeof(NameRecord) + h.slots * 4 + h.textBytes;
    if (memcmp(h.magic, MAGIC, sizeof MAGIC) != 0 || h.textBytes > file.size ||
        h.slots > file.size || whole != file.size) {
        unmapFile();
        file.tried = true;
        return;
    }
    file.dirs = reinterpret_cast<const DirRecord *>(file.base + sizeof(Header));
    file.names = reinterpret_cast<const NameRecord *>(file.dirs + h.dirs);
    file.slots = reinterpret_cast<const uint32_t *>(file.names + h.names);
    file.text = reinterpret_cast<const char *>(file.slots + h.slots);
    file.used.assign(h.dirs, false);
}

bool dirSound(const DirRecord &d) {
    return d.check == dirCheck(d) && uint64_t(d.first) + d.count <= file.header.names &&
           uint64_t(d.slotsAt) + d.slotCount <= file.header.slots &&
           (d.slotCount & (d.slotCount - 1)) == 0 && (d.count == 0 || d.slotCount >= d.count + 1);
}

// The sound record of the directory dev, ino in the file mapped, or 0.
const DirRecord *findRecord(uint64_t dev, uint64_t ino) {
    if (!file.base) return nullptr;
    const DirRecord *end = file.dirs + file.header.dirs;
    const DirRecord *it = std::lower_bound(file.dirs, end, 0, [&](const DirRecord &d, int) {
        return earlier(d.dev, d.ino, dev, ino);
    });
    if (it == end || it->dev != dev || it->ino != ino || !dirSound(*it)) return nullptr;
    return it;
}

const DirRecord *recordOf(uint64_t dev, uint64_t ino) {
    mapFile();
    return findRecord(dev, ino);
}

// A short name as two numbers that compare as its bytes do.
struct ShortKey {
    uint64_t high;
    uint32_t low;
    bool operator<(const ShortKey &o) const { return high < o.high || (high == o.high && low < o.low); }
    bool operator==(const ShortKey &o) const { return high == o.high && low == o.low; }
};

ShortKey shortKey(const char name[SHORT_SIZE]) {
    uint64_t high;
    uint32_t low;
    memcpy(&high, name, 8);
    memcpy(&low, name + 8, 4);
    return ShortKey{__builtin_bswap64(high), __builtin_bswap32(low)};
}

uint32_t slotHash(const char name[SHORT_SIZE]) { return uint32_t(mix(SEED, name, SHORT_SIZE)); }

// A host name is one component: not empty, no '/' and no NUL, not "." or "..".
bool plainName(const char *name, size_t length) {
    if (length == 0 || memchr(name, '/', length) || memchr(name, 0, length)) return false;
    return !(name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')));
}

// The host name of name record r of the directory ino, whose host names
// are in text (textBytes long); false when the record is damaged.
bool soundName(const NameRecord &r, const char *text, uint64_t textBytes, uint64_t ino,
               const char **name) {
    if (uint64_t(r.nameAt) + r.nameLength > textBytes) return false;
    const char *at = text + r.nameAt;
    if (!plainName(at, r.nameLength) || r.check != nameCheck(ino, r, at)) return false;
    *name = at;
    return true;
}

// The record of the entry with this short name among count names from
// names, with its host name; 0 when there is none or its record is damaged.
const NameRecord *findShort(const NameRecord *names, uint32_t count, const char *text,
                           uint64_t textBytes, uint64_t ino, const char key[SHORT_SIZE],
                           const char **name, size_t *length) {
    const NameRecord *end = names + count;
    ShortKey wanted = shortKey(key);
    const NameRecord *it = std::lower_bound(names, end, wanted, [](const NameRecord &r, const ShortKey &k) {
        return shortKey(r.shortName) < k;
    });
    if (it == end || !(shortKey(it->shortName) == wanted) ||
        !soundName(*it, text, textBytes, ino, name))
        return nullptr;
    *length = it->nameLength;
    return it;
}

// The name with this short name of the kept directory d, by its slots.
const NameRecord *findKept(const DirRecord &d, const char key[SHORT_SIZE], const char **name,
                           size_t *length) {
    uint32_t mask = d.slotCount - 1;
    const uint32_t *slots = file.slots + d.slotsAt;
    for (uint32_t i = slotHash(key) & mask, probes = 0; d.slotCount && probes < d.slotCount;
         i = (i + 1) & mask, probes++) {
        uint32_t at = slots[i];
        if (at == 0 || at > d.count) return nullptr;
        const NameRecord &r = file.names[d.first + at - 1];
        if (memcmp(r.shortName, key, SHORT_SIZE) != 0) continue;
        if (!soundName(r, file.text, file.header.textBytes, d.ino, name)) return nullptr;
        *length = r.nameLength;
        return &r;
    }
    return nullptr;
}

// ---- what this run listed ---------------------------------------------------

struct Captured {
    std::string host;
    FileId self;
    uint32_t first, count;
    bool keep;  // a whole, fresh listing of a directory known by its inode
};
std::vector<Captured> captured;
std::vector<NameRecord> runNames;
std::string runText;
int64_t runStart;

// Takes the subdirectories' names out of the listing of the directory at
// host; the index of what was taken.
int capture(const std::string &hostDir, Listing *l) {
    Captured c;
    c.host = hostDir;
    c.self = l->self;
    c.first = uint32_t(runNames.size());
    c.keep = l->self.ino != 0;
    for (const Entry &e : l->entries) {
        if (e.gone) c.keep = false;
        if (!e.directory || e.gone) continue;
        // Only a name that a lookup by short name finds as it is: an
        // upper-case, valid short name (which every alias is).
        size_t shortLength = strlen(e.shortName);
        if (shortLength == 0 || shortLength > SHORT_SIZE || !validShortName(e.shortName) ||
            e.name.size() > 0xFFFF)
            continue;
        NameRecord r;
        memset(&r, 0, sizeof r);
        memcpy(r.shortName, e.shortName, shortLength);
        r.nameAt = uint32_t(runText.size());
        r.nameLength = uint16_t(e.name.size());
        r.ino = e.ino;
        r.check = nameCheck(c.self.ino, r, e.name.data());
        runText += e.name;
        runNames.push_back(r);
    }
    c.count = uint32_t(runNames.size()) - c.first;
    if (c.count > (1u << 24)) c.keep = false;  // its slots would not fit the file
    std::sort(runNames.begin() + c.first, runNames.end(), [](const NameRecord &a, const NameRecord &b) {
        return memcmp(a.shortName, b.shortName, SHORT_SIZE) < 0;
    });
    captured.push_back(c);
    return int(captured.size()) - 1;
}

// ---- stats made ahead -----------------------------------------------------
//
// A listing of many matches needs a stat of each parent directory, one
// after the other.  Once a run has shown a few long paths, worker threads
// walk the kept directories down from those the run met, and stat each one
// whose subdirectories have names kept, in the order of their depth, so that
// the main thread finds most of its stats made when it comes to them.  A
// worker goes below a directory only when its own stat shows that the kept
// names hold; the main thread checks every stat it takes from a worker as
// it checks its own.

enum { UNASKED, QUEUED, TAKEN, DONE };
// The long paths a run shows before workers start: a run that shows a few
// is over sooner without them.
const int WORKERS_AFTER = 16;

// What a stat of a kept directory found, by the directory's record.
struct Ahead {
    std::atomic<int> state{UNASKED};
    bool found = false;  // a directory was there
    uint64_t dev = 0, ino = 0;
    int64_t mtime = 0, ctime = 0;
    uint64_t host = 0;  // a hash of the path that was statted
};

struct Task {
    uint32_t record;
    std::string host;
};

// Never destroyed: a run that ends with exit() while workers still run
// leaves them to end with the process.
struct Workers {
    std::unique_ptr<Ahead[]> ahead;  // one for each directory record of the file
    std::deque<Task> tasks;          // under lock
    bool stopping = false;           // under lock
    std::mutex lock;
    std::condition_variable more;
    std::vector<std::thread> threads;
};
Workers &workers = *new Workers;
std::atomic<long> madeAhead;
int shown;  // long paths this run answered

uint64_t pathHash(const std::string &path) { return mix(SEED, path.data(), path.size()); }

uint32_t indexOf(const DirRecord *d) { return uint32_t(d - file.dirs); }

// Stats host into a, and marks it made.
void statInto(Ahead &a, const std::string &host) {
    struct stat st;
    a.found = fstatat(AT_FDCWD, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (a.found) {
        a.dev = st.st_dev;
        a.ino = st.st_ino;
        a.mtime = nanos(st.st_mtim);
        a.ctime = nanos(st.st_ctim);
    }
    a.host = pathHash(host);
    a.state.store(DONE, std::memory_order_release);
}

// Whether the stat in a shows that record i's names hold.
bool holds(const Ahead &a, uint32_t i) {
    const DirRecord &d = file.dirs[i];
    return a.found && a.dev == d.dev && a.ino == d.ino && a.mtime == d.mtime && a.ctime == d.ctime &&
           dirSound(d);
}

// Queues the stats of the subdirectories of record i (at host) whose own
// subdirectories have names kept.
void queueChildren(uint32_t i, const std::string &host) {
    const DirRecord &d = file.dirs[i];
    std::vector<Task> found;
    for (uint32_t k = 0; d.parents > 0 && k < d.count; k++) {
        const NameRecord &r = file.names[d.first + k];
        const char *name;
        if (!r.parent || !soundName(r, file.text, file.header.textBytes, d.ino, &name)) continue;
        const DirRecord *child = findRecord(d.dev, r.ino);
        int unasked = UNASKED;
        if (!child || !workers.ahead[indexOf(child)].state.compare_exchange_strong(unasked, QUEUED))
            continue;
        std::string path = host + "/";
        path.append(name, r.nameLength);
        found.push_back(Task{indexOf(child), std::move(path)});
    }
    if (found.empty()) return;
    {
        std::lock_guard<std::mutex> hold(workers.lock);
        for (Task &t : found) workers.tasks.push_back(std::move(t));
    }
    workers.more.notify_all();
}

void work() {
    for (;;) {
        Task t;
        {
            std::unique_lock<std::mutex> hold(workers.lock);
            workers.more.wait(hold, [] { return workers.stopping || !workers.tasks.empty(); });
            if (workers.stopping) return;
            t = std::move(workers.tasks.front());
            workers.tasks.pop_front();
        }
        Ahead &a = workers.ahead[t.record];
        int queued = QUEUED;
        if (!a.state.compare_exchange_strong(queued, TAKEN)) continue;  // the main thread took it
        statInto(a, t.host);
        madeAhead++;
        if (holds(a, t.record)) queueChildren(t.record, t.host);
    }
}

// Up to three workers, when the run may use more than one CPU; false when
// there are none.
bool startWorkers() {
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus < 2 || !file.base || file.header.dirs > (1u << 20)) return false;
    workers.ahead.reset(new Ahead[file.header.dirs]);
    for (int i = 0; i < std::min(cpus - 1, 3); i++) workers.threads.emplace_back(work);
    return true;
}

void stopWorkers() {
    {
        std::lock_guard<std::mutex> hold(workers.lock);
        workers.stopping = true;
        workers.tasks.clear();
    }
    workers.more.notify_all();
    for (std::thread &t : workers.threads) t.join();
    workers.threads.clear();
    workers.tasks.clear();
    workers.ahead.reset();
    hostCounters.statsAhead += madeAhead.exchange(0);
    workers.stopping = false;
    shown = 0;
}

// The stat of the directory at host, which the parent's kept names say is
// the one of record i (-1: none known): made ahead, or made now.
void statOf(const std::string &host, int64_t i, Ahead &out) {
    if (i < 0 || workers.threads.empty()) {
        statInto(out, host);
        return;
    }
    Ahead &a = workers.ahead[i];
    int state = a.state.load(std::memory_order_acquire);
    bool mine = state == UNASKED || (state == QUEUED && !hostStatsAheadOnly);
    if (mine && a.state.compare_exchange_strong(state, TAKEN)) {
        statInto(a, host);
        if (holds(a, uint32_t(i))) queueChildren(uint32_t(i), host);
    }
    while (a.state.load(std::memory_order_acquire) != DONE) sched_yield();
    if (a.host != pathHash(host)) {  // reached by another path
        statInto(out, host);
        return;
    }
    out.found = a.found;
    out.dev = a.dev;
    out.ino = a.ino;
    out.mtime = a.mtime;
    out.ctime = a.ctime;
}

// ---- directories met on the way -------------------------------------------

// A directory met on the way of a path this run, by its short path
// ("C:" for the root, "C:\A\B" below it).
struct Place {
    std::string key;
    uint64_t hash;
    bool usable = false;
    std::string host;      // host path
    std::string longForm;  // "C:\" for the root, "C:\Long\Names" below it
    const DirRecord *kept = nullptr;
    int taken = -1;  // index in captured when the names come from its listing
};
// The places by their short paths: an open-addressed table of indexes
// (plus one) into the list, which keeps every place where it is.
std::deque<Place> places;
std::vector<uint32_t> placeSlots;

Place *findPlace(const char *key, size_t length, uint64_t hash) {
    if (placeSlots.empty()) return nullptr;
    size_t mask = placeSlots.size() - 1;
    for (size_t i = size_t(hash) & mask; placeSlots[i]; i = (i + 1) & mask) {
        Place &p = places[placeSlots[i] - 1];
        if (p.hash == hash && p.key.size() == length && memcmp(p.key.data(), key, length) == 0)
            return &p;
    }
    return nullptr;
}

Place &addPlace(Place &&p) {
    if ((places.size() + 1) * 2 > placeSlots.size()) {
        placeSlots.assign(placeSlots.empty() ? 1024 : placeSlots.size() * 2, 0);
        size_t mask = placeSlots.size() - 1;
        for (size_t k = 0; k < places.size(); k++) {
            size_t i = size_t(places[k].hash) & mask;
            while (placeSlots[i]) i = (i + 1) & mask;
            placeSlots[i] = uint32_t(k + 1);
        }
    }
    places.push_back(std::move(p));
    size_t mask = placeSlots.size() - 1;
    size_t i = size_t(places.back().hash) & mask;
    while (placeSlots[i]) i = (i + 1) & mask;
    placeSlots[i] = uint32_t(places.size());
    return places.back();
}

// The short name key of a component; false when it cannot be a short name.
bool keyOf(const char *component, size_t length, char key[SHORT_SIZE]) {
    if (length == 0 || length > SHORT_SIZE) return false;
    memset(key, 0, SHORT_SIZE);
    memcpy(key, component, length);
    return true;
}

// The names of p's directory: kept ones when a stat shows they still hold,
// else from its listing, which this run then keeps.  record: the kept
// record that its parent's names lead to, or -1.
void learnNames(Place &p, int64_t record) {
    Ahead seen;
    statOf(p.host, record, seen);
    if (seen.found) {
        const DirRecord *d = recordOf(seen.dev, seen.ino);
        if (d && d->mtime == seen.mtime && d->ctime == seen.ctime) {
            file.used[indexOf(d)] = true;
            p.kept = d;
        }
    }
    if (!p.kept) p.taken = capture(p.host, listing(p.host));
    p.usable = true;
}

// The host name of the subdirectory of p with this short name, and the
// record its inode has in the file (-1: none).  A kept directory that does
// not have the name (its record damaged, or the name no subdirectory's) is
// listed, and the listing answers.
bool nameIn(Place &p, const char key[SHORT_SIZE], const char **name, size_t *length,
            int64_t *record = nullptr) {
    if (p.kept) {
        const NameRecord *r = findKept(*p.kept, key, name, length);
        if (r) {
            if (record) {
                const DirRecord *child = r->parent ? recordOf(p.kept->dev, r->ino) : nullptr;
                *record = child ? int64_t(indexOf(child)) : -1;
            }
            return true;
        }
        p.kept = nullptr;
        p.taken = capture(p.host, listing(p.host));
    }
    if (record) *record = -1;
    const Captured &c = captured[size_t(p.taken)];
    return findShort(runNames.data() + c.first, c.count, runText.data(), runText.size(), c.self.ino,
                     key, name, length) != nullptr;
}

Place *placeOf(const char *key, size_t length) {
    uint64_t hash = mix(SEED, key, length);
    if (Place *met = findPlace(key, length, hash)) return met->usable ? met : nullptr;
    Place p;
    p.key.assign(key, length);
    p.hash = hash;
    if (length == 2) {
        const Drive &d = drives[key[0] - 'A'];
        p.host = d.root;
        p.longForm = p.key + "\\";
        learnNames(p, -1);
    } else {
        size_t cut = p.key.rfind('\\');
        Place *parent = placeOf(key, cut == 2 ? 2 : cut);
        char k[SHORT_SIZE];
        const char *name;
        size_t nameLength;
        int64_t record;
        if (parent && keyOf(key + cut + 1, length - cut - 1, k) &&
            nameIn(*parent, k, &name, &nameLength, &record)) {
            p.host = parent->host + "/";
            p.host.append(name, nameLength);
            p.longForm = parent->longForm;
            if (parent->longForm.size() > 3) p.longForm += '\\';
            p.longForm.append(name, nameLength);
            learnNames(p, record);
        }
    }
    Place &added = addPlace(std::move(p));
    return added.usable ? &added : nullptr;
}

// Starts the workers once the run has shown enough long paths, from the
// kept directories it has met so far.
void countShown() {
    if (++shown != WORKERS_AFTER || !startWorkers()) return;
    for (const Place &p : places) {
        if (!p.kept) continue;
        workers.ahead[indexOf(p.kept)].state.store(DONE);
        queueChildren(indexOf(p.kept), p.host);
    }
}

}  // namespace

// Forgets the file and what the run met.
static void forget() {
    stopWorkers();
    unmapFile();
    captured.clear();
    runNames.clear();
    runText.clear();
    places.clear();
    placeSlots.clear();
}

void keptNamesStart() {
    forget();
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    runStart = nanos(now);
}

bool keptLongPath(const char *path, char *result) {
    if (!(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':' && path[2] == '\\' && path[3]))
        return false;
    const Drive &d = drives[path[0] - 'A'];
    if (!d.present || d.shortNames || unavailable(d)) return false;
    const char *last = strrchr(path, '\\');
    Place *parent = placeOf(path, size_t(last == path + 2 ? 2 : last - path));
    char key[SHORT_SIZE];
    const char *name;
    size_t length;
    if (!parent || !keyOf(last + 1, strlen(last + 1), key) || !nameIn(*parent, key, &name, &length))
        return false;
    // result may be path itself: everything is read from it by now.
    size_t at = parent->longForm.size();
    bool separator = at > 3;
    if (at + separator + length >= LONG_PATH_SIZE) return false;
    memcpy(result, parent->longForm.data(), at);
    if (separator) result[at++] = '\\';
    memcpy(result + at, name, length);
    result[at + length] = 0;
    countShown();
    return true;
}

// ---- writing the file ---------------------------------------------------------

namespace {

// Buffered writes to fd; false once one failed.
struct Writer {
    int fd;
    bool ok = true;
    std::string buffer;
    void put(const void *bytes, size_t count) {
        buffer.append(static_cast<const char *>(bytes), count);
        if (buffer.size() >= (1u << 20)) flush();
    }
    void flush() {
        size_t done = 0;
        while (ok && done < buffer.size()) {
            ssize_t n = write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += size_t(n);
        }
        buffer.clear();
    }
};

// One directory of the new file: from the old file (old >= 0) or from this
// run (taken >= 0).
struct Chosen {
    uint64_t dev, ino;
    int64_t mtime, ctime;
    int64_t old = -1;
    int taken = -1;
    uint32_t count;
    uint64_t textBytes;
};

// Whether every name of an old directory is sound, so that it may be copied.
bool namesSound(const DirRecord &d) {
    const char *name;
    for (uint32_t i = 0; i < d.count; i++)
        if (!soundName(file.names[d.first + i], file.text, file.header.textBytes, d.ino, &name))
            return false;
    return true;
}

// Removes the temporary files of saves that were cut off more than a minute ago.
void removeStaleTemporaries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    time_t now = time(0);
    size_t prefix = strlen(FILE_NAME) + 1;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, FILE_NAME, prefix - 1) != 0 || e->d_name[prefix - 1] != '.') continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_mtime < now - 60)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// The slots of a directory of count names: a power of two, at least twice
// as many, so that a probe rarely goes on past its first slot.
uint32_t slotsFor(uint32_t count) {
    if (count == 0) return 0;
    uint32_t n = 4;
    while (n < 2 * uint64_t(count)) n *= 2;
    return n;
}

bool writeFile(int fd, const std::vector<Chosen> &chosen) {
    Header h;
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    h.dirs = uint32_t(chosen.size());
    h.names = 0;
    h.slots = 0;
    h.textBytes = 0;
    for (const Chosen &c : chosen) {
        h.names += c.count;
        h.slots += slotsFor(c.count);
        h.textBytes += c.textBytes;
    }
    // The hints of which names are of directories with names of their own.
    auto hasNames = [&](uint64_t dev, uint64_t ino) {
        auto it = std::lower_bound(chosen.begin(), chosen.end(), Chosen{dev, ino, 0, 0, -1, -1, 0, 0},
                                   [](const Chosen &a, const Chosen &b) {
                                       return earlier(a.dev, a.ino, b.dev, b.ino);
                                   });
        return it != chosen.end() && it->dev == dev && it->ino == ino && it->count > 0;
    };
    auto namesOf = [&](const Chosen &c) {
        return c.old >= 0 ? file.names + file.dirs[c.old].first
                          : runNames.data() + captured[size_t(c.taken)].first;
    };
    Writer w;
    w.fd = fd;
    w.put(&h, sizeof h);
    uint32_t first = 0, slotsAt = 0;
    for (const Chosen &c : chosen) {
        DirRecord d;
        memset(&d, 0, sizeof d);
        d.dev = c.dev;
        d.ino = c.ino;
        d.mtime = c.mtime;
        d.ctime = c.ctime;
        d.first = first;
        d.count = c.count;
        d.slotsAt = slotsAt;
        d.slotCount = slotsFor(c.count);
        d.check = dirCheck(d);
        slotsAt += d.slotCount;
        const NameRecord *names = namesOf(c);
        for (uint32_t i = 0; i < c.count; i++) d.parents += hasNames(c.dev, names[i].ino);
        w.put(&d, sizeof d);
        first += c.count;
    }
    uint64_t at = 0;
    for (const Chosen &c : chosen) {
        const NameRecord *names = namesOf(c);
        for (uint32_t i = 0; i < c.count; i++) {
            NameRecord r = names[i];
            r.nameAt = uint32_t(at);
            r.parent = hasNames(c.dev, r.ino);
            at += r.nameLength;
            w.put(&r, sizeof r);
        }
    }
    std::vector<uint32_t> slots;
    for (const Chosen &c : chosen) {
        const NameRecord *names = namesOf(c);
        slots.assign(slotsFor(c.count), 0);
        uint32_t mask = uint32_t(slots.size()) - 1;
        for (uint32_t i = 0; i < c.count; i++) {
            uint32_t k = slotHash(names[i].shortName) & mask;
            while (slots[k]) k = (k + 1) & mask;
            slots[k] = i + 1;
        }
        w.put(slots.data(), slots.size() * sizeof slots[0]);
    }
    for (const Chosen &c : chosen) {
        const NameRecord *names = namesOf(c);
        const char *text = c.old >= 0 ? file.text : runText.data();
        for (uint32_t i = 0; i < c.count; i++) w.put(text + names[i].nameAt, names[i].nameLength);
    }
    w.flush();
    return w.ok;
}

uint64_t textOf(const NameRecord *names, uint32_t count) {
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; i++) bytes += names[i].nameLength;
    return bytes;
}

void save() {
    std::string path = filePath();
    if (captured.empty() || path.empty()) return;
    // What this run listed, when its times are clearly older than the run.
    std::vector<Chosen> fresh, usedOld, otherOld;
    for (size_t i = 0; i < captured.size(); i++) {
        const Captured &c = captured[i];
        struct stat st;
        if (!c.keep || fstatat(AT_FDCWD, c.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || idOf(st) != c.self)
            continue;
        int64_t m = nanos(st.st_mtim), t = nanos(st.st_ctim);
        if (m >= runStart - hostKeptNamesMargin || t >= runStart - hostKeptNamesMargin) continue;
        fresh.push_back(Chosen{uint64_t(st.st_dev), uint64_t(st.st_ino), m, t, -1, int(i), c.count,
                               textOf(runNames.data() + c.first, c.count)});
    }
    if (fresh.empty()) return;
    // A name that is not a file of the user's own is left as it is.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        return;
    // The old records of directories this run listed are stale or replaced.
    std::vector<Chosen> listed;
    for (const Captured &c : captured)
        listed.push_back(Chosen{uint64_t(c.self.dev), uint64_t(c.self.ino), 0, 0, -1, -1, 0, 0});
    auto before = [](const Chosen &a, const Chosen &b) { return earlier(a.dev, a.ino, b.dev, b.ino); };
    std::sort(listed.begin(), listed.end(), before);
    mapFile();
    for (uint32_t i = 0; file.base && i < file.header.dirs; i++) {
        const DirRecord &d = file.dirs[i];
        Chosen o{d.dev, d.ino, d.mtime, d.ctime, int64_t(i), -1, d.count, 0};
        if (std::binary_search(listed.begin(), listed.end(), o, before) || !dirSound(d) ||
            !namesSound(d))
            continue;
        o.textBytes = textOf(file.names + d.first, d.count);
        (file.used[i] ? usedOld : otherOld).push_back(o);
    }
    // Within the budget: this run's directories first, then the old ones it
    // used, then the others.
    std::vector<Chosen> chosen;
    uint64_t bytes = sizeof(Header);
    for (std::vector<Chosen> *group : {&fresh, &usedOld, &otherOld}) {
        for (const Chosen &c : *group) {
            uint64_t size = sizeof(DirRecord) + uint64_t(c.count) * sizeof(NameRecord) +
                            uint64_t(slotsFor(c.count)) * 4 + c.textBytes;
            if (bytes + size > FILE_BUDGET) continue;
            bytes += size;
            chosen.push_back(c);
        }
    }
    // The same directory met by two paths (a bind mount) is kept once.
    std::stable_sort(chosen.begin(), chosen.end(), before);
    chosen.erase(std::unique(chosen.begin(), chosen.end(),
                             [](const Chosen &a, const Chosen &b) {
                                 return a.dev == b.dev && a.ino == b.ino;
                             }),
                 chosen.end());
    removeStaleTemporaries(path.substr(0, path.rfind('/')));
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return;
    bool written = writeFile(fd, chosen);
    if (close(fd) != 0) written = false;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

void keptNamesSave() {
    save();
    forget();
}

}  // namespace host
