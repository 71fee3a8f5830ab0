// Long names kept from one run to the next.
//
// The long form of a short path needs, for each directory along it, the
// host name that holds each short name there; an alias depends on all the
// directory's names, so learning it means listing the directory.  A listing
// of matches shows thousands of paths and needs thousands of listings.
//
// This half answers from the kept names: what this run listed, the
// directories met along a path, and the workers that find the long forms
// of a listing ahead of it.  The file itself, its mapping and its writing
// are keptfile.cpp's.
#include "platform/hosted/names/longnames.h"


#include <fcntl.h>
#include <string.h>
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
#include <vector>

#include "platform/hosted/host.h"
#include "platform/hosted/hostfs.h"
#include "platform/hosted/names/keptfile.h"

namespace host {

namespace kept {
int64_t runStart;
}  // namespace kept

using namespace kept;

namespace {

// ---- what this run listed ---------------------------------------------------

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
// A listing of matches tells every entry it will show before it shows them
// (dosHintLongEntry).  Worker threads find their long forms meanwhile, each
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

// A match told ahead by its drive letter and its entry's text, and its long
// form once a worker found it: 0 while it is to come, NOT_FOUND when the
// kept names could not tell it.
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
            const char *answer = NOT_FOUND;
            if (shortPathOf(h.drive, h.path, shortPath) && me->resolver.longPath(shortPath, result)) {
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
// by the parent's 64 characters nearest to it (the first ones after the
// entry's own component), which tell a parent from its siblings without
// hashing the whole of a deep path, and its last 32 characters, the names
// nearest the root: the parents at one depth of chains of one shape differ
// only there, and would all go to one worker.
Worker &shareOf(const Hint &h) {
    const char *parent = strchr(h.path, '/');
    parent = parent ? parent + 1 : "";
    size_t length = strlen(parent), tail = std::min<size_t>(length, 32);
    uint64_t hash = mix(mix(SEED + uint8_t(h.drive), parent, std::min<size_t>(length, 64)),
                        parent + length - tail, tail);
    return *workers.all[size_t(hash) % workers.all.size()];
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

// Tells the entry text of drive to the workers.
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

}  // namespace

// Ends the workers and notes which records they used.
void kept::settle() {
    stopWorkers();
    for (uint32_t i : mainResolver.used) file.used[i] = true;
    mainResolver.used.clear();
}

// The blocks of the directories this run listed for long paths, when
// their times are clearly older than the run.  listed: every directory
// they came from, whose old blocks are stale or replaced.
std::vector<Chosen> kept::freshBlocks(std::vector<IndexRecord> &listed) {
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

// Forgets the file and what the run met.
static void forget() {
    settle();
    mainResolver.clear();
    unmapFile();
    mainCapture = Capture();
    ended.clear();
    dropNewFile();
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

void keptHintEntry(char drive, const char *entry) {
    if (entry[0] && longDrive(drive)) tell(drive, entry);
}

bool keptToldLongPath(char drive, const char *entry, char *result) {
    size_t i = workers.asked;
    return i < workers.hints && hint(i).drive == drive && strcmp(hint(i).path, entry) == 0 &&
           takeAnswer(i, result);
}

void keptNamesSave() {
    saveFile();
    forget();
}

}  // namespace host
