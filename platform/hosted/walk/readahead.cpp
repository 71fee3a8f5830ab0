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
// guards it; the workers hold it only to pick directories and to publish
// what they read, and the walk's usual step (into a directory a worker has
// read, or one no worker has started on) takes no lock at all.  What the
// walk is done with (descriptors, listings, nodes) goes back to a worker:
// memory to the one whose heap it came from.
#include "platform/hosted/walk/readahead.h"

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
#include <mutex>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/hosted/host.h"
#include "platform/hosted/walk/aheadjob.h"
#include "platform/hosted/walk/walkwindow.h"

int hostCpusAllowed() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

namespace host {
namespace {

// Four workers keep the walk fed: a leaf costs the walk one stat, and more
// workers only contend for the process's descriptor table and for the
// hand-over (on 15 CPUs, 14 workers took three times as long as 4).
const int MAX_WORKERS = 4;
// The read-ahead lists kids 32 levels down, as deep as a DOS path of 63
// characters goes, which real trees seldom pass; below that the walk
// enters each directory itself, so a node's place stays small.
enum { MAX_DEPTH = 32 };
// What the walk may hold open itself: the root and a directory a level,
// the standard streams and the run's files, with room to spare.
enum { WALK_DESCRIPTORS = MAX_DEPTH + 32 };

struct Node;

enum KidState : uint8_t {
    KID_WAITING,  // not yet read ahead
    KID_AHEAD,    // node made: read, being read, or held by the walk
    KID_OWN,      // left to the walk, which opens it itself
    KID_PASSED,   // the walk has gone past it
};

// A kid's state and node change under the lock, but for the walk's own
// steps: it claims a waiting kid and takes one read ahead without the lock,
// so they are atomic.  The rest is fixed once the kids are listed.
struct Kid {
    uint32_t name = 0;  // offset in the parent's names
    uint16_t shortLength = 0;
    std::atomic<uint8_t> state{KID_WAITING};
    ino_t ino = 0;
    std::atomic<Node *> node{nullptr};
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
    std::atomic<uint8_t> state{READING};  // READ is published with all the node holds
    HeldDir dir;
    Fd own;  // dir's descriptor while the node holds it (not while the walk does)
    bool counted = false;  // its descriptor counts against the window
    std::unique_ptr<Listing> listing;  // read, not yet taken
    size_t listingBytes = 0;
    bool listed = false;  // the kids are known
    std::string names;    // the kids' host names, each ended by a NUL
    std::unique_ptr<Kid[]> kids;
    uint32_t kidCount = 0;
    uint32_t next = 0;    // the next kid to read ahead
    uint32_t cursor = 0;  // the next kid the walk may enter (the walk's alone)
    bool queued = false;  // in the frontier
    int busy = 0;         // workers reading kids through its descriptor
    bool released = false;  // the walk will not come here again
    bool freed = false;     // to be deleted
    int owner = -1;         // the worker that made it, which reuses it (-1: the walk)
};

// The frontier holds the nodes with kids waiting to be read ahead, ordered
// by the place of their next kid in the walk's preorder: workers take the
// directory the walk will reach first.  It is short (about the nodes read
// and not yet walked through), so a sorted array serves.
bool sooner(const Node *a, const Node *b) {
    return sooner(WalkPlace{a->key, a->depth, a->next}, WalkPlace{b->key, b->depth, b->next});
}

// The read-ahead's lock: every hold is short, so glibc's adaptive kind,
// which tries a few times before it sleeps, serves better than one that
// sleeps at each meeting.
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
    std::vector<Node *> byFd;  // descriptor -> the walk's node held through it
    std::vector<Node *> leaving;  // let go of by the walk, released at its next hold of the lock
    std::vector<std::unique_ptr<Listing>> walked;  // walked through, for the workers to free
    // Read by the workers, fixed while they run.
    std::vector<FileId> driveRoots;
    AheadRules rules;  // over driveRoots
    WalkWindow window;

    Lock lock;
    // Workers wait for a directory to read (starved) or for room in the
    // window (blocked); the walk waits for a worker.  Each is woken only
    // when what it waits for is there: blocked workers once half the
    // window is free again, not at every directory the walk takes.
    std::condition_variable_any starvedWake, blockedWake, done;
    std::vector<std::thread> workers;
    bool stopping = false;
    int starved = 0;
    std::atomic<int> blocked{0};
    bool walkWaits = false;
    // The walk meets a directory no worker has read while the workers wait
    // for room: the window holds directories the walk reaches later (a
    // parent's siblings read before its kids were known).  The workers then
    // read past the window, soonest first, until the walk takes a directory
    // read ahead again.
    std::atomic<bool> pastWindow{false};
    std::vector<Node *> frontier;  // the soonest last
    std::vector<int> toClose;
    // What the walk and the workers are done with, by the worker that made
    // it, which takes it back: memory goes back to the heap of the thread
    // that took it, without a lock between the threads' heaps.  The last
    // row is the walk's own.
    std::vector<std::vector<std::unique_ptr<Node>>> freed;
    std::vector<std::vector<std::unique_ptr<Listing>>> listingsToFree;
    // Changed by the walk without the lock too.
    std::atomic<size_t> bytes{0};
    std::atomic<int> descriptors{0};
};

// Asked of every close of a held directory, also by the drive table's
// chains when the program ends: never destroyed.
ReadAhead &ra = *new ReadAhead;
std::mutex hookLock;  // a test's hook is called by one worker at a time

typedef std::unique_lock<Lock> Held;

// The subdirectories of l that the walk will enter from node n, in the
// order of the listing.  Called before n is in the frontier, so by the
// one thread that has it.  The prune patterns are read at the start of the
// run and stay as they are while workers run.
void listKids(Node *n, const Listing &l) {
    n->listed = true;
    if (n->depth >= MAX_DEPTH) return;
    size_t base = n->shortLength ? n->shortLength + 1u : 0u;
    auto enters = [&](const Entry &e) {
        return e.directory && !e.gone && base + strlen(e.shortName) <= DOS_PATH_MAX && !pruned(e.name);
    };
    uint32_t count = 0;
    size_t bytes = 0;  // of the kids' names, which take their room at once
    for (const Entry &e : l.entries)
        if (enters(e)) {
            count++;
            bytes += e.name.size() + 1;
        }
    if (count == 0) return;
    n->names.reserve(n->names.size() + bytes);
    n->kids.reset(new Kid[count]);
    n->kidCount = count;
    uint32_t i = 0;
    for (const Entry &e : l.entries) {
        if (!enters(e)) continue;
        Kid &kid = n->kids[i++];
        kid.name = uint32_t(n->names.size());
        kid.shortLength = uint16_t(base + strlen(e.shortName));
        kid.ino = e.ino;
        n->names.append(e.name.c_str(), e.name.size() + 1);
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

bool windowFull() { return ra.window.full(ra.bytes, ra.descriptors, ra.walkWaits, ra.pastWindow); }

bool windowHalfFree() { return ra.window.halfFree(ra.bytes, ra.descriptors); }

// With the lock held.
void wakeBlocked() {
    if (ra.blocked > 0 && windowHalfFree()) {
        ra.blockedWake.notify_all();
        ra.blocked = 0;
    }
}

// By the walk, without the lock: it takes it only when there is someone
// to wake.  A worker that blocks just after the look is woken at a later
// step of the walk; the walk itself never waits for a blocked worker (it
// reads a directory itself that no worker has started on).
void wakeBlockedFromWalk() {
    if (ra.blocked > 0 && windowHalfFree()) {
        Held held(ra.lock);
        wakeBlocked();
    }
}

void unqueue(Node *n) {
    if (!n->queued) return;
    // Mostly the soonest, at the end.
    auto at = std::find(ra.frontier.rbegin(), ra.frontier.rend(), n);
    ra.frontier.erase(std::next(at).base());
    n->queued = false;
}

// Puts n in the frontier at its next waiting kid, if it has one.
void requeue(Node *n) {
    unqueue(n);
    while (n->next < n->kidCount && n->kids[n->next].state != KID_WAITING) n->next++;
    if (n->released || n->next >= n->kidCount) return;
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
    // A node being read has no kids yet that anyone knows of: its worker
    // is making them, and frees it with them once it is done.
    if (n->state != READING) {
        for (uint32_t i = 0; i < n->kidCount; i++) {
            Kid &kid = n->kids[i];
            if (Node *k = kid.node) release(k);
            kid.state = KID_PASSED;
        }
    }
    tryFree(n);
}

// Frees a released node once no worker reads it or through it, and no kid
// of it is left.
void tryFree(Node *n) {
    if (!n->released || n->freed || n->busy > 0 || n->state == READING) return;
    for (uint32_t i = 0; i < n->kidCount; i++)
        if (n->kids[i].node) return;  // freed first; it unlinks itself
    Node *parent = n->parent;
    if (parent && parent->kids[n->index].node == n) parent->kids[n->index].node = nullptr;
    if (n->own) ra.toClose.push_back(n->own.release());
    if (n->counted) ra.descriptors--;
    ra.bytes -= n->listingBytes;
    n->freed = true;
    ra.freed[size_t(n->owner < 0 ? ra.workerCount : n->owner)].emplace_back(n);
    if (parent) tryFree(parent);
}

void deleteAll(std::vector<std::unique_ptr<Node>> &nodes,
               std::vector<std::unique_ptr<Listing>> &listings) {
    nodes.clear();
    listings.clear();
}

// The walk let go of these nodes since it last held the lock.
void releaseLeaving() {
    for (Node *n : ra.leaving) release(n);
    ra.leaving.clear();
}

// The listings the walk is done with go to the workers, with the lock held.
void handOverListings() {
    for (std::unique_ptr<Listing> &l : ra.walked) {
        size_t row = size_t(l->builder < 0 ? ra.workerCount : l->builder);
        ra.listingsToFree[row].push_back(std::move(l));
    }
    ra.walked.clear();
}

// Opens and lists k without the lock: its parent stays while busy.  The
// directory must be the one the parent listed, on the parent's own file
// system and not another drive's root; anything else is left to the walk.
bool readKid(Node *k) {
    if (hostTest.hook) {
        std::lock_guard<std::mutex> hook(hookLock);
        hostTest.hook(HostStep::READ_AHEAD, k->name.c_str());
    }
    bool toList;
    if (!openAhead(k->parent->dir, k->name.c_str(), k->ino, ra.rules, k->dir, toList)) return false;
    k->own = Fd(k->dir.fd());
    if (!toList) {
        k->listed = true;
        return true;
    }
    std::unique_ptr<Listing> l(new Listing);
    l->builder = k->owner;
    // A directory too large to hold ahead is the walk's to list, through
    // the descriptor opened here (rewound first, as one that was read).
    struct WindowBound : ListingBound {
        bool more(size_t rawBytes) override { return ra.window.mayList(rawBytes); }
    } bound;
    if (!buildListing(l.get(), k->path, k->dir.fd(), &k->dir.id, &bound, k->dir.nameBytes))
        return true;
    listKids(k, *l);
    k->listingBytes = l->bytes + k->names.size() + k->kidCount * sizeof(Kid);
    k->listing = std::move(l);
    return true;
}

// Places and reads kid index of p as k.  Memory that runs out on the way
// leaves the kid to the walk, which reads it itself (and fails, as any run
// that meets a full memory, with the directory counted as not read):
// nothing half made of k stays.
bool readPicked(Node *k, Node *p, uint32_t index) {
    try {
        placeKid(k, p, index);
        return readKid(k);
    } catch (const std::bad_alloc &) {
        k->own.reset();
        k->dir = HeldDir();
        k->listing.reset();
        k->kids.reset();
        k->kidCount = 0;
        k->listed = false;
        return false;
    }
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
        // Counted and queued before READ is published: from then on the
        // walk may take the listing, and its bytes with it, without the
        // lock, and lists the kids itself of one left to it to list.
        ra.bytes += k->listingBytes;
        requeue(k);
        if (k->queued) wakeStarved(k->kidCount);
        k->state = READ;
    }
    if (ra.walkWaits) ra.done.notify_one();
    // Released meanwhile: it goes now, and its parent with it when that
    // was released too.  A kid not released has a parent that was not.
    tryFree(k);
}


// Closes descriptors a run at a time: close_range takes the table's lock
// once for a run of numbers, where close takes it for every one, and all
// the threads of the process open and close through that lock.
void closeAll(std::vector<int> &fds) {
    std::sort(fds.begin(), fds.end());
    for (size_t i = 0; i < fds.size();) {
        size_t j = i + 1;
        while (j < fds.size() && fds[j] == fds[j - 1] + 1) j++;
        if (j - i == 1 || close_range(unsigned(fds[i]), unsigned(fds[j - 1]), 0) != 0)
            for (size_t k = i; k < j; k++) close(fds[k]);
        i = j;
    }
    fds.clear();
}

// Each worker takes up to this many directories at one hold of the lock,
// and publishes them at the next.
enum { BATCH = 4 };

// The worker self's used nodes go (to the heap of the thread that made
// them: this one), and the first taken of its spares are made anew, outside
// the lock.  False when memory ran out for a node: the worker then stops
// reading ahead, and the walk reads on its own what no worker reads.
bool refillSpares(int self, Node **spares, int taken, std::vector<std::unique_ptr<Node>> &used) {
    used.clear();
    bool made = true;
    for (int i = 0; i < taken; i++) {
        spares[i] = new (std::nothrow) Node;
        if (spares[i]) spares[i]->owner = self;
        else made = false;
    }
    return made;
}

void workerLoop(int self) {
    std::vector<int> closing;
    std::vector<std::unique_ptr<Listing>> doneWith;
    std::vector<std::unique_ptr<Node>> used;  // nodes this worker made that are done with
    Node *spares[BATCH];
    std::vector<std::unique_ptr<Node>> none;
    bool shortOfMemory = !refillSpares(self, spares, BATCH, none);
    struct Pick {
        Node *kid, *parent;
        uint32_t index;
        bool read;
    } picks[BATCH];
    int picked = 0;
    Held held(ra.lock);
    while (!ra.stopping && !shortOfMemory) {
        for (int i = 0; i < picked; i++) finishKid(picks[i].kid, picks[i].read);
        picked = 0;
        // The soonest kids of the frontier are this worker's now, unless the
        // window is full (while the walk does not wait) or the walk has
        // just claimed one for itself.
        bool claimed = false;
        while (picked < BATCH && !ra.frontier.empty() && !windowFull()) {
            Node *p = ra.frontier.back();
            uint32_t index = p->next;
            Kid &kid = p->kids[index];
            uint8_t waiting = KID_WAITING;
            if (kid.state.compare_exchange_strong(waiting, KID_AHEAD)) {
                Node *k = spares[picked];
                kid.node = k;
                k->counted = true;
                p->busy++;
                ra.descriptors++;
                picks[picked++] = Pick{k, p, index, false};
            } else {
                claimed = true;
            }
            requeue(p);
        }
        closing.swap(ra.toClose);
        used.swap(ra.freed[size_t(self)]);
        doneWith.swap(ra.listingsToFree[size_t(self)]);
        if (!picked && closing.empty() && used.empty() && doneWith.empty()) {
            if (claimed) continue;  // the walk took that kid: look again
            if (ra.frontier.empty()) {
                ra.starved++;
                ra.starvedWake.wait(held);
            } else {
                ra.blocked++;
                ra.blockedWake.wait(held);
            }
            continue;
        }
        held.unlock();
        closeAll(closing);
        doneWith.clear();
        shortOfMemory = !refillSpares(self, spares, picked, used);
        for (int i = 0; i < picked; i++) picks[i].read = readPicked(picks[i].kid, picks[i].parent, picks[i].index);
        held.lock();
    }
    for (int i = 0; i < picked; i++) finishKid(picks[i].kid, picks[i].read);
    held.unlock();
    for (Node *n : spares) delete n;
}

void startWorkers() {
    ra.started = true;
    ra.workers.reserve(size_t(ra.workerCount));
    for (int i = 0; i < ra.workerCount; i++) {
        std::thread t;
        // The walk reads on its own what no worker reads.
        if (!hostStartThread(t, [i] { workerLoop(i); })) break;
        ra.workers.push_back(std::move(t));
        hostCounters.readAheadWorkers++;
    }
}

Node *nodeOf(int fd) {
    return fd >= 0 && size_t(fd) < ra.byFd.size() ? ra.byFd[size_t(fd)] : nullptr;
}

void holdAs(int fd, Node *n) {
    if (size_t(fd) >= ra.byFd.size()) ra.byFd.resize(size_t(fd) + 1, nullptr);
    ra.byFd[size_t(fd)] = n;
}

// The walk lets go of n, released at its next hold of the lock.
void letGo(Node *n);

// The walk takes k, read ahead: its descriptor is the walk's now.  No
// worker changes a node once it is read, but for its frontier fields.
bool take(Node *k, HeldDir &out) {
    hostCounters.readAheadSteps++;
    if (ra.pastWindow) ra.pastWindow = false;
    k->state = HELD;
    k->own.release();
    k->counted = false;
    ra.descriptors--;
    wakeBlockedFromWalk();
    out = k->dir;
    // A leaf read ahead without a descriptor has nothing below it to read:
    // the walk lets go of its node at once.
    if (k->dir.fd() < 0) letGo(k);
    else holdAs(k->dir.fd(), k);
    return true;
}

// The walk starts in dir: the root of the tree, held by the drive's chain.
bool begin(const Path &p, const HeldDir &dir, const std::string &hostDir, const Listing *l) {
    int workers = hostTest.readAhead.workers;
    if (workers == 0) workers = std::min(hostCpusAllowed() - 1, MAX_WORKERS);
    if (workers <= 0 || fence.armed) return false;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(WALK_DESCRIPTORS + 8))
        return false;
    ra.workerCount = workers;
    ra.freed.clear();
    ra.freed.resize(size_t(workers) + 1);
    ra.listingsToFree.clear();
    ra.listingsToFree.resize(size_t(workers) + 1);
    ra.everyDirectory = hostTest.readAhead.everyDirectory;
    ra.driveRoots.clear();
    for (const Drive &d : drives)
        if (d.present && !d.root.empty()) ra.driveRoots.push_back(d.rootId);
    // The walk lists the current drive's directories.
    const Drive &walked = drives[currentDrive];
    ra.rules.leafLinks = walked.leafSign == LeafSign::LINKS && !walked.chain.empty();
    ra.rules.leafEmpty = walked.leafSign == LeafSign::EMPTY && !walked.chain.empty();
    ra.rules.rootDev = ra.rules.leafSign() != LeafSign::NONE ? walked.chain[0].id.dev : 0;
    ra.rules.driveRoots = ra.driveRoots.data();
    ra.rules.driveRootCount = ra.driveRoots.size();
    // The walk's own descriptors come first: its chain of held directories
    // (one a level) and the files of the run.  Where the process may open
    // too few for a window beside them, the walk goes alone: a walk whose
    // open fails passes over that directory.
    uint64_t openMax = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) openMax = limit.rlim_cur;
    ra.window.fit(openMax, WALK_DESCRIPTORS, hostTest.readAhead.window);
    Node *root = new Node;
    root->path = hostDir;
    root->shortLength = uint16_t(shortPath(p).size());
    root->state = HELD;
    root->dir = dir;
    listKids(root, *l);
    ra.root = root;
    ra.active = true;
    holdAs(dir.fd(), root);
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
    Node *n = nodeOf(dir.fd());
    if (!n) return;
    // A node read ahead is listed, and what the workers wrote there was
    // published when the walk took it.
    if (!n->listed) {
        // Read by the walk itself: the kids are not in the frontier yet,
        // so no worker looks at them while they are made.
        listKids(n, *l);
        Held held(ra.lock);
        requeue(n);
        if (n->queued) wakeStarved(n->kidCount);
    }
    if (!ra.started) startWorkers();
}

bool readAheadEnter(const HeldDir &at, const Component &c, HeldDir &out) {
    if (!ra.active) return false;
    Node *p = nodeOf(at.fd());
    if (!p || p->released) return false;
    // Only the walk moves the cursor and only it releases nodes; the kids'
    // names and inodes stay as they were made.
    uint32_t j = p->cursor;
    while (j < p->kidCount && c.name != kidName(p, p->kids[j])) j++;
    if (j == p->kidCount) return false;
    Kid &kid = p->kids[j];
    // The usual step, without the lock: the next kid, which no worker has
    // started on (the walk claims it and opens it itself) or which a worker
    // has read.
    if (j == p->cursor) {
        uint8_t state = kid.state;
        if (state == KID_WAITING && !ra.everyDirectory &&
            kid.state.compare_exchange_strong(state, KID_OWN)) {
            p->cursor = j + 1;
            if (ra.blocked > 0 && !ra.pastWindow) {
                ra.pastWindow = true;
                Held held(ra.lock);
                ra.blockedWake.notify_all();
                ra.blocked = 0;
            }
            return false;
        }
        // Read already: taken without the lock.  One still being read is
        // waited for below, asleep until its worker publishes it.
        Node *k = kid.node;
        if (state == KID_AHEAD && k && k->state == READ && k->ino == c.ino &&
            k->dir.id.dev == at.id.dev) {
            p->cursor = j + 1;
            return take(k, out);
        }
    }
    Held held(ra.lock);
    releaseLeaving();
    // The walk goes in listing order: what it passed over it will not enter.
    bool passedAny = j > p->cursor;
    for (uint32_t i = p->cursor; i < j; i++) {
        Kid &passed = p->kids[i];
        if (Node *n = passed.node) release(n);
        passed.state = KID_PASSED;
    }
    p->cursor = j + 1;
    if (passedAny) requeue(p);
    uint8_t waiting = KID_WAITING;
    bool wait = ra.everyDirectory && !ra.workers.empty() && ra.descriptors < ra.window.descriptors;
    if (!wait && kid.state.compare_exchange_strong(waiting, KID_OWN)) {
        // No worker has started on it: the walk reads it sooner itself.
        return false;
    }
    auto settled = [&] {
        Node *n = kid.node;
        return n && n->state != READING;
    };
    if (!settled() && !ra.everyDirectory) {
        // Its worker is still at it, or at the rest of its batch, or was put
        // off its CPU on a loaded machine: the walk reads the directory
        // itself rather than wait (a leaf costs it a stat), and the worker's
        // read goes once it is done.
        if (kid.node) release(kid.node);
        kid.node = nullptr;
        kid.state = KID_OWN;
        return false;
    }
    if (!settled()) {
        ra.walkWaits = true;
        if (ra.blocked > 0) ra.blockedWake.notify_all();
        ra.blocked = 0;
        ra.done.wait(held, settled);
        ra.walkWaits = false;
    }
    Node *k = kid.node;
    if (k->state != READ || k->ino != c.ino || k->dir.id.dev != at.id.dev) {
        release(k);
        kid.state = KID_OWN;
        return false;
    }
    held.unlock();
    return take(k, out);
}

void readAheadEntered(const HeldDir &at, const Component &c, const HeldDir &opened) {
    if (!ra.active) return;
    Node *p = nodeOf(at.fd());
    if (!p || p->released || p->cursor == 0) return;
    uint32_t j = p->cursor - 1;
    Kid &kid = p->kids[j];
    // A kid the walk claimed is left alone by the workers.
    if (kid.state != KID_OWN || kid.node || c.name != kidName(p, kid)) return;
    Node *k = new Node;
    placeKid(k, p, j);
    k->state = HELD;
    k->dir = opened;
    kid.node = k;
    kid.state = KID_AHEAD;
    holdAs(opened.fd(), k);
}

std::unique_ptr<Listing> readAheadListing(int fd) {
    if (!ra.active) return nullptr;
    Node *n = nodeOf(fd);
    if (!n || !n->listing) return nullptr;
    std::unique_ptr<Listing> l = std::move(n->listing);
    ra.bytes -= n->listingBytes;
    n->listingBytes = 0;
    wakeBlockedFromWalk();
    return l;
}

bool readAheadClose(int fd) {
    if (!ra.active) return false;
    Node *n = nodeOf(fd);
    if (!n) return false;
    ra.byFd[size_t(fd)] = nullptr;
    if (n == ra.root) ra.root = nullptr;
    // Released with the walk's next hold of the lock, a few at a time: no
    // worker reads through the descriptor after that, and the last one
    // closes it.
    n->own = Fd(fd);
    letGo(n);
    return true;
}

namespace {
void letGo(Node *n) {
    ra.leaving.push_back(n);
    if (ra.leaving.size() >= ra.window.batchClose) {
        std::vector<std::unique_ptr<Node>> nodes;
        std::vector<std::unique_ptr<Listing>> listings;
        Held held(ra.lock);
        releaseLeaving();
        handOverListings();
        // A waiting worker closes them; the walk itself only when they pile up.
        if (ra.toClose.size() >= ra.window.batchClose) {
            if (ra.starved > 0) {
                ra.starvedWake.notify_one();
                ra.starved--;
            } else if (ra.blocked > 0) {
                ra.blockedWake.notify_one();
            }
        }
        nodes.swap(ra.freed[size_t(ra.workerCount)]);
        listings.swap(ra.listingsToFree[size_t(ra.workerCount)]);
        std::vector<int> closing;
        if (ra.toClose.size() >= 4 * ra.window.batchClose) closing.swap(ra.toClose);
        held.unlock();
        deleteAll(nodes, listings);
        closeAll(closing);
    }
}
}  // namespace

void readAheadDispose(std::unique_ptr<Listing> l) {
    // Built on the workers, their memory is best given back there; and a
    // walk frees one for every directory it enters.  One the walk built is
    // its own to free, now: kept for a batch that only the walk's steps
    // into directories read ahead bring, the listings of large directories
    // it read itself would pile up.  The workers' are handed over a batch
    // at a time, and wake a waiting worker to free them.
    if (!ra.active || ra.workers.empty() || l->builder < 0) return;
    ra.walked.push_back(std::move(l));
    if (ra.walked.size() >= ra.window.batchClose) {
        Held held(ra.lock);
        handOverListings();
        wakeStarved(1);
    }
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
    handOverListings();
    // Every node is below the root, or was released with it; the walk's
    // own descriptors stay with the drive's chain.
    if (ra.root) release(ra.root);
    for (size_t i = 0; i < ra.freed.size(); i++) deleteAll(ra.freed[i], ra.listingsToFree[i]);
    closeAll(ra.toClose);
    ra.byFd.clear();
    ra.frontier.clear();
    ra.root = nullptr;
    ra.bytes = 0;
    ra.descriptors = 0;
    ra.stopping = false;
    ra.pastWindow = false;
    ra.started = false;
    ra.active = false;
}

}  // namespace host
