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
//   Header | Block ... | IndexRecord[dirs]
//
// A block holds the names of one directory: its head (device, inode,
// times, counts and a check of them), its NameRecords, its slots and the
// host names, padded to eight bytes.  The slots (a power of two, at least
// twice the names) are a hash table of the short names: each holds the
// index of a name plus one, or 0, so that finding a name reads one slot
// and one record.  A name's nameAt counts from the start of its block's
// text, so that a block is copied whole from one file to the next.  The
// blocks come in any order (a scan writes them as its walk lists the
// directories, and knows only at its end how many there are); the index
// after them gives each block's place, in order of device, then inode.
// All numbers are in the machine's own byte order: the file never leaves
// the machine.  A file of another layout has another MAGIC and is not
// read.

const char MAGIC[8] = {'Q', 'D', 'N', 'A', 'M', 'E', 'S', '5'};
const char FILE_NAME[] = "longnames";
// The file is kept below this size; past it the directories that this run
// did not need go first.
const uint64_t FILE_BUDGET = 64u << 20;

struct Header {
    char magic[8];
    uint32_t dirs;
    uint32_t unused;
    uint64_t indexAt;  // where the index starts
    uint64_t size;     // of the whole file
};

struct BlockHead {
    uint64_t dev, ino;
    int64_t mtime, ctime;  // nanoseconds
    uint32_t count, slotCount, textBytes;
    uint32_t check;  // of the fields above
};

enum { SHORT_SIZE = 12 };

struct NameRecord {
    char shortName[SHORT_SIZE];  // NUL-padded
    uint32_t nameAt;
    uint16_t nameLength;
    uint16_t unused;
    uint32_t check;  // of the directory's inode, the short name, the host name and ino
    uint64_t ino;    // the subdirectory's, as listed
};

struct IndexRecord {
    uint64_t dev, ino, at;
};

static_assert(sizeof(Header) == 32 && sizeof(BlockHead) == 48 && sizeof(NameRecord) == 32 &&
                  sizeof(IndexRecord) == 24,
              "the records follow each other without gaps");

// A hash that takes eight bytes at a time: the checks are made for every
// name a listing shows.
inline uint64_t round(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

uint64_t mix(uint64_t h, const void *bytes, size_t count) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (; count >= 8; p += 8, count -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = round(h, w);
    }
    // The last bytes one by one: a copy of a length not known here would
    // be a call of its own.
    uint64_t w = 0;
    for (size_t i = 0; i < count; i++) w |= uint64_t(p[i]) << (8 * i);
    h = (h ^ w ^ (uint64_t(count) << 56)) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

const uint64_t SEED = 0x51444E414D455321ull;

uint32_t headCheck(const BlockHead &b) { return uint32_t(mix(SEED, &b, offsetof(BlockHead, check))); }

uint32_t nameCheck(uint64_t ino, const NameRecord &r, const char *name) {
    uint64_t first, last = 0;
    memcpy(&first, r.shortName, 8);
    memcpy(&last, r.shortName + 8, 4);
    uint64_t h = round(round(round(SEED, ino), r.ino), first);
    return uint32_t(mix(round(h, last | uint64_t(r.nameLength) << 32), name, r.nameLength));
}

int64_t nanos(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The order of directories in the index: by device, then inode.
bool earlier(uint64_t dev, uint64_t ino, uint64_t otherDev, uint64_t otherIno) {
    return dev < otherDev || (dev == otherDev && ino < otherIno);
}
bool indexOrder(const IndexRecord &a, const IndexRecord &b) { return earlier(a.dev, a.ino, b.dev, b.ino); }

// The bytes of a block of count names, slotCount slots and textBytes of
// host names, padding included.
uint64_t blockBytes(uint64_t count, uint64_t slotCount, uint64_t textBytes) {
    return (sizeof(BlockHead) + count * sizeof(NameRecord) + slotCount * 4 + textBytes + 7) & ~uint64_t(7);
}
uint64_t blockBytes(const BlockHead &h) { return blockBytes(h.count, h.slotCount, h.textBytes); }

// One directory's names as a block holds them.
struct View {
    const BlockHead *head = nullptr;
    const NameRecord *names = nullptr;
    const uint32_t *slots = nullptr;
    const char *text = nullptr;
};

// The block that starts at block (eight-byte aligned), whose head has been
// found sound.
View viewOf(const char *block) {
    View v;
    v.head = reinterpret_cast<const BlockHead *>(block);
    v.names = reinterpret_cast<const NameRecord *>(block + sizeof(BlockHead));
    v.slots = reinterpret_cast<const uint32_t *>(v.names + v.head->count);
    v.text = reinterpret_cast<const char *>(v.slots + v.head->slotCount);
    return v;
}

// ---- the file of the last runs ------------------------------------------------

struct Mapped {
    bool tried = false;
    const char *base = nullptr;
    size_t size = 0;
    const IndexRecord *index = nullptr;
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
    if (memcmp(h.magic, MAGIC, sizeof MAGIC) != 0 || h.size != file.size || h.indexAt % 8 ||
        h.indexAt < sizeof(Header) || h.indexAt > file.size ||
        (file.size - h.indexAt) != uint64_t(h.dirs) * sizeof(IndexRecord)) {
        unmapFile();
        file.tried = true;
        return;
    }
    file.index = reinterpret_cast<const IndexRecord *>(file.base + h.indexAt);
    file.used.assign(h.dirs, false);
}

// Whether the block that index record x points to is whole and is the one
// of x's directory.
bool blockSound(const IndexRecord &x) {
    const Header &h = file.header;
    if (x.at % 8 || x.at < sizeof(Header) || x.at > h.indexAt || h.indexAt - x.at < sizeof(BlockHead))
        return false;
    const BlockHead &b = *reinterpret_cast<const BlockHead *>(file.base + x.at);
    return b.check == headCheck(b) && b.dev == x.dev && b.ino == x.ino &&
           (b.slotCount & (b.slotCount - 1)) == 0 && (b.count == 0 || b.slotCount >= b.count + 1) &&
           blockBytes(b) <= h.indexAt - x.at;
}

// The sound block of the directory dev, ino in the file mapped: its index
// in the file's index, or -1.
long findRecord(uint64_t dev, uint64_t ino, View &v) {
    if (!file.base) return -1;
    const IndexRecord *end = file.index + file.header.dirs;
    const IndexRecord *it = std::lower_bound(file.index, end, IndexRecord{dev, ino, 0}, indexOrder);
    if (it == end || it->dev != dev || it->ino != ino || !blockSound(*it)) return -1;
    v = viewOf(file.base + it->at);
    return long(it - file.index);
}

uint32_t slotHash(const char name[SHORT_SIZE]) {
    uint64_t first, last = 0;
    memcpy(&first, name, 8);
    memcpy(&last, name + 8, 4);
    return uint32_t(round(round(SEED, first), last) >> 32);
}

// A host name is one component: not empty, no '/' and no NUL, not "." or "..".
bool plainName(const char *name, size_t length) {
    if (length == 0 || memchr(name, '/', length) || memchr(name, 0, length)) return false;
    return !(name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')));
}

// The host name of name record r of block v; false when the record is
// damaged.
bool soundName(const View &v, const NameRecord &r, const char **name) {
    if (uint64_t(r.nameAt) + r.nameLength > v.head->textBytes) return false;
    const char *at = v.text + r.nameAt;
    if (!plainName(at, r.nameLength) || r.check != nameCheck(v.head->ino, r, at)) return false;
    *name = at;
    return true;
}

// The record of the name with this short name in block v, by its slots,
// with its host name; 0 when there is none or its record is damaged.
const NameRecord *findShort(const View &v, const char key[SHORT_SIZE], const char **name,
                            size_t *length) {
    const uint32_t count = v.head->count;
    // Up to an empty slot, or one that a damaged file points past the names.
    size_t i = probeSlots(v.head->slotCount, slotHash(key), [&](size_t k) {
        uint32_t at = v.slots[k];
        return at == 0 || at > count || memcmp(v.names[at - 1].shortName, key, SHORT_SIZE) == 0;
    });
    if (i == v.head->slotCount || v.slots[i] == 0 || v.slots[i] > count) return nullptr;
    const NameRecord &r = v.names[v.slots[i] - 1];
    if (!soundName(v, r, name)) return nullptr;
    *length = r.nameLength;
    return &r;
}


// Whether a directory's times tell every change made in it, closely
// enough for the margin of the racy-timestamp rule: on the local file
// systems that stamp changes from this machine's clock.  A network file
// system takes its times from the server's clock, and one whose times
// have a coarse resolution may give two changes the same stamp, so names
// listed there are not kept.  Asked once per device, of the directory
// open as fd, or, with fd -1, of the one at host path hostDir.
static bool timesTrusted(const char *hostDir, int fd, dev_t dev) {
    static std::vector<std::pair<dev_t, bool>> known;
    for (const auto &k : known)
        if (k.first == dev) return k.second;
    struct statfs fs;
    bool trusted = false;
    if ((fd >= 0 ? fstatfs(fd, &fs) : statfs(hostDir, &fs)) == 0) {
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

// The slots of a directory of count names: a power of two, at least twice
// as many, so that a probe rarely goes on past its first slot.
uint32_t slotsFor(uint32_t count) {
    if (count == 0) return 0;
    uint32_t n = 4;
    while (n < 2 * uint64_t(count)) n *= 2;
    return n;
}

// Makes the block of a listing's subdirectories and puts it out piece by
// piece, in three passes over the listing instead of a copy of the names:
// a directory of 20,000 subdirectories costs the slots alone (8 bytes a
// name) on top of its listing.
class BlockMaker {
public:
    // Chooses the names of listing l that a block keeps: its number of
    // names; whole: false when the listing is not one to keep (partial, an
    // entry gone since, too many names, a directory not known by its
    // inode).
    uint32_t choose(const Listing *l, bool &whole) {
        whole = l->self.ino != 0 && !l->partial;
        chosen.assign(l->entries.size(), false);
        count = 0;
        textBytes = 0;
        for (size_t i = 0; i < l->entries.size(); i++) {
            const Entry &e = l->entries[i];
            if (e.gone) whole = false;
            char shortName[SHORT_SIZE];
            if (!e.directory || e.gone || !shortOf(e, shortName)) continue;
            chosen[i] = true;
            count++;
            textBytes += e.name().size();
        }
        if (count > (1u << 24) || textBytes > 0xFFFFFFFFu) {
            // Its slots would not fit a block.
            whole = false;
            count = 0;
            textBytes = 0;
            chosen.assign(l->entries.size(), false);
        }
        return count;
    }

    // The bytes of the block of the names chosen last.
    uint64_t bytes() const { return blockBytes(count, slotsFor(count), textBytes); }

    // Puts out the block of the names of l chosen last, with these times,
    // through put(bytes, count).
    template <class Put>
    void put(const Listing *l, int64_t mtime, int64_t ctime, Put put) {
        BlockHead head;
        memset(&head, 0, sizeof head);
        head.dev = uint64_t(l->self.dev);
        head.ino = uint64_t(l->self.ino);
        head.mtime = mtime;
        head.ctime = ctime;
        head.count = count;
        head.slotCount = slotsFor(count);
        head.textBytes = uint32_t(textBytes);
        head.check = headCheck(head);
        put(&head, sizeof head);
        slots.assign(head.slotCount, 0);
        uint32_t at = 0, k = 0;
        for (size_t i = 0; i < l->entries.size(); i++) {
            if (!chosen[i]) continue;
            const Entry &e = l->entries[i];
            NameRecord r;
            memset(&r, 0, sizeof r);
            // Checked when it was chosen: copied up to its NUL now.
            padShort(e, r.shortName);
            r.nameAt = at;
            r.nameLength = uint16_t(e.name().size());
            r.ino = e.ino;
            r.check = nameCheck(l->self.ino, r, e.nameText);
            put(&r, sizeof r);
            at += r.nameLength;
            size_t slot = probeSlots(slots.size(), slotHash(r.shortName), [&](size_t s) { return !slots[s]; });
            slots[slot] = ++k;
        }
        put(slots.data(), slots.size() * sizeof(uint32_t));
        for (size_t i = 0; i < l->entries.size(); i++)
            if (chosen[i]) put(l->entries[i].nameText, l->entries[i].nameLength);
        static const char padding[8] = {0};
        put(padding, size_t(blockBytes(head) - (sizeof head + uint64_t(count) * sizeof(NameRecord) +
                                                 uint64_t(head.slotCount) * 4 + textBytes)));
        // The room of a wide directory goes back: the scan's memory is
        // bounded by what it holds at once.
        if (slots.capacity() > 16384) std::vector<uint32_t>().swap(slots);
        if (chosen.size() > 65536) std::vector<bool>().swap(chosen);
    }

private:
    std::vector<bool> chosen;
    std::vector<uint32_t> slots;
    uint32_t count = 0;
    uint64_t textBytes = 0;

    // The short name of e, NUL-padded, when a lookup by short name finds it
    // as it is: an upper-case, valid short name (which every alias is) of
    // a host name that a record holds.
    static bool shortOf(const Entry &e, char shortName[SHORT_SIZE]) {
        size_t length = padShort(e, shortName);
        return length != 0 && length <= SHORT_SIZE && validShortName(shortName, length) &&
               e.name().size() <= 0xFFFF;
    }
    // Copies e's short name into shortName, NUL-padded: its length, or
    // more than SHORT_SIZE when it is longer than that.
    static size_t padShort(const Entry &e, char shortName[SHORT_SIZE]) {
        static_assert(sizeof e.shortName == SHORT_SIZE + 1, "a short name and its NUL");
        size_t length = strnlen(e.shortName, sizeof e.shortName);
        memcpy(shortName, e.shortName, SHORT_SIZE);
        if (length < SHORT_SIZE) memset(shortName + length, 0, SHORT_SIZE - length);
        return length;
    }
};

// Gives a block made by BlockMaker at block its times and its check.
void stampBlock(char *block, int64_t mtime, int64_t ctime) {
    BlockHead head;
    memcpy(&head, block, sizeof head);
    head.mtime = mtime;
    head.ctime = ctime;
    head.check = headCheck(head);
    memcpy(block, &head, sizeof head);
}

struct Captured {
    std::string host;
    FileId self;
    size_t at;  // of its block in the capture's blocks
    bool keep;  // a whole, fresh listing of a directory known by its inode
};

// The names a thread took out of the listings it read, as blocks for the
// file, their times still to be stamped.
struct Capture {
    std::vector<Captured> dirs;
    std::string blocks;
    BlockMaker maker;

    // Takes the subdirectories' names out of the listing of the directory
    // at host; the index of what was taken.
    int add(const std::string &hostDir, const Listing *l) {
        Captured c;
        c.host = hostDir;
        c.self = l->self;
        c.at = blocks.size();
        maker.choose(l, c.keep);
        maker.put(l, 0, 0, [this](const void *bytes, size_t count) {
            blocks.append(static_cast<const char *>(bytes), count);
        });
        dirs.push_back(c);
        return int(dirs.size()) - 1;
    }
    View view(int taken) const { return viewOf(blocks.data() + dirs[size_t(taken)].at); }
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
    View kept;       // the block of the file that holds its names, when one does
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
        forgetPlaces();
        used.clear();
    }
    // Frees the places met, which a worker does itself as it ends rather
    // than leave them to the main thread.
    void forgetPlaces() {
        std::deque<Place>().swap(places);
        std::vector<uint32_t>().swap(slots);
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
            View v;
            long k = findRecord(st.st_dev, st.st_ino, v);
            if (k >= 0 && v.head->mtime == nanos(st.st_mtim) && v.head->ctime == nanos(st.st_ctim)) {
                used.push_back(uint32_t(k));
                p.kept = v;
            }
        }
        if (!p.kept.head) p.taken = list(p.host);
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
        if (p.kept.head) {
            r = findShort(p.kept, key, name, length);
            if (!r) {
                p.kept = View();
                p.taken = list(p.host);
            }
        }
        if (!r) r = findShort(capture->view(p.taken), key, name, length);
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
                // Each made in one allocation of its final size: a worker
                // makes one place for each parent it meets.
                p.host.reserve(parent->host.size() + 1 + nameLength);
                p.host.append(parent->host).append(1, '/').append(name, nameLength);
                p.longForm.reserve(parent->longForm.size() + 1 + nameLength);
                p.longForm.append(parent->longForm);
                if (parent->longForm.size() > 3) p.longForm += '\\';
                p.longForm.append(name, nameLength);
                learnNames(p);
            }
        }
        Place &added = addPlace(std::move(p));
        return added.usable ? &added : nullptr;
    }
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
// How far on the main thread waits for answers when it must wait.
const size_t AHEAD = 64;
const size_t NONE = ~size_t(0);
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
// is to come, NOT_FOUND when the kept names could not tell it.  A match
// told by its entry keeps the entry's text and its drive letter; a path
// told as it is has drive 0.
struct Hint {
    const char *path;
    char drive;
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
    // The main thread waits for answers still to come, asleep: the one it
    // needs and one further on (waitingAt, waitingUntil, NONE when it does
    // not wait), so that it wakes once for a run of answers rather than
    // once for each; the workers that publish those two wake it.
    std::condition_variable answered;
    std::atomic<size_t> waitingAt{NONE}, waitingUntil{NONE};
    bool stopping = false;  // under lock
    std::vector<std::unique_ptr<Worker>> all;
};
Workers &workers = *new Workers;
std::atomic<long> answeredAhead;

Hint &hint(size_t i) { return workers.chunks[i / CHUNK][i % CHUNK]; }

// The short path "C:\A\B" of entry "B/A" on drive C, as the listing
// reverses it.  False for an entry with an empty component, which names no
// directory of the kept names, or one too long for a path.
bool shortPathOf(char drive, const char *entry, char out[LONG_PATH_SIZE]) {
    size_t end = strlen(entry);
    if (end == 0 || 3 + end >= LONG_PATH_SIZE) return false;
    out[0] = drive;
    out[1] = ':';
    out[2] = '\\';
    char *at = out + 3;
    for (;;) {
        const char *cut = static_cast<const char *>(memrchr(entry, '/', end));
        size_t start = cut ? size_t(cut - entry) + 1 : 0;
        if (start == end) return false;
        memcpy(at, entry + start, end - start);
        at += end - start;
        if (!cut) break;
        *at++ = '\\';
        end = start - 1;
    }
    *at = 0;
    return true;
}

void work(Worker *me) {
    std::vector<size_t> mine;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(workers.lock);
            workers.more.wait(hold, [me] { return workers.stopping || !me->queue.empty(); });
            if (workers.stopping) break;
            mine.swap(me->queue);
        }
        for (size_t i : mine) {
            Hint &h = hint(i);
            char result[LONG_PATH_SIZE], shortPath[LONG_PATH_SIZE];
            const char *path = h.path;
            if (h.drive) path = shortPathOf(h.drive, h.path, shortPath) ? shortPath : nullptr;
            const char *answer = NOT_FOUND;
            if (path && me->resolver.longPath(path, result)) {
                answer = me->answers.copy(result, strlen(result));
                answeredAhead++;
            }
            // Seen by the main thread either here, or, when it is about to
            // sleep, through the wake that follows (both are sequentially
            // consistent, so one of the two sides sees the other's store).
            h.answer.store(answer, std::memory_order_seq_cst);
            if (workers.waitingAt.load(std::memory_order_seq_cst) == i ||
                workers.waitingUntil.load(std::memory_order_seq_cst) == i) {
                std::lock_guard<std::mutex> hold(workers.lock);
                workers.answered.notify_all();
            }
        }
        mine.clear();
    }
    me->resolver.forgetPlaces();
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

// The answer to hint i, once a worker has given it.  Where it must wait,
// the main thread waits for the answers up to AHEAD further on as well:
// the workers find them in the order told, so those between are then
// mostly there too, and the main thread, which shows a line faster than a
// worker finds it, is woken once for them all.
const char *awaitAnswer(size_t i) {
    const char *answer = hint(i).answer.load(std::memory_order_acquire);
    if (answer) return answer;
    // Only answers handed over are on their way.
    size_t until = std::min(i + AHEAD, workers.handed - 1);
    std::unique_lock<std::mutex> hold(workers.lock);
    workers.waitingAt.store(i, std::memory_order_seq_cst);
    workers.waitingUntil.store(until, std::memory_order_seq_cst);
    workers.answered.wait(hold, [&] {
        answer = hint(i).answer.load(std::memory_order_seq_cst);
        return answer && hint(until).answer.load(std::memory_order_seq_cst);
    });
    workers.waitingAt.store(NONE, std::memory_order_relaxed);
    workers.waitingUntil.store(NONE, std::memory_order_relaxed);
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

// The worker that finds the long form of h: the one of its parent, told
// by the parent's 64 characters nearest to it, which tell a parent from
// its siblings without hashing the whole of a deep path: the last ones of
// a path, the first ones after the entry's own component.  An entry's
// parent adds its last 32 characters, the names nearest the root: the
// parents at one depth of chains of one shape differ only there, and
// would all go to one worker.
Worker &shareOf(const Hint &h) {
    uint64_t hash;
    if (h.drive) {
        const char *parent = strchr(h.path, '/');
        parent = parent ? parent + 1 : "";
        size_t length = strlen(parent), tail = std::min<size_t>(length, 32);
        hash = mix(mix(SEED + uint8_t(h.drive), parent, std::min<size_t>(length, 64)), parent + length - tail,
                   tail);
    } else {
        size_t cut = size_t(strrchr(h.path, '\\') - h.path);
        size_t from = cut > 64 ? cut - 64 : 0;
        hash = mix(SEED, h.path + from, cut - from);
    }
    return *workers.all[size_t(hash) % workers.all.size()];
}

// Ends the workers and notes which records they used.
void settle() {
    stopWorkers();
    for (uint32_t i : mainResolver.used) file.used[i] = true;
    mainResolver.used.clear();
}

// Whether long forms on drive letter can come from the kept names: a
// drive with long names.
bool longDrive(char letter) {
    if (!(letter >= 'A' && letter <= 'Z')) return false;
    const Drive &d = drives[letter - 'A'];
    return d.present && !d.shortNames && !unavailable(d);
}

// Whether the long form of path can come from the kept names: an absolute
// path on a drive with long names.
bool answerable(const char *path) {
    return path[0] && path[1] == ':' && path[2] == '\\' && path[3] && longDrive(path[0]);
}

// Takes the answer to hint i, which the caller is asking for now, into
// result: false when no worker found it.
bool takeAnswer(size_t i, char *result) {
    workers.asked++;
    // The listing tells the paths of a drive's section, then asks for
    // them: what was told since the last handing over is handed now.
    if (workers.handed <= i) handOver();
    if (workers.all.empty()) return false;
    const char *answer = awaitAnswer(i);
    if (answer == NOT_FOUND) return false;
    memcpy(result, answer, strlen(answer) + 1);
    return true;
}

// Tells hint text (a path, or with a drive letter an entry) to the workers.
void tell(char drive, const char *text) {
    if (workers.hints == size_t(CHUNK) * CHUNKS) return;
    mapFile();
    size_t i = workers.hints;
    if (!workers.chunks[i / CHUNK]) workers.chunks[i / CHUNK].reset(new Hint[CHUNK]);
    Hint &h = hint(i);
    h.path = workers.paths.copy(text, strlen(text));
    h.drive = drive;
    workers.hints++;
    if (workers.hints < WORKERS_AFTER) return;
    if (workers.hints == WORKERS_AFTER) {
        startWorkers();
        if (workers.all.empty()) return;
        for (size_t k = 0; k < WORKERS_AFTER; k++) shareOf(hint(k)).pending.push_back(k);
    } else if (!workers.all.empty()) {
        shareOf(h).pending.push_back(i);
    }
    if (workers.hints % 64 == 0) handOver();
}


// ---- writing the file ---------------------------------------------------------

// Buffered writes to fd; false once one failed.
struct Writer {
    int fd = -1;
    bool ok = true;
    uint64_t at = 0;  // bytes put so far
    // Inline, so that a record of a size known where it is put is copied
    // without a call.
    void put(const void *bytes, size_t count) {
        at += count;
        // A large piece (the slots of a wide directory) goes out as it is.
        if (count >= BUFFER) {
            flush();
            writeAll(static_cast<const char *>(bytes), count);
            return;
        }
        if (used + count > BUFFER) flush();
        if (!buffer) buffer.reset(new char[BUFFER]);
        memcpy(buffer.get() + used, bytes, count);
        used += count;
    }
    void flush() {
        writeAll(buffer.get(), used);
        used = 0;
    }

private:
    enum { BUFFER = 1 << 16 };
    std::unique_ptr<char[]> buffer;
    size_t used = 0;
    void writeAll(const char *bytes, size_t count) {
        size_t done = 0;
        while (ok && done < count) {
            ssize_t n = write(fd, bytes + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ok = false;
            else done += size_t(n);
        }
    }
};

// The new file of a run: made on the first block to keep, its header
// written last.  A scan's walk writes the blocks of the directories it
// lists as it goes, and only their places stay in memory (sixteen bytes a
// directory), so that keeping the names of a whole drive costs the scan
// next to no memory; the end of the run adds the other blocks and the
// index.
struct NewFile {
    bool tried = false;  // one file a run: made, or failed to be
    Writer out;
    // The blocks written by the walk: a directory's inode, and its
    // device's index in devices (the top 16 bits) with the block's place.
    struct Written {
        uint64_t ino, deviceAt;
    };
    std::vector<Written> written;
    std::vector<dev_t> devices;
    BlockMaker maker;

    // Whether the file is there to write to, made now if need be.
    bool open() {
        if (tried) return out.fd >= 0 && out.ok;
        tried = true;
        std::string base = hostRuntimeBase();
        if (base.empty()) return false;
        out.fd = createReplacement(Replaced::KEPT_NAMES, base, FILE_NAME, O_RDWR);
        if (out.fd < 0) return false;
        Header empty;
        memset(&empty, 0, sizeof empty);
        out.put(&empty, sizeof empty);  // its place, until the end of the run
        return true;
    }
    // Drops the file when it is not in place.
    void drop() {
        if (out.fd >= 0) {
            close(out.fd);
            dropReplacement(Replaced::KEPT_NAMES);
        }
        *this = NewFile();
    }
};
NewFile newFile;

}  // namespace

// Forgets the file and what the run met.
static void forget() {
    settle();
    mainResolver.clear();
    unmapFile();
    mainCapture = Capture();
    ended.clear();
    newFile.drop();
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
    if (i < workers.hints && hint(i).drive == 0 && strcmp(hint(i).path, path) == 0 && takeAnswer(i, result))
        return true;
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
    View v;
    long k = findRecord(st.st_dev, st.st_ino, v);
    if (k < 0 || v.head->mtime != nanos(st.st_mtim) || v.head->ctime != nanos(st.st_ctim)) return false;
    // The names are in byte order of their host names, as the directory's
    // listing gave them: a binary search finds one without a look at the
    // others.  A record out of its block's bounds is of a damaged file,
    // which answers nothing.
    uint32_t low = 0, high = v.head->count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        const NameRecord &r = v.names[mid];
        if (uint64_t(r.nameAt) + r.nameLength > v.head->textBytes) return false;
        int c = memcmp(v.text + r.nameAt, name.data(), std::min<size_t>(r.nameLength, name.size()));
        if (c == 0) c = r.nameLength < name.size() ? -1 : r.nameLength > name.size() ? 1 : 0;
        if (c < 0) {
            low = mid + 1;
        } else if (c > 0) {
            high = mid;
        } else {
            const char *at;
            if (!soundName(v, r, &at)) return false;
            shortName.assign(r.shortName, strnlen(r.shortName, SHORT_SIZE));
            ino = r.ino;
            mainResolver.used.push_back(uint32_t(k));
            return !cut.load();
        }
    }
    return false;
}

bool keptNamesWorkAhead() { return hostCpusAllowed() > 1; }

void keptHint(const char *path) {
    if (answerable(path)) tell(0, path);
}

void keptHintEntry(char drive, const char *entry) {
    if (entry[0] && longDrive(drive)) tell(drive, entry);
}

bool keptToldLongPath(char drive, const char *entry, char *result) {
    size_t i = workers.asked;
    return drive && i < workers.hints && hint(i).drive == drive && strcmp(hint(i).path, entry) == 0 &&
           takeAnswer(i, result);
}


void keptNamesWalked(const Drive &d, const HeldDir &held, const Listing *l) {
    if (d.shortNames || cut.load() || held.fd() < 0 || l->self != held.id) return;
    NewFile &f = newFile;
    bool whole;
    if (f.maker.choose(l, whole) == 0 || !whole) return;
    // Kept when the directory's times, read after its listing, are clearly
    // older than the run, as at the end of any run: the listing is then
    // what the directory still holds.
    const int64_t margin = hostTest.keptNamesMargin;
    struct stat st;
    if (fstat(held.fd(), &st) != 0 || idOf(st) != held.id) return;
    int64_t m = nanos(st.st_mtim), t = nanos(st.st_ctim);
    if (m >= runStart - margin || t >= runStart - margin ||
        !timesTrusted(l->path.c_str(), held.fd(), st.st_dev) || !f.open() ||
        f.out.at + f.maker.bytes() > FILE_BUDGET)
        return;
    size_t device = 0;
    while (device < f.devices.size() && f.devices[device] != st.st_dev) device++;
    if (device == f.devices.size()) {
        if (device == 0xFFFF) return;
        f.devices.push_back(st.st_dev);
    }
    f.written.push_back(NewFile::Written{uint64_t(st.st_ino), uint64_t(device) << 48 | f.out.at});
    f.maker.put(l, m, t, [&f](const void *bytes, size_t count) { f.out.put(bytes, count); });
}

// ---- saving -----------------------------------------------------------------

namespace {

// One block of the new file, from the old file or from one of this run's
// captures (stamped with its times as it is written).
struct Chosen {
    uint64_t dev, ino;
    const char *block;
    uint64_t bytes;
    bool stamp;
    int64_t mtime, ctime;
};

// Whether every name of an old block is sound, so that it may be copied.
bool namesSound(const View &v) {
    const char *name;
    for (uint32_t i = 0; i < v.head->count; i++)
        if (!soundName(v, v.names[i], &name)) return false;
    return true;
}

bool sameDir(const IndexRecord &a, const IndexRecord &b) { return a.dev == b.dev && a.ino == b.ino; }

// The blocks of the directories this run listed for long paths, when
// their times are clearly older than the run.  listed: every directory
// they came from, whose old blocks are stale or replaced.
std::vector<Chosen> freshBlocks(std::vector<IndexRecord> &listed) {
    std::vector<const Capture *> captures{&mainCapture};
    for (const auto &c : ended) captures.push_back(c.get());
    std::vector<Chosen> fresh;
    const int64_t margin = hostTest.keptNamesMargin;
    for (const Capture *from : captures) {
        for (const Captured &c : from->dirs) {
            listed.push_back(IndexRecord{uint64_t(c.self.dev), uint64_t(c.self.ino), 0});
            const BlockHead &head = *from->view(int(&c - from->dirs.data())).head;
            struct stat st;
            if (!c.keep || head.count == 0 ||
                fstatat(AT_FDCWD, c.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode) || idOf(st) != c.self)
                continue;
            int64_t m = nanos(st.st_mtim), t = nanos(st.st_ctim);
            if (m >= runStart - margin || t >= runStart - margin) continue;
            if (!timesTrusted(c.host.c_str(), -1, st.st_dev)) continue;
            fresh.push_back(Chosen{uint64_t(st.st_dev), uint64_t(st.st_ino), from->blocks.data() + c.at,
                                   blockBytes(head), true, m, t});
        }
    }
    return fresh;
}

void save() {
    settle();
    NewFile &f = newFile;
    std::string path = filePath();
    // What this run read of the file is not all there when it was cut.
    if (cut.load() || path.empty()) return f.drop();
    std::vector<IndexRecord> listed;
    std::vector<Chosen> fresh = freshBlocks(listed);
    if (fresh.empty() && f.written.empty()) return f.drop();
    // A name that is not a file of the user's own is left as it is.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1))
        return f.drop();
    // The walk's blocks first: a directory met twice (a bind mount) keeps
    // its first.
    std::vector<IndexRecord> index;
    index.reserve(f.written.size());
    for (const NewFile::Written &w : f.written)
        index.push_back(IndexRecord{uint64_t(f.devices[w.deviceAt >> 48]), w.ino,
                                    w.deviceAt & ((uint64_t(1) << 48) - 1)});
    std::vector<NewFile::Written>().swap(f.written);
    std::stable_sort(index.begin(), index.end(), indexOrder);
    index.erase(std::unique(index.begin(), index.end(), sameDir), index.end());
    std::sort(listed.begin(), listed.end(), indexOrder);
    auto met = [&](const IndexRecord &x) {
        return std::binary_search(listed.begin(), listed.end(), x, indexOrder) ||
               std::binary_search(index.begin(), index.end(), x, indexOrder);
    };
    std::vector<Chosen> usedOld, otherOld;
    mapFile();
    for (uint32_t i = 0; file.base && i < file.header.dirs; i++) {
        const IndexRecord &x = file.index[i];
        if (met(x) || !blockSound(x)) continue;
        View v = viewOf(file.base + x.at);
        if (!namesSound(v)) continue;
        (file.used[i] ? usedOld : otherOld)
            .push_back(Chosen{x.dev, x.ino, file.base + x.at, blockBytes(*v.head), false, 0, 0});
    }
    // Within the budget: the walk's blocks, then the other directories this
    // run listed, then the old ones it used, then the others.
    std::vector<Chosen> chosen;
    uint64_t bytes = (f.tried ? f.out.at : sizeof(Header)) + index.size() * sizeof(IndexRecord);
    for (std::vector<Chosen> *group : {&fresh, &usedOld, &otherOld}) {
        for (const Chosen &c : *group) {
            uint64_t size = c.bytes + sizeof(IndexRecord);
            if (bytes + size > FILE_BUDGET) continue;
            bytes += size;
            chosen.push_back(c);
        }
    }
    // The same directory met by two paths is kept once; the file comes out
    // the same whatever order the run met them in.
    auto before = [](const Chosen &a, const Chosen &b) { return earlier(a.dev, a.ino, b.dev, b.ino); };
    std::stable_sort(chosen.begin(), chosen.end(), before);
    chosen.erase(std::unique(chosen.begin(), chosen.end(),
                             [](const Chosen &a, const Chosen &b) { return a.dev == b.dev && a.ino == b.ino; }),
                 chosen.end());
    if (!f.open()) return f.drop();
    size_t walked = index.size();
    std::string stamped;
    for (const Chosen &c : chosen) {
        if (std::binary_search(index.begin(), index.begin() + long(walked), IndexRecord{c.dev, c.ino, 0},
                               indexOrder))
            continue;
        index.push_back(IndexRecord{c.dev, c.ino, f.out.at});
        if (c.stamp) {
            stamped.assign(c.block, c.bytes);
            stampBlock(&stamped[0], c.mtime, c.ctime);
            f.out.put(stamped.data(), stamped.size());
        } else {
            f.out.put(c.block, c.bytes);
        }
    }
    std::inplace_merge(index.begin(), index.begin() + long(walked), index.end(), indexOrder);
    Header h;
    memset(&h, 0, sizeof h);
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    h.dirs = uint32_t(index.size());
    h.indexAt = f.out.at;
    h.size = h.indexAt + index.size() * sizeof(IndexRecord);
    f.out.put(index.data(), index.size() * sizeof(IndexRecord));
    f.out.flush();
    bool written = f.out.ok && pwrite(f.out.fd, &h, sizeof h, 0) == ssize_t(sizeof h);
    written = close(f.out.fd) == 0 && written && !cut.load();  // the old blocks copied were whole
    f.out.fd = -1;
    if (written) written = placeReplacement(Replaced::KEPT_NAMES, FILE_NAME, false) == REPLACE_PLACED;
    if (!written) dropReplacement(Replaced::KEPT_NAMES);
    f = NewFile();
}

}  // namespace

void keptNamesSave() {
    save();
    forget();
}

}  // namespace host
