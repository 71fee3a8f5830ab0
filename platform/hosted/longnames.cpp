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
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"

long long hostKeptNamesMargin = 3000000000LL;

namespace host {

namespace {

// ---- the file's layout ------------------------------------------------------
//
//   Header | DirRecord[dirs] | NameRecord[names] | text
//
// Directory records are in order of device, then inode; each one's names are
// the NameRecords first .. first + count - 1, in order of their short
// names, whose host names are at nameAt in the text.  All numbers are in
// the machine's own byte order: the file never leaves the machine.

const char MAGIC[8] = {'Q', 'D', 'N', 'A', 'M', 'E', 'S', '1'};
const char FILE_NAME[] = "longnames";
// The file is kept below this size; past it the directories that this run
// did not need go first.
const uint64_t FILE_BUDGET = 64u << 20;

struct Header {
    char magic[8];
    uint32_t dirs;
    uint32_t names;
    uint64_t textBytes;
};

struct DirRecord {
    uint64_t dev, ino;
    int64_t mtime, ctime;  // nanoseconds
    uint32_t first, count;
    uint32_t check;  // of the fields above
    uint32_t unused;
};

enum { SHORT_SIZE = 12 };

struct NameRecord {
    char shortName[SHORT_SIZE];  // NUL-padded
    uint32_t nameAt;
    uint16_t nameLength;
    uint16_t unused;
    uint32_t check;  // of the directory's inode, the short name and the host name
};

static_assert(sizeof(Header) == 24 && sizeof(DirRecord) == 48 && sizeof(NameRecord) == 24,
              "the records follow each other without gaps");

uint32_t fnv(uint32_t h, const void *bytes, size_t count) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < count; i++) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

uint32_t dirCheck(const DirRecord &d) { return fnv(2166136261u, &d, offsetof(DirRecord, check)); }

uint32_t nameCheck(uint64_t ino, const char *shortName, const char *name, size_t length) {
    uint32_t h = fnv(2166136261u, &ino, sizeof ino);
    h = fnv(h, shortName, SHORT_SIZE);
    return fnv(h, name, length);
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
                     uint64_t(h.names) * sizeof(NameRecord) + h.textBytes;
    if (memcmp(h.magic, MAGIC, sizeof MAGIC) != 0 || h.textBytes > file.size ||
        whole != file.size) {
        unmapFile();
        file.tried = true;
        return;
    }
    file.dirs = reinterpret_cast<const DirRecord *>(file.base + sizeof(Header));
    file.names = reinterpret_cast<const NameRecord *>(file.dirs + h.dirs);
    file.text = reinterpret_cast<const char *>(file.names + h.names);
    file.used.assign(h.dirs, false);
}

bool dirSound(const DirRecord &d) {
    return d.check == dirCheck(d) && uint64_t(d.first) + d.count <= file.header.names;
}

// The kept directory that st describes, when its names still hold.
const DirRecord *keptDir(const struct stat &st) {
    mapFile();
    if (!file.base) return nullptr;
    uint64_t dev = st.st_dev, ino = st.st_ino;
    const DirRecord *end = file.dirs + file.header.dirs;
    const DirRecord *it = std::lower_bound(file.dirs, end, 0, [&](const DirRecord &d, int) {
        return earlier(d.dev, d.ino, dev, ino);
    });
    if (it == end || it->dev != dev || it->ino != ino || !dirSound(*it)) return nullptr;
    if (it->mtime != nanos(st.st_mtim) || it->ctime != nanos(st.st_ctim)) return nullptr;
    file.used[size_t(it - file.dirs)] = true;
    return it;
}

// A host name is one component: not empty, no '/' and no NUL, not "." or "..".
bool plainName(const char *name, size_t length) {
    if (length == 0 || memchr(name, '/', length) || memchr(name, 0, length)) return false;
    return !(name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')));
}

// The host name of the entry with this short name among count names from
// names, whose host names are in text (textBytes long); false when there is
// none or its record is damaged.
bool findShort(const NameRecord *names, uint32_t count, const char *text, uint64_t textBytes,
               uint64_t ino, const char key[SHORT_SIZE], const char **name, size_t *length) {
    const NameRecord *end = names + count;
    const NameRecord *it = std::lower_bound(names, end, key, [](const NameRecord &r, const char *k) {
        return memcmp(r.shortName, k, SHORT_SIZE) < 0;
    });
    if (it == end || memcmp(it->shortName, key, SHORT_SIZE) != 0) return false;
    if (uint64_t(it->nameAt) + it->nameLength > textBytes) return false;
    const char *at = text + it->nameAt;
    if (!plainName(at, it->nameLength) || it->check != nameCheck(ino, it->shortName, at, it->nameLength))
        return false;
    *name = at;
    *length = it->nameLength;
    return true;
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
        r.check = nameCheck(c.self.ino, r.shortName, e.name.data(), e.name.size());
        runText += e.name;
        runNames.push_back(r);
    }
    c.count = uint32_t(runNames.size()) - c.first;
    std::sort(runNames.begin() + c.first, runNames.end(), [](const NameRecord &a, const NameRecord &b) {
        return memcmp(a.shortName, b.shortName, SHORT_SIZE) < 0;
    });
    captured.push_back(c);
    return int(captured.size()) - 1;
}

// A directory met on the way of a path this run, by its short path
// ("C:" for the root, "C:\A\B" below it).
struct Place {
    bool usable = false;
    std::string host;      // host path
    std::string longForm;  // "C:\" for the root, "C:\Long\Names" below it
    const DirRecord *kept = nullptr;
    int taken = -1;  // index in captured when the names come from its listing
};
std::unordered_map<std::string, Place> places;


// The short name key of a component; false when it cannot be a short name.
bool keyOf(const char *component, size_t length, char key[SHORT_SIZE]) {
    if (length == 0 || length > SHORT_SIZE) return false;
    memset(key, 0, SHORT_SIZE);
    memcpy(key, component, length);
    return true;
}

// The names of p's directory: kept ones when a stat shows they still hold,
// else from its listing, which this run then keeps.
void learnNames(Place &p) {
    struct stat st;
    if (fstatat(AT_FDCWD, p.host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        p.kept = keptDir(st);
    if (!p.kept) p.taken = capture(p.host, listing(p.host));
    p.usable = true;
}

// The host name of the subdirectory of p with this short name.  A kept
// directory that does not have it (its record damaged, or the name no
// subdirectory's) is listed, and the listing answers.
bool nameIn(Place &p, const char key[SHORT_SIZE], const char **name, size_t *length) {
    if (p.kept) {
        if (findShort(file.names + p.kept->first, p.kept->count, file.text, file.header.textBytes,
                      p.kept->ino, key, name, length))
            return true;
        p.kept = nullptr;
        p.taken = capture(p.host, listing(p.host));
    }
    const Captured &c = captured[size_t(p.taken)];
    return findShort(runNames.data() + c.first, c.count, runText.data(), runText.size(), c.self.ino,
                     key, name, length);
}

Place *placeOf(const std::string &key) {
    auto found = places.find(key);
    if (found != places.end()) return found->second.usable ? &found->second : nullptr;
    Place p;
    if (key.size() == 2) {
        const Drive &d = drives[key[0] - 'A'];
        p.host = d.root;
        p.longForm = key + "\\";
        learnNames(p);
    } else {
        size_t cut = key.rfind('\\');
        Place *parent = placeOf(key.substr(0, cut == 2 ? 2 : cut));
        char k[SHORT_SIZE];
        const char *name;
        size_t length;
        if (parent && keyOf(key.c_str() + cut + 1, key.size() - cut - 1, k) &&
            nameIn(*parent, k, &name, &length)) {
            p.host = parent->host + "/";
            p.host.append(name, length);
            p.longForm = parent->longForm;
            if (parent->longForm.size() > 3) p.longForm += '\\';
            p.longForm.append(name, length);
            learnNames(p);
        }
    }
    Place &kept = places.emplace(key, std::move(p)).first->second;
    return kept.usable ? &kept : nullptr;
}

}  // namespace

// Forgets the file and what the run met.
static void forget() {
    unmapFile();
    captured.clear();
    runNames.clear();
    runText.clear();
    places.clear();
}

void keptNamesStart() {
    forget();
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    runStart = nanos(now);
}

bool keptLongPath(const char *path, std::string &full) {
    if (!(path[0] >= 'A' && path[0] <= 'Z' && path[1] == ':' && path[2] == '\\' && path[3]))
        return false;
    const Drive &d = drives[path[0] - 'A'];
    if (!d.present || d.shortNames || unavailable(d)) return false;
    const char *last = strrchr(path, '\\');
    std::string parentKey(path, size_t(last == path + 2 ? 2 : last - path));
    Place *parent = placeOf(parentKey);
    char key[SHORT_SIZE];
    const char *name;
    size_t length;
    if (!parent || !keyOf(last + 1, strlen(last + 1), key) || !nameIn(*parent, key, &name, &length))
        return false;
    full = parent->longForm;
    if (parent->longForm.size() > 3) full += '\\';
    full.append(name, length);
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
    for (uint32_t i = 0; i < d.count; i++) {
        const NameRecord &r = file.names[d.first + i];
        if (uint64_t(r.nameAt) + r.nameLength > file.header.textBytes) return false;
        const char *at = file.text + r.nameAt;
        if (!plainName(at, r.nameLength) || r.check != nameCheck(d.ino, r.shortName, at, r.nameLength))
            return false;
    }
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

bool writeFile(int fd, const std::vector<Chosen> &chosen) {
    Header h;
    memcpy(h.magic, MAGIC, sizeof MAGIC);
    h.dirs = uint32_t(chosen.size());
    h.names = 0;
    h.textBytes = 0;
    for (const Chosen &c : chosen) {
        h.names += c.count;
        h.textBytes += c.textBytes;
    }
    Writer w;
    w.fd = fd;
    w.put(&h, sizeof h);
    uint32_t first = 0;
    for (const Chosen &c : chosen) {
        DirRecord d;
        memset(&d, 0, sizeof d);
        d.dev = c.dev;
        d.ino = c.ino;
        d.mtime = c.mtime;
        d.ctime = c.ctime;
        d.first = first;
        d.count = c.count;
        d.check = dirCheck(d);
        w.put(&d, sizeof d);
        first += c.count;
    }
    uint64_t at = 0;
    for (const Chosen &c : chosen) {
        const NameRecord *names = c.old >= 0 ? file.names + file.dirs[c.old].first
                                             : runNames.data() + captured[size_t(c.taken)].first;
        for (uint32_t i = 0; i < c.count; i++) {
            NameRecord r = names[i];
            r.nameAt = uint32_t(at);
            at += r.nameLength;
            w.put(&r, sizeof r);
        }
    }
    for (const Chosen &c : chosen) {
        const NameRecord *names = c.old >= 0 ? file.names + file.dirs[c.old].first
                                             : runNames.data() + captured[size_t(c.taken)].first;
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
            uint64_t size = sizeof(DirRecord) + uint64_t(c.count) * sizeof(NameRecord) + c.textBytes;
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
