// Reading ahead of the scan walk.
//
// The walk enters one directory at a time, depth first in listing order,
// and most of its time on one CPU goes to the system calls that open and
// read each directory.  While it walks, worker threads do that part for the
// directories it will enter soonest: each opens the subdirectory relative
// to its parent's descriptor without following a link, checks it against
// the inode the parent listed, and reads and builds its listing.  The walk
// then steps into the descriptor and takes the listing as they are, and
// hands back each descriptor it leaves, which a worker closes.
//
// Only what the walk will enter is read: subdirectories (never a link),
// neither pruned nor too deep for a DOS path, in the walk's own preorder
// and never more than a small window of listings and descriptors ahead of
// it.  Whatever a worker cannot vouch for (a mount point, another drive's
// root, a failed open, a name swapped meanwhile) it leaves, and the walk
// opens and reads that directory itself, with its own checks.
//
// The tree of the directories known to the read-ahead mirrors the walk:
// the root is the directory the walk started in, and each node's kids are
// the subdirectories of its listing that the walk will enter.  One mutex
// guards all of it; the workers hold it only to pick a directory and to
// publish what they read.
#include "platform/hosted/readahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/hosted/host.h"

HostReadAheadForTests hostReadAheadTest;

namespace host {
namespace {

// At most this many bytes of listings and this many descriptors are held
// ahead of the walk, read and not yet taken.
const size_t WINDOW_BYTES = 256u << 10;
const int WINDOW_DESCRIPTORS = 128;
const int MAX_WORKERS = 16;
// A DOS path of 63 characters has at most 32 components.
enum { MAX_DEPTH = DOS_PATH_MAX / 2 + 1 };

struct Node;

enum KidState : uint8_t {
    KID_WAITING,  // not yet read ahead
    KID_AHEAD,    // node made: read, being read, or held by the walk
    KID_OWN,      // left to the walk, which opens it itself
    KID_PASSED,   // the walk has gone past it
};

struct Kid {
    uint32_t name;  // offset in the parent's names
    uint16_t shortLength;
    KidState state = KID_WAITING;
    ino_t ino;
    Node *node = nullptr;
};

enum NodeState : uint8_t { READING, READ, FAILED, HELD };

struct Node {
    Node *parent = nullptr;
    uint32_t index = 0;  // in the parent's kids
    // The kid indexes from the root: the node's place in the walk's preorder.
    uint32_t depth = 0;
    uint32_t key[MAX_DEPTH];
    std::string name, path;    // host name and host path
    ino_t ino = 0;             // as the parent listed it
    uint16_t shortLength = 0;  // of the short path from the drive's root
    NodeState state = READING;
    HeldDir dir{-1, FileId()};
    bool ownsFd = false;   // closed with the node (not the walk's, not the root's)
    bool counted = false;  // its descriptor counts against the window
    Listing *listing = nullptr;  // read, not yet taken
    size_t listingBytes = 0;
    bool listed = false;  // the kids are known
    std::string names;    // the kids' host names, each ended by a NUL
    std::vector<Kid> kids;
    uint32_t next = 0;    // the next kid to read ahead
    uint32_t cursor = 0;  // the next kid the walk may enter
    bool queued = false;  // in the frontier
    int busy = 0;         // workers reading kids through its descriptor
    bool released = false;  // the walk will not come here again
    bool freed = false;     // to be deleted
};

// The frontier holds the nodes with kids waiting to be read ahead, ordered
// by the place of their next kid in the walk's preorder: workers take the
// directory the walk will reach first.  It is short (about the nodes read
// and not yet walked through), so a sorted array serves.
bool sooner(const Node *a, const Node *b) {
    uint32_t n = std::min(a->depth, b->depth);
    for (uint32_t i = 0; i < n; i++)
        if (a->key[i] != b->key[i]) return a->key[i] < b->key[i];
    uint32_t x = a->depth > n ? a->key[n] : a->next;
    uint32_t y = b->depth > n ? b->key[n] : b->next;
    if (x != y) return x < y;
    // One is an ancestor of the other, and its next kid is the other's own
    // ancestor: already read, so never the case.
    return a->depth < b->depth;
}

// A mutex that spins a little before it sleeps: every hold is short, and
// a thread put to sleep at each meeting costs more than the hold.
class Lock {
public:
    Lock() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }

private:
    pthread_mutex_t m;
};

struct ReadAhead {
    // Set and read by the walk's thread only.
    bool active = false;   // a walk has a root
    bool started = false;  // workers were started for this walk
    bool declined = false;  // this walk runs without workers: not asked again for each directory
    int workerCount = 0;
    bool everyDirectory = false;
    Node *root = nullptr;
    uint32_t rootListing = 0;
    std::vector<Node *> byFd;  // descriptor -> the walk's node held through it
    std::vector<Node *> leaving;  // let go of by the walk, released at its next hold of the lock
    // Read by the workers, fixed while they run.
    std::vector<FileId> driveRoots;
    int descriptorLimit = WINDOW_DESCRIPTORS;

    Lock lock;
    // Workers wait for a directory to read (starved) or for room in the
    // window (blocked); the walk waits for a worker.  Each is woken only
    // when what it waits for is there: blocked workers once half the
    // window is free again, not at every directory the walk takes.
    std::condition_variable_any starvedWake, blockedWake, done;
    std::vector<std::thread> workers;
    bool stopping = false;
    int starved = 0, blocked = 0;
    bool walkWaits = false;
    std::vector<Node *> frontier;  // the soonest last
    std::vector<int> toClose;
    std::vector<Node *> freed;  // deleted once the lock is let go
    size_t bytes = 0;
    int descriptors = 0;
};

ReadAhead ra;
std::mutex hookLock;  // a test's hook is called by one worker at a time

typedef std::unique_lock<Lock> Held;

// The subdirectories of l that the walk will enter from node n, in the
// order of the listing.  Called before n is in the frontier, so by the
// one thread that has it.  The prune patterns are read at the start of the
// run and stay as they are while workers run.
void listKids(Node *n, const Listing &l) {
    n->listed = true;
    if (n->depth >= MAX_DEPTH) return;
    for (const Entry &e : l.entries) {
        if (!e.directory || e.gone) continue;
        size_t length = (n->shortLength ? n->shortLength + 1u : 0u) + strlen(e.shortName);
        if (length > DOS_PATH_MAX || pruned(e.name)) continue;
        Kid kid;
        kid.name = uint32_t(n->names.size());
        kid.shortLength = uint16_t(length);
        kid.ino = e.ino;
        n->names.append(e.name.c_str(), e.name.size() + 1);
        n->kids.push_back(kid);
    }
}

const char *kidName(const Node *n, const Kid &kid) { return n->names.c_str() + kid.name; }

// Makes the node of kid index of p: its place, name and path.
void placeKid(Node *k, Node *p, uint32_t index) {
    const Kid &kid = p->kids[index];
    k->parent = p;
    k->index = index;
    k->depth = p->depth + 1;
    memcpy(k->key, p->key, sizeof(uint32_t) * p->depth);
    k->key[p->depth] = index;
    k->name = kidName(p, kid);
    k->path = p->path;
    if (k->path.empty() || k->path.back() != '/') k->path += '/';
    k->path += k->name;
    k->ino = kid.ino;
    k->shortLength = kid.shortLength;
}

// A worker woken counts as awake at once: until it runs, the walk does not
// wake it again at every directory.
void wakeStarved(size_t count) {
    for (; count > 0 && ra.starved > 0; count--, ra.starved--) ra.starvedWake.notify_one();
}

bool windowFull() {
    return (ra.bytes >= WINDOW_BYTES || ra.descriptors >= ra.descriptorLimit) && !ra.walkWaits;
}

void wakeBlocked() {
    if (ra.blocked > 0 && ra.bytes <= WINDOW_BYTES / 2 && ra.descriptors <= ra.descriptorLimit / 2)
    {
        ra.blockedWake.notify_all();
        ra.blocked = 0;
    }
}

void unqueue(Node *n) {
    if (!n->queued) return;
    auto at = std::find(ra.frontier.begin(), ra.frontier.end(), n);
    ra.frontier.erase(at);
    n->queued = false;
}

// Puts n in the frontier at its next waiting kid, if it has one.
void requeue(Node *n) {
    unqueue(n);
    while (n->next < n->kids.size() && n->kids[n->next].state != KID_WAITING) n->next++;
    if (n->released || n->next >= n->kids.size()) return;
    auto at = std::lower_bound(ra.frontier.begin(), ra.frontier.end(), n,
                               [](const Node *a, const Node *b) { return sooner(b, a); });
    ra.frontier.insert(at, n);
    n->queued = true;
}

void tryFree(Node *n);

// The walk will not come to n again: n and what was read below it go.
void release(Node *n) {
    if (n->released) return;
    n->released = true;
    unqueue(n);
    for (Kid &kid : n->kids) {
        if (kid.node) release(kid.node);
        kid.state = KID_PASSED;
    }
    tryFree(n);
}

// Frees a released node once no worker reads it or through it, and no kid
// of it is left.
void tryFree(Node *n) {
    if (!n->released || n->freed || n->busy > 0 || n->state == READING) return;
    for (Kid &kid : n->kids)
        if (kid.node) return;  // freed first; it unlinks itself
    Node *parent = n->parent;
    if (parent && parent->kids[n->index].node == n) parent->kids[n->index].node = nullptr;
    if (n->ownsFd && n->dir.fd >= 0) ra.toClose.push_back(n->dir.fd);
    if (n->counted) ra.descriptors--;
    ra.bytes -= n->listingBytes;
    n->freed = true;
    ra.freed.push_back(n);
    if (parent) tryFree(parent);
}

// Deletes the nodes freed while the lock was held.
void deleteFreed(Held &held) {
    if (ra.freed.empty()) return;
    std::vector<Node *> gone;
    gone.swap(ra.freed);
    held.unlock();
    for (Node *n : gone) {
        delete n->listing;
        delete n;
    }
    held.lock();
}

// The walk let go of these nodes since it last held the lock.
void releaseLeaving() {
    for (Node *n : ra.leaving) release(n);
    ra.leaving.clear();
}

bool isDriveRoot(const FileId &id) {
    for (const FileId &r : ra.driveRoots)
        if (r == id) return true;
    return false;
}

// Opens and lists k without the lock: its parent stays while busy.  The
// directory must be the one the parent listed, on the parent's own file
// system and not another drive's root; anything else is left to the walk.
bool readKid(Node *k) {
    if (hostTestHook) {
        std::lock_guard<std::mutex> hook(hookLock);
        hostTestHook("read ahead", k->name.c_str());
    }
    const HeldDir &parent = k->parent->dir;
    int fd = openat(parent.fd, k->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_ino != k->ino ||
        st.st_dev != parent.id.dev || isDriveRoot(idOf(st))) {
        close(fd);
        return false;
    }
    k->dir = HeldDir{fd, idOf(st), uint32_t(st.st_mode)};
    Listing *l = new Listing;
    buildListing(l, k->path, fd, &k->dir.id);
    listKids(k, *l);
    k->listing = l;
    k->listingBytes = l->bytes + k->names.size() + k->kids.size() * sizeof(Kid);
    return true;
}

// Publishes what readKid found, with the lock held.
void finishKid(Node *k, bool read) {
    k->parent->busy--;
    if (!read) {
        k->state = FAILED;
        k->counted = false;
        k->listingBytes = 0;
        ra.descriptors--;
    } else {
        k->state = READ;
        ra.bytes += k->listingBytes;
        requeue(k);
        if (k->queued) wakeStarved(k->kids.size());
    }
    if (ra.walkWaits) ra.done.notify_one();
    // Released meanwhile: it goes now, and its parent with it when that
    // was released too.  A kid not released has a parent that was not.
    tryFree(k);
}

void closeAll(std::vector<int> &fds) {
    for (int fd : fds) close(fd);
    fds.clear();
}

void workerLoop() {
    std::vector<int> closing;
    Node *spare = nullptr;
    Held held(ra.lock);
    for (;;) {
        if (!ra.toClose.empty()) {
            closing.swap(ra.toClose);
            held.unlock();
            closeAll(closing);
            held.lock();
            continue;
        }
        if (ra.stopping) break;
        if (ra.frontier.empty()) {
            ra.starved++;
            ra.starvedWake.wait(held);
            continue;
        }
        // The window is full, unless the walk waits: then the frontier's
        // first is the directory it waits for, or one it needs sooner.
        if (windowFull()) {
            ra.blocked++;
            ra.blockedWake.wait(held);
            continue;
        }
        if (!spare) {
            held.unlock();
            spare = new Node;
            held.lock();
            continue;
        }
        // The soonest kid of the frontier is this worker's now.
        Node *p = ra.frontier.back();
        uint32_t index = p->next;
        Kid &kid = p->kids[index];
        Node *k = spare;
        spare = nullptr;
        kid.state = KID_AHEAD;
        kid.node = k;
        k->counted = true;
        k->ownsFd = true;
        p->busy++;
        ra.descriptors++;
        requeue(p);
        held.unlock();
        placeKid(k, p, index);
        bool read = readKid(k);
        held.lock();
        finishKid(k, read);
        deleteFreed(held);
    }
    held.unlock();
    delete spare;
}

int cpusAllowed() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

void startWorkers() {
    ra.started = true;
    for (int i = 0; i < ra.workerCount; i++) {
        try {
            ra.workers.emplace_back(workerLoop);
            hostCounters.readAheadWorkers++;
        } catch (...) {
            break;  // the walk reads on its own what no worker reads
        }
    }
}

Node *nodeOf(int fd) {
    return fd >= 0 && size_t(fd) < ra.byFd.size() ? ra.byFd[size_t(fd)] : nullptr;
}

void holdAs(int fd, Node *n) {
    if (size_t(fd) >= ra.byFd.size()) ra.byFd.resize(size_t(fd) + 1, nullptr);
    ra.byFd[size_t(fd)] = n;
}

// The walk starts in dir: the root of the tree, held by the drive's chain.
bool begin(const Path &p, const HeldDir &dir, const std::string &hostDir, const Listing *l) {
    int workers = hostReadAheadTest.workers;
    if (workers == 0) workers = std::min(cpusAllowed() - 1, MAX_WORKERS);
    if (workers <= 0 || fence.armed) return false;
    ra.workerCount = workers;
    ra.everyDirectory = hostReadAheadTest.everyDirectory;
    ra.driveRoots.clear();
    for (const Drive &d : drives)
        if (d.present && !d.root.empty()) ra.driveRoots.push_back(d.rootId);
    struct rlimit limit;
    ra.descriptorLimit = WINDOW_DESCRIPTORS;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur / 4 < rlim_t(ra.descriptorLimit))
        ra.descriptorLimit = int(limit.rlim_cur / 4);
    Node *root = new Node;
    root->path = hostDir;
    root->shortLength = uint16_t(shortPath(p).size());
    root->state = HELD;
    root->dir = dir;
    listKids(root, *l);
    ra.root = root;
    ra.rootListing = l->id;
    ra.active = true;
    holdAs(dir.fd, root);
    Held held(ra.lock);
    requeue(root);
    return true;
}

}  // namespace

void readAheadListed(const Path &p, const HeldDir &dir, const std::string &hostDir,
                     const Listing *l) {
    if (!ra.active) {
        // A wildcard move lists one directory as a walk does; the workers
        // start once the walk lists a second level.
        if (ra.declined) return;
        if (!begin(p, dir, hostDir, l)) ra.declined = true;
        else if (ra.everyDirectory) startWorkers();
        return;
    }
    Node *n = nodeOf(dir.fd);
    if (!n) return;
    // A node read ahead is listed, and what the workers wrote there was
    // published when the walk took it.
    if (!n->listed) {
        // Read by the walk itself: the kids are not in the frontier yet,
        // so no worker looks at them while they are made.
        listKids(n, *l);
        Held held(ra.lock);
        requeue(n);
        if (n->queued) wakeStarved(n->kids.size());
    }
    if (!ra.started) startWorkers();
}

bool readAheadEnter(const HeldDir &at, const Component &c, HeldDir &out) {
    if (!ra.active) return false;
    Node *p = nodeOf(at.fd);
    if (!p) return false;
    // Only the walk moves the cursor and only it releases nodes; the kids'
    // names and inodes stay as they were made.
    uint32_t j = p->cursor;
    while (j < p->kids.size() && c.name != kidName(p, p->kids[j])) j++;
    if (j == p->kids.size()) return false;
    Held held(ra.lock);
    releaseLeaving();
    if (p->released) return false;
    // The walk goes in listing order: what it passed over it will not enter.
    bool passedAny = j > p->cursor;
    for (uint32_t i = p->cursor; i < j; i++) {
        Kid &passed = p->kids[i];
        if (passed.node) release(passed.node);
        passed.state = KID_PASSED;
    }
    p->cursor = j + 1;
    Kid &kid = p->kids[j];
    if (kid.state == KID_WAITING && (!ra.everyDirectory || ra.workers.empty())) {
        // No worker has started on it: the walk reads it sooner itself.
        kid.state = KID_OWN;
        requeue(p);
        deleteFreed(held);
        return false;
    }
    if (passedAny) requeue(p);
    if (!kid.node || kid.node->state == READING) {
        ra.walkWaits = true;
        if (ra.blocked > 0) ra.blockedWake.notify_all();
        ra.blocked = 0;
        ra.done.wait(held, [&] { return kid.node && kid.node->state != READING; });
        ra.walkWaits = false;
    }
    Node *k = kid.node;
    if (k->state != READ || k->dir.id.ino != c.ino || k->dir.id.dev != at.id.dev) {
        release(k);
        kid.state = KID_OWN;
        deleteFreed(held);
        return false;
    }
    k->state = HELD;
    k->ownsFd = false;
    k->counted = false;
    ra.descriptors--;
    wakeBlocked();
    deleteFreed(held);
    held.unlock();
    holdAs(k->dir.fd, k);
    out = k->dir;
    return true;
}

void readAheadEntered(const HeldDir &at, const Component &c, const HeldDir &opened) {
    if (!ra.active) return;
    Node *p = nodeOf(at.fd);
    if (!p || p->cursor == 0) return;
    uint32_t j = p->cursor - 1;
    Node *k = new Node;
    Held held(ra.lock);
    Kid &kid = p->kids[j];
    if (p->released || kid.state != KID_OWN || kid.node || c.name != kidName(p, kid)) {
        held.unlock();
        delete k;
        return;
    }
    kid.state = KID_AHEAD;
    kid.node = k;
    held.unlock();
    placeKid(k, p, j);
    k->state = HELD;
    k->dir = opened;
    holdAs(opened.fd, k);
}

Listing *readAheadListing(int fd) {
    if (!ra.active) return nullptr;
    Node *n = nodeOf(fd);
    if (!n || !n->listing) return nullptr;
    Listing *l = n->listing;
    n->listing = nullptr;
    hostCounters.readAheadListings++;
    Held held(ra.lock);
    ra.bytes -= n->listingBytes;
    n->listingBytes = 0;
    wakeBlocked();
    return l;
}

bool readAheadClose(int fd) {
    if (!ra.active) return false;
    Node *n = nodeOf(fd);
    if (!n) return false;
    ra.byFd[size_t(fd)] = nullptr;
    if (n == ra.root) ra.root = nullptr;
    // Released with the walk's next hold of the lock: no worker reads
    // through the descriptor after that, and the last one closes it.
    n->ownsFd = true;
    ra.leaving.push_back(n);
    return true;
}

void readAheadWalkedThrough(const Listing *l) {
    if (ra.active && l->id == ra.rootListing) readAheadEnd();
}

void readAheadEnd() {
    ra.declined = false;
    if (!ra.active) return;
    Held held(ra.lock);
    ra.stopping = true;
    ra.starvedWake.notify_all();
    ra.blockedWake.notify_all();
    ra.starved = ra.blocked = 0;
    held.unlock();
    for (std::thread &t : ra.workers) t.join();
    ra.workers.clear();
    held.lock();
    releaseLeaving();
    // Every node is below the root, or was released with it; the walk's
    // own descriptors stay with the drive's chain.
    if (ra.root) release(ra.root);
    deleteFreed(held);
    closeAll(ra.toClose);
    ra.byFd.clear();
    ra.frontier.clear();
    ra.root = nullptr;
    ra.bytes = 0;
    ra.descriptors = 0;
    ra.stopping = false;
    ra.started = false;
    ra.active = false;
}

}  // namespace host
