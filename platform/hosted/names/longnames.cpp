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
#include "platform/hosted/names/longnames.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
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

// ---- a file cut while it is mapped ------------------------------------------
//
// Another process may cut the file short while a run reads its mapping (a
// truncate by hand, a copy over it in place); a page past the new end then
// raises SIGBUS in whichever thread touches it, main or worker.  The
// handler puts zero pages in the place of the whole mapping and notes the
// cut: the access that faulted reads zeros, as does every later one, no
// record's check accepts zeros, and from then on nothing is answered from
// the kept names (cut is checked after an answer is put together, before
// it is given) and nothing is kept.  The answers given before the cut were
// read whole from the file as it was.

std::atomic<const char *> mappedBase{nullptr};
std::atomic<size_t> mappedSize{0};
std::atomic<bool> cut{false};
struct sigaction beforeBus;  // the action the handler stands in front of

void onBusError(int signal, siginfo_t *info, void *context) {
    const char *at = static_cast<const char *>(info->si_addr);
    const char *base = mappedBase.load();
    if (base && at >= base && at < base + mappedSize.load()) {
        cut.store(true);
        // The system call itself: nothing of the C library runs in the handler.
        if (syscall(SYS_mmap, base, mappedSize.load(), PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != -1)
            return;
    }
    // Not the mapping's: for the handler that was there before, or, with
    // none, the access faults again under the default action, which ends
    // the run as it would have ended.
    if (beforeBus.sa_flags & SA_SIGINFO) {
        beforeBus.sa_sigaction(signal, info, context);
    } else if (beforeBus.sa_handler != SIG_DFL && beforeBus.sa_handler != SIG_IGN) {
        beforeBus.sa_handler(signal);
    } else {
        sigaction(SIGBUS, &beforeBus, nullptr);
    }
}

void catchBusErrors() {
    static bool installed;
    if (installed) return;
    installed = true;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &beforeBus);
}

void unmapFile() {
    mappedBase.store(nullptr);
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
        catchBusErrors();
        void *at = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            file.base = static_cast<const char *>(at);
            file.size = size_t(st.st_size);
            mappedSize.store(file.size);
            mappedBase.store(file.base);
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


// A short name as two numbers that compare as its bytes do.
struct ShortKey {
    uint64_t high;
    uint32_t low;
    bool operator<(const ShortKey &o) const { return high < o.high || (high == o.high && low < o.low); }
    bool operator==(const ShortKey &o) const { return high == o.high && low == o.low; }
};

// The numbers hold the bytes most significant first, whatever the CPU's
// byte order.
ShortKey shortKey(const char name[SHORT_SIZE]) {
    uint64_t high;
    uint32_t low;
    memcpy(&high, name, 8);
    memcpy(&low, name + 8, 4);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    high = __builtin_bswap64(high);
    low = __builtin_bswap32(low);
#endif
    return ShortKey{high, low};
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
    const uint32_t *slots = file.slots + d.slotsAt;
    // Up to an empty slot, or one that a damaged file points past the names.
    size_t i = probeSlots(d.slotCount, slotHash(key), [&](size_t k) {
        uint32_t at = slots[k];
        return at == 0 || at > d.count || memcmp(file.names[d.first + at - 1].shortName, key, SHORT_SIZE) == 0;
    });
    if (i == d.slotCount || slots[i] == 0 || slots[i] > d.count) return nullptr;
    const NameRecord &r = file.names[d.first + slots[i] - 1];
    if (!soundName(r, file.text, file.header.textBytes, d.ino, name)) return nullptr;
    *length = r.nameLength;
    return &r;
}

// Whether a directory's times tell every change made in it, closely
// enough for the margin of the racy-timestamp rule: on the local file
// systems that stamp changes from this machine's clock.  A network file
// system takes its times from the server's clock, and one whose times
// have a coarse resolution may give two changes the same stamp, so names
// listed there are not kept.  Asked once per device.
static bool timesTrusted(const std::string &hostDir, dev_t dev) {
    static std::vector<std::pair<dev_t, bool>> known;
    for (const auto &k : known)
        if (k.first == dev) return k.second;
    struct statfs fs;
    bool trusted = false;
    if (statfs(hostDir.c_str(), &fs) == 0) {
        switch ((unsigned long)fs.f_type) {
        case 0xEF53UL:      // ext2, ext3, ext4
        case 0x58465342UL:  // XFS
        case 0x9123683EUL:  // Btrfs
        case 0x01021994UL:  // tmpfs
        case 0xF2F52010UL:  // F2FS
        case 0x794C7630UL:  // overlayfs (over local layers)
        case 0x2FC12FC1UL:  // ZFS
        case 0xCA451A4EUL:  // bcachefs
            trusted = true;
            break;
        default:
            break;
        }
    }
    known.push_back({dev, trusted});
    return trusted;
}

// ---- what this run listed ---------------------------------------------------

struct Captured {
    std::string host;
    FileId self;
    uint32_t first, count;
    bool keep;  // a whole, fresh listing of a directory known by its inode
};

// The names a thread took out of the listings it read, for the file.
struct Capture {
    std::vector<Captured> dirs;
    std::vector<NameRecord> names;
    std::string text;

    // Takes the subdirectories' names out of the listing of the directory
    // at host; the index of what was taken.
    int add(const std::string &hostDir, const Listing *l) {
        Captured c;
        c.host = hostDir;
        c.self = l->self;
        c.first = uint32_t(names.size());
        c.keep = l->self.ino != 0 && !l->partial;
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
            r.nameAt = uint32_t(text.size());
            r.nameLength = uint16_t(e.name.size());
            r.ino = e.ino;
            r.check = nameCheck(c.self.ino, r, e.name.data());
            text += e.name;
            names.push_back(r);
        }
        c.count = uint32_t(names.size()) - c.first;
        if (c.count > (1u << 24)) c.keep = false;  // its slots would not fit the file
        std::sort(names.begin() + c.first, names.end(), [](const NameRecord &a, const NameRecord &b) {
            return memcmp(a.shortName, b.shortName, SHORT_SIZE) < 0;
        });
        dirs.push_back(c);
        return int(dirs.size()) - 1;
    }
};
// The main thread's, and those of the workers that have ended this run.
Capture mainCapture;
std::vector<std::unique_ptr<Capture>> ended;
std::atomic<long> listedAhead;  // directories the workers listed
int64_t runStart;

// ---- directories met on the way -------------------------------------------

// A directory met on the way of a path, by its short path ("C:" for the
// root, "C:\A\B" below it).
struct Place {
    std::string key;
    uint64_t hash;
    bool usable = false;
    std::string host;      // host path
    std::string longForm;  // "C:\" for the root, "C:\Long\Names" below it
    const DirRecord *kept = nullptr;
    int taken = -1;  // index in the capture when the names come from its listing
};

// The short name key of a component; false when it cannot be a short name.
bool keyOf(const char *component, size_t length, char key[SHORT_SIZE]) {
    if (length == 0 || length > SHORT_SIZE) return false;
    memset(key, 0, SHORT_SIZE);
    memcpy(key, component, length);
    return true;
}

// Finds long paths from the kept names and, on the main thread only, from
// listings.  Each worker thread has one of its own, so that none shares
// what it met.
class Resolver {
public:
    // capture: where the names of the directories it lists go; the main
    // thread's lists through the listing cache, a worker's reads itself.
    Resolver(Capture *capture, bool main) : capture(capture), main(main) {}

    // The long form of an absolute short path into result (LONG_PATH_SIZE
    // bytes, which may be path itself); false when this cannot tell it.
    bool longPath(const char *path, char *result) {
        Place *parent;
        const char *name;
        size_t length;
        if (!longName(path, &parent, &name, &length)) return false;
        size_t at = parent->longForm.size();
        bool separator = at > 3;
        if (at + separator + length >= LONG_PATH_SIZE) return false;
        char whole[LONG_PATH_SIZE];
        memcpy(whole, parent->longForm.data(), at);
        if (separator) whole[at++] = '\\';
        memcpy(whole + at, name, length);
        whole[at + length] = 0;
        // Put together from a file that was cut meanwhile, it may hold
        // zeros; path (which result may be) is still whole for the caller.
        if (cut.load()) return false;
        memcpy(result, whole, at + length + 1);
        return true;
    }

    // The host name of the last component of an absolute short path, and
    // the place of its parent; false when this cannot tell it.
    // ino, when asked for: the inode its parent listed it with.
    bool longName(const char *path, Place **parent, const char **name, size_t *length,
                  uint64_t *ino = nullptr) {
        const char *last = strrchr(path, '\\');
        *parent = placeOf(path, size_t(last == path + 2 ? 2 : last - path));
        char key[SHORT_SIZE];
        return *parent && keyOf(last + 1, strlen(last + 1), key) &&
               nameIn(**parent, key, name, length, ino);
    }

    // The records whose names this one used.
    std::vector<uint32_t> used;

    void clear() {
        places.clear();
        slots.clear();
        used.clear();
    }

private:
    Capture *capture;
    bool main;
    // The places by their short paths: an open-addressed table of indexes
    // (plus one) into the list, which keeps every place where it is.
    std::deque<Place> places;
    std::vector<uint32_t> slots;

    Place *findPlace(const char *key, size_t length, uint64_t hash) {
        size_t i = probeSlots(slots.size(), hash, [&](size_t k) {
            if (!slots[k]) return true;
            const Place &p = places[slots[k] - 1];
            return p.hash == hash && p.key.size() == length && memcmp(p.key.data(), key, length) == 0;
        });
        return i == slots.size() || !slots[i] ? nullptr : &places[slots[i] - 1];
    }

    void slot(size_t k) {
        size_t i = probeSlots(slots.size(), places[k].hash, [&](size_t at) { return !slots[at]; });
        slots[i] = uint32_t(k + 1);
    }

    Place &addPlace(Place &&p) {
        if ((places.size() + 1) * 2 > slots.size()) {
            slots.assign(slots.empty() ? 1024 : slots.size() * 2, 0);
            for (size_t k = 0; k < places.size(); k++) slot(k);
        }
        places.push_back(std::move(p));
        slot(places.size() - 1);
        return places.back();
    }

    // The names of p's directory: kept ones when a stat shows they still
    // hold, else from its listing, which the run then keeps.
    void learnNames(Place &p) {
        struct stat st;
        if (fstatat(AT_FDCWD, p.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            const DirRecord *d = findRecord(st.st_dev, st.st_ino);
            if (d && d->mtime == nanos(st.st_mtim) && d->ctime == nanos(st.st_ctim)) {
                used.push_back(indexOf(d));
                p.kept = d;
            }
        }
        if (!p.kept) p.taken = list(p.host);
        p.usable = true;
    }

    // Lists the directory at host and takes its names; their index.
    int list(const std::string &host) {
        if (main) return capture->add(host, listing(host));
        Listing l;
        listedAhead++;
        int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        buildListing(&l, host, fd, nullptr);
        if (fd >= 0) close(fd);
        return capture->add(host, &l);
    }

    // The host name of the subdirectory of p with this short name.  A kept
    // directory that does not have it (its record damaged, or the name no
    // subdirectory's) is listed, and the listing answers.
    bool nameIn(Place &p, const char key[SHORT_SIZE], const char **name, size_t *length,
                uint64_t *ino = nullptr) {
        const NameRecord *r = nullptr;
        if (p.kept) {
            r = findKept(*p.kept, key, name, length);
            if (!r) {
                p.kept = nullptr;
                p.taken = list(p.host);
            }
        }
        if (!r) {
            const Captured &c = capture->dirs[size_t(p.taken)];
            r = findShort(capture->names.data() + c.first, c.count, capture->text.data(),
                          capture->text.size(), c.self.ino, key, name, length);
        }
        if (r && ino) *ino = r->ino;
        return r != nullptr;
    }

    Place *placeOf(const char *key, size_t length) {
        uint64_t hash = mix(SEED, key, length);
        if (Place *met = findPlace(key, length, hash)) return met->usable ? met : nullptr;
        Place p;
        p.key.assign(key, length);
        p.hash = hash;
        if (length == 2) {
            p.host = drives[key[0] - 'A'].root;
            p.longForm = p.key + "\\";
            learnNames(p);
        } else {
            size_t cut = p.key.rfind('\\');
            Place *parent = placeOf(key, cut == 2 ? 2 : cut);
            char k[SHORT_SIZE];
            const char *name;
            size_t nameLength;
            if (parent && keyOf(key + cut + 1, length - cut - 1, k) &&
                nameIn(*parent, k, &name, &nameLength)) {
                p.host = parent->host + "/";
                p.host.append(name, nameLength);
                p.longForm = parent->longForm;
                if (parent->longForm.size() > 3) p.longForm += '\\';
                p.longForm.append(name, nameLength);
                learnNames(p);
            }
        }
        Place &added = addPlace(std::move(p));
        return added.usable ? &added : nullptr;
    }

    static uint32_t indexOf(const DirRecord *d) { return uint32_t(d - file.dirs); }
};

Resolver mainResolver(&mainCapture, true);

// ---- working ahead ----------------------------------------------------------
//
// A listing of matches tells every path it will show before it shows them
// (dosHintLongPath).  Worker threads find their long forms meanwhile, each
// with a resolver of its own, from the kept names alone; the paths are
// shared out by their parent directory, so that each directory is looked
// at by one worker.  When the listing asks, in the same order, the main
// thread takes the answer that is ready; a path the kept names could not
// answer is found on the main thread as before, listing what it must.

enum { CHUNK = 1024, CHUNKS = 1024 };  // room for 1,048,576 paths a run
// Fewer paths than this are answered sooner without workers.
const size_t WORKERS_AFTER = 16;
const int WORKERS_MAX = 3;

// Texts in blocks that never move, so that another thread may read a text
// once it is told where it is.
class Arena {
public:
    enum { BLOCK = 1 << 20 };
    // A copy of text, with a NUL after it.
    const char *copy(const char *text, size_t length) {
        if (used + length + 1 > BLOCK) {
            blocks.emplace_back(new char[BLOCK]);
            used = 0;
        }
        char *at = blocks.back().get() + used;
        memcpy(at, text, length);
        at[length] = 0;
        used += length + 1;
        return at;
    }
    void clear() {
        blocks.clear();
        used = BLOCK;
    }

private:
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = BLOCK;
};

// A path told ahead, and its long form once a worker found it: 0 while it
// is to come, NOT_FOUND when the kept names could not tell it.
struct Hint {
    const char *path;
    std::atomic<const char *> answer{nullptr};
};
const char NOT_FOUND[1] = "";

struct Worker {
    std::unique_ptr<Capture> capture{new Capture};
    Resolver resolver{capture.get(), false};
    Arena answers;
    std::vector<size_t> queue;    // under the workers' lock
    std::vector<size_t> pending;  // main thread: not handed over yet
    std::thread thread;
};

// Never destroyed: a run that ends with exit() while workers still run
// leaves them to end with the process.
struct Workers {
    std::unique_ptr<Hint[]> chunks[CHUNKS];
    Arena paths;       // main thread
    size_t hints = 0;   // told by the main thread
    size_t handed = 0;  // of those, handed over to the workers
    size_t asked = 0;   // the next one the listing asks for
    std::mutex lock;
    std::condition_variable more;
    // The main thread waits for an answer still to come, asleep: set while
    // it does, so that a worker that publishes one wakes it.
    std::condition_variable answered;
    std::atomic<bool> waiting{false};
    bool stopping = false;  // under lock
    std::vector<std::unique_ptr<Worker>> all;
};
Workers &workers = *new Workers;
std::atomic<long> answeredAhead;

Hint &hint(size_t i) { return workers.chunks[i / CHUNK][i % CHUNK]; }

void work(Worker *me) {
    std::vector<size_t> mine;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(workers.lock);
            workers.more.wait(hold, [me] { return workers.stopping || !me->queue.empty(); });
            if (workers.stopping) return;
            mine.swap(me->queue);
        }
        for (size_t i : mine) {
            Hint &h = hint(i);
            char result[LONG_PATH_SIZE];
            const char *answer = NOT_FOUND;
            if (me->resolver.longPath(h.path, result)) {
                answer = me->answers.copy(result, strlen(result));
                answeredAhead++;
            }
            // Seen by the main thread either here, or, when it is about to
            // sleep, through the wake that follows (both are sequentially
            // consistent, so one of the two sides sees the other's store).
            h.answer.store(answer, std::memory_order_seq_cst);
            if (workers.waiting.load(std::memory_order_seq_cst)) {
                std::lock_guard<std::mutex> hold(workers.lock);
                workers.answered.notify_all();
            }
        }
        mine.clear();
    }
}

// As many workers as start: the main thread finds the long forms that no
// worker is there to find (none, when not one started).
void startWorkers() {
    int count = std::min(hostCpusAllowed() - 1, int(WORKERS_MAX));
    for (int k = 0; k < count; k++) {
        std::unique_ptr<Worker> w(new Worker);
        Worker *me = w.get();
        if (!hostStartThread(w->thread, [me] { work(me); })) break;
        workers.all.push_back(std::move(w));
    }
}

// The answer to hint i, once a worker has given it.
const char *awaitAnswer(size_t i) {
    const char *answer = hint(i).answer.load(std::memory_order_acquire);
    if (answer) return answer;
    std::unique_lock<std::mutex> hold(workers.lock);
    workers.waiting.store(true, std::memory_order_seq_cst);
    workers.answered.wait(hold, [&] { return (answer = hint(i).answer.load(std::memory_order_seq_cst)); });
    workers.waiting.store(false, std::memory_order_relaxed);
    return answer;
}

// Hands the paths told so far to their workers.
void handOver() {
    workers.handed = workers.hints;
    {
        std::lock_guard<std::mutex> hold(workers.lock);
        for (auto &w : workers.all) {
            w->queue.insert(w->queue.end(), w->pending.begin(), w->pending.end());
            w->pending.clear();
        }
    }
    workers.more.notify_all();
}

void stopWorkers() {
    {
        std::lock_guard<std::mutex> hold(workers.lock);
        workers.stopping = true;
    }
    workers.more.notify_all();
    for (auto &w : workers.all) {
        w->thread.join();
        for (uint32_t i : w->resolver.used) file.used[i] = true;
        ended.push_back(std::move(w->capture));
    }
    workers.all.clear();
    for (auto &chunk : workers.chunks) chunk.reset();
    workers.paths.clear();
    workers.hints = workers.handed = workers.asked = 0;
    workers.stopping = false;
    hostCounters.answeredAhead += answeredAhead.exchange(0);
    hostCounters.directoryListings += listedAhead.exchange(0);
}

// The worker that finds the long form of path: the one of its parent.
Worker &shareOf(const char *path) {
    size_t cut = size_t(strrchr(path, '\\') - path);
    return *workers.all[size_t(mix(SEED, path, cut)) % workers.all.size()];
}

// Ends the workers and notes which records they used.
void settle() {
    stopWorkers();
    for (uint32_t i : mainResolver.used) file.used[i] = true;
    mainResolver.used.clear();
}

// Whether the long form of path can come from the kept names: an absolute
// path on a drive with long names.
bool answerable(const char *path) {
    if (!(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':' && path[2] == '\\' && path[3]))
        return false;
    const Drive &d = drives[path[0] - 'A'];
    return d.present && !d.shortNames && !unavailable(d);
}

}  // namespace

// Forgets the file and what the run met.
static void forget() {
    settle();
    mainResolver.clear();
    unmapFile();
    mainCapture = Capture();
    ended.clear();
}

void keptNamesStart() {
    forget();
    cut.store(false);
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    runStart = nanos(now);
}

bool keptLongPath(const char *path, char *result) {
    if (!answerable(path)) return false;
    size_t i = workers.asked;
    if (i < workers.hints && strcmp(hint(i).path, path) == 0) {
        workers.asked++;
        // The listing tells the paths of a drive's section, then asks for
        // them: what was told since the last handing over is handed now.
        if (workers.handed <= i) handOver();
        if (!workers.all.empty()) {
            // The answers to come were written by other threads: fetching
            // them early hides the time their memory takes to come over.
            if (i + 16 < workers.hints) __builtin_prefetch(&hint(i + 16));
            if (i + 8 < workers.hints)
                if (const char *later = hint(i + 8).answer.load(std::memory_order_relaxed))
                    __builtin_prefetch(later);
            const char *answer = awaitAnswer(i);
            if (answer != NOT_FOUND) {
                memcpy(result, answer, strlen(answer) + 1);
                return true;
            }
        }
    }
    mapFile();
    return mainResolver.longPath(path, result);
}

bool keptLongName(const char *path, std::string &name, uint64_t *ino) {
    if (!answerable(path)) return false;
    mapFile();
    Place *parent;
    const char *found;
    size_t length;
    if (!mainResolver.longName(path, &parent, &found, &length, ino)) return false;
    name.assign(found, length);
    return !cut.load();  // read from a file cut meanwhile, it may hold zeros
}

bool keptShortName(const Drive &d, const std::string &dir, const std::string &name,
                   std::string &shortName, uint64_t &ino) {
    if (d.shortNames) return false;
    mapFile();
    struct stat st;
    if (fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const DirRecord *k = findRecord(st.st_dev, st.st_ino);
    if (!k || k->mtime != nanos(st.st_mtim) || k->ctime != nanos(st.st_ctim)) return false;
    // The records are in order of their short names: a host name is looked
    // for among all of them, which still reads no directory.
    for (uint32_t i = 0; i < k->count; i++) {
        const NameRecord &r = file.names[k->first + i];
        const char *at;
        if (r.nameLength != name.size() || uint64_t(r.nameAt) + r.nameLength > file.header.textBytes ||
            memcmp(file.text + r.nameAt, name.data(), name.size()) != 0 ||
            !soundName(r, file.text, file.header.textBytes, k->ino, &at))
            continue;
        shortName.assign(r.shortName, strnlen(r.shortName, SHORT_SIZE));
        ino = r.ino;
        mainResolver.used.push_back(uint32_t(k - file.dirs));
        return !cut.load();
    }
    return false;
}

bool keptNamesWorkAhead() { return hostCpusAllowed() > 1; }

void keptHint(const char *path) {
    if (!answerable(path) || workers.hints == size_t(CHUNK) * CHUNKS) return;
    mapFile();
    size_t i = workers.hints;
    if (!workers.chunks[i / CHUNK]) workers.chunks[i / CHUNK].reset(new Hint[CHUNK]);
    hint(i).path = workers.paths.copy(path, strlen(path));
    workers.hints++;
    if (workers.hints < WORKERS_AFTER) return;
    if (workers.hints == WORKERS_AFTER) {
        startWorkers();
        if (workers.all.empty()) return;
        for (size_t k = 0; k < WORKERS_AFTER; k++) shareOf(hint(k).path).pending.push_back(k);
    } else if (!workers.all.empty()) {
        shareOf(path).pending.push_back(i);
    }
    if (workers.hints % 64 == 0) handOver();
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

// One directory of the new file: from the old file (old >= 0) or from one
// of this run's captures (taken >= 0 in from).
struct Chosen {
    uint64_t dev, ino;
    int64_t mtime, ctime;
    int64_t old = -1;
    int taken = -1;
    uint32_t count;
    uint64_t textBytes;
    const Capture *from = nullptr;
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
                          : c.from->names.data() + c.from->dirs[size_t(c.taken)].first;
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
        for (uint32_t i = 0; i < c.count; i++) {
            size_t k = probeSlots(slots.size(), slotHash(names[i].shortName), [&](size_t at) { return !slots[at]; });
            slots[k] = i + 1;
        }
        w.put(slots.data(), slots.size() * sizeof slots[0]);
    }
    for (const Chosen &c : chosen) {
        const NameRecord *names = namesOf(c);
        const char *text = c.old >= 0 ? file.text : c.from->text.data();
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
    settle();
    if (cut.load()) return;  // what this run read of the file is not all there
    std::string path = filePath();
    std::vector<const Capture *> captures{&mainCapture};
    for (const auto &c : ended) captures.push_back(c.get());
    if (path.empty()) return;
    // What this run listed, when its times are clearly older than the run.
    std::vector<Chosen> fresh, usedOld, otherOld;
    std::vector<Chosen> listed;  // the old records of these are stale or replaced
    for (const Capture *from : captures) {
        for (size_t i = 0; i < from->dirs.size(); i++) {
            const Captured &c = from->dirs[i];
            listed.push_back(Chosen{uint64_t(c.self.dev), uint64_t(c.self.ino), 0, 0, -1, -1, 0, 0});
            struct stat st;
            if (!c.keep || fstatat(AT_FDCWD, c.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode) || idOf(st) != c.self)
                continue;
            int64_t m = nanos(st.st_mtim), t = nanos(st.st_ctim);
            if (m >= runStart - hostTest.keptNamesMargin || t >= runStart - hostTest.keptNamesMargin) continue;
            if (!timesTrusted(c.host, st.st_dev)) continue;
            fresh.push_back(Chosen{uint64_t(st.st_dev), uint64_t(st.st_ino), m, t, -1, int(i), c.count,
                                   textOf(from->names.data() + c.first, c.count), from});
        }
    }
    if (fresh.empty()) return;
    // A name that is not a file of the user's own is left as it is.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        return;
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
    bool written = writeFile(fd, chosen) && !cut.load();  // the old records copied were whole
    if (close(fd) != 0) written = false;
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

}  // namespace

void keptNamesSave() {
    save();
    forget();
}

}  // namespace host
