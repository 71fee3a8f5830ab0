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
#include "platform/hosted/names/keptfile.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/names/longnames.h"

namespace host {

namespace kept {
Mapped file;
std::atomic<bool> cut{false};
}  // namespace kept

using namespace kept;

// ---- the file of the last runs ------------------------------------------------

namespace {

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

// Gives a block made by BlockMaker at block its times and its check.
void stampBlock(char *block, int64_t mtime, int64_t ctime) {
    BlockHead head;
    memcpy(&head, block, sizeof head);
    head.mtime = mtime;
    head.ctime = ctime;
    head.check = headCheck(head);
    memcpy(block, &head, sizeof head);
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

// Whether every name of an old block is sound, so that it may be copied.
bool namesSound(const View &v) {
    const char *name;
    for (uint32_t i = 0; i < v.head->count; i++)
        if (!soundName(v, v.names[i], &name)) return false;
    return true;
}

bool sameDir(const IndexRecord &a, const IndexRecord &b) { return a.dev == b.dev && a.ino == b.ino; }

// The places of the blocks the walk wrote, in index order; a directory
// met twice (a bind mount) keeps its first.
std::vector<IndexRecord> walkedIndex(NewFile &f) {
    std::vector<IndexRecord> index;
    index.reserve(f.written.size());
    for (const NewFile::Written &w : f.written)
        index.push_back(IndexRecord{uint64_t(f.devices[w.deviceAt >> 48]), w.ino,
                                    w.deviceAt & ((uint64_t(1) << 48) - 1)});
    std::vector<NewFile::Written>().swap(f.written);
    std::stable_sort(index.begin(), index.end(), indexOrder);
    index.erase(std::unique(index.begin(), index.end(), sameDir), index.end());
    return index;
}

// The sound blocks of the old file whose directories this run met neither
// in listed nor in index (both in index order): into usedOld those it took
// names from, into otherOld the others.
void oldBlocks(const std::vector<IndexRecord> &listed, const std::vector<IndexRecord> &index,
               std::vector<Chosen> &usedOld, std::vector<Chosen> &otherOld) {
    auto met = [&](const IndexRecord &x) {
        return std::binary_search(listed.begin(), listed.end(), x, indexOrder) ||
               std::binary_search(index.begin(), index.end(), x, indexOrder);
    };
    mapFile();
    for (uint32_t i = 0; file.base && i < file.header.dirs; i++) {
        const IndexRecord &x = file.index[i];
        if (met(x) || !blockSound(x)) continue;
        View v = viewOf(file.base + x.at);
        if (!namesSound(v)) continue;
        (file.used[i] ? usedOld : otherOld)
            .push_back(Chosen{x.dev, x.ino, file.base + x.at, blockBytes(*v.head), false, 0, 0});
    }
}

// The blocks that fit the budget beside the bytes already taken: the other
// directories this run listed, then the old ones it used, then the others.
// The same directory met by two paths is kept once; the file comes out the
// same whatever order the run met them in.
std::vector<Chosen> withinBudget(uint64_t bytes, const std::vector<Chosen> &fresh,
                                 const std::vector<Chosen> &usedOld, const std::vector<Chosen> &otherOld) {
    std::vector<Chosen> chosen;
    for (const std::vector<Chosen> *group : {&fresh, &usedOld, &otherOld}) {
        for (const Chosen &c : *group) {
            uint64_t size = c.bytes + sizeof(IndexRecord);
            if (bytes + size > FILE_BUDGET) continue;
            bytes += size;
            chosen.push_back(c);
        }
    }
    auto before = [](const Chosen &a, const Chosen &b) { return earlier(a.dev, a.ino, b.dev, b.ino); };
    std::stable_sort(chosen.begin(), chosen.end(), before);
    chosen.erase(std::unique(chosen.begin(), chosen.end(),
                             [](const Chosen &a, const Chosen &b) { return a.dev == b.dev && a.ino == b.ino; }),
                 chosen.end());
    return chosen;
}

// Writes the chosen blocks after the walk's, but for those of directories
// the walk wrote, and adds their places to index, kept in index order.
void writeBlocks(NewFile &f, const std::vector<Chosen> &chosen, std::vector<IndexRecord> &index) {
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
}

// Ends the new file with its index and, at its start, its header, and puts
// it in the old one's place; drops it when a write failed.
void finishFile(NewFile &f, const std::vector<IndexRecord> &index) {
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

void kept::unmapFile() {
    mappedBase.store(nullptr);
    if (file.base) munmap(const_cast<char *>(file.base), file.size);
    file = Mapped();
}

void kept::mapFile() {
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


// The sound block of the directory dev, ino in the file mapped: its index
// in the file's index, or -1.
long kept::findRecord(uint64_t dev, uint64_t ino, View &v) {
    if (!file.base) return -1;
    const IndexRecord *end = file.index + file.header.dirs;
    const IndexRecord *it = std::lower_bound(file.index, end, IndexRecord{dev, ino, 0}, indexOrder);
    if (it == end || it->dev != dev || it->ino != ino || !blockSound(*it)) return -1;
    v = viewOf(file.base + it->at);
    return long(it - file.index);
}

// Whether a directory's times tell every change made in it, closely
// enough for the margin of the racy-timestamp rule: on the local file
// systems that stamp changes from this machine's clock.  A network file
// system takes its times from the server's clock, and one whose times
// have a coarse resolution may give two changes the same stamp, so names
// listed there are not kept.  Asked once per device, of the directory
// open as fd, or, with fd -1, of the one at host path hostDir.
bool kept::timesTrusted(const char *hostDir, int fd, dev_t dev) {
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

void kept::dropNewFile() { newFile.drop(); }

void kept::saveFile() {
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
    std::vector<IndexRecord> index = walkedIndex(f);
    std::sort(listed.begin(), listed.end(), indexOrder);
    std::vector<Chosen> usedOld, otherOld;
    oldBlocks(listed, index, usedOld, otherOld);
    // Within the budget: the walk's blocks first, then the others.
    uint64_t bytes = (f.tried ? f.out.at : sizeof(Header)) + index.size() * sizeof(IndexRecord);
    std::vector<Chosen> chosen = withinBudget(bytes, fresh, usedOld, otherOld);
    if (!f.open()) return f.drop();
    writeBlocks(f, chosen, index);
    finishFile(f, index);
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

}  // namespace host
