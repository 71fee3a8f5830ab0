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
// This file is the walk's side.  The tree of the directories known to the
// read-ahead mirrors the walk: the root is the directory the walk started
// in, and each node's kids are the subdirectories of its listing that the
// walk will enter.  The workers, the order they read in and the window are
// the queue's (aheadqueue.cpp), whose lock guards the tree; the walk's
// usual step (into a directory a worker has read, or one no worker has
// started on) takes no lock at all.  What the walk is done with
// (descriptors, listings, nodes) goes back to a worker: memory to the one
// whose heap it came from.
#include "platform/hosted/walk/readahead.h"

#include <sched.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/hosted/host.h"
#include "platform/hosted/walk/aheadqueue.h"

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
// But where the walk's directories come from the disk (a cold cache), each
// worker waits for its reads, and more of them keep more reads in flight:
// once the walk has read DISK_SIGN from the disk, it starts workers up to
// DISK_WORKERS (on 15 CPUs a cold scan took 300 ms with 8 workers, 430 ms
// with 4 and 375 ms with 14), and its window grows DISK_WINDOW times as
// wide, so that the workers wait less for room while the walk waits for
// the disk (340 against 300 ms).  The process's blocks read in are looked
// at every DISK_LOOK steps of the walk; a warm walk reads none.
const int DISK_WORKERS = 8;
const int DISK_WINDOW = 4;
enum { DISK_LOOK = 128, DISK_SIGN = 512 };  // steps; blocks of 512 bytes
enum { MAX_DEPTH = AHEAD_MAX_DEPTH };
// What the walk may hold open itself: the root and a directory a level,
// the standard streams and the run's files, with room to spare.
enum { WALK_DESCRIPTORS = MAX_DEPTH + 32 };
// A node with this many kids is let go of without waiting for a batch.
enum { WIDE_KIDS = 4096 };

typedef AheadNode Node;
typedef AheadKid Kid;

// The walk's side of the read-ahead, set and read by the walk's thread
// only, and the queue its workers take their jobs from.
struct ReadAhead {
    bool active = false;   // a walk has a root
    bool started = false;  // workers were started for this walk
    bool declined = false;  // this walk runs without workers: not asked again for each directory
    bool everyDirectory = false;
    int workers = 0;      // started first
    int diskWorkers = 0;  // started once the walk reads from the disk (0: none more)
    long blocksAtStart = 0;  // the process's blocks read in when the walk began
    bool diskShown = false;  // a test's walk takes itself to read from the disk
    uint32_t steps = 0;      // of the walk, to the next look at the blocks read in
    uint64_t openMax = 0;    // descriptors the process may open (0: no bound)
    Node *root = nullptr;
    std::vector<Node *> byFd;  // descriptor -> the walk's node held through it
    std::vector<Node *> leaving;  // let go of by the walk, released at its next hold of the lock
    std::vector<std::unique_ptr<Listing>> walked;  // walked through, for the workers to free
    // Read by the workers, fixed while they run.
    std::vector<FileId> driveRoots;
    AheadQueue queue;
};

ReadAhead ra;

// The subdirectories of l that the walk will enter from node n, in the
// order of the listing.  Called before n is in the frontier, so by the
// one thread that has it.  The prune patterns are read at the start of the
// run and stay as they are while workers run.
void listKids(Node *n, const Listing &l) {
    n->listed = true;
    if (n->depth >= MAX_DEPTH) return;
    size_t base = n->shortLength ? n->shortLength + 1u : 0u;
    auto enters = [&](const Entry &e) {
        return e.directory && !e.gone && base + strlen(e.shortName) <= DOS_PATH_MAX && !pruned(e.nameText);
    };
    uint32_t count = 0;
    for (const Entry &e : l.entries) count += enters(e);
    if (count == 0) return;
    n->names = l.names;
    n->kids.reset(new Kid[count]);
    n->kidCount = count;
    uint32_t i = 0;
    for (const Entry &e : l.entries) {
        if (!enters(e)) continue;
        Kid &kid = n->kids[i++];
        kid.name = uint32_t(e.nameText - l.names.data());
        kid.shortLength = uint16_t(base + strlen(e.shortName));
        kid.ino = e.ino;
    }
}

void tryFree(Node *n);

// The walk will not come to n again: n and what was read below it go.
// With the queue's lock held.
void release(Node *n) {
    if (n->released) return;
    n->released = true;
    ra.queue.unqueue(n);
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
// of it is left.  With the queue's lock held.
void tryFree(Node *n) {
    if (!n->released || n->freed || n->busy > 0 || n->state == READING) return;
    for (uint32_t i = 0; i < n->kidCount; i++)
        if (n->kids[i].node) return;  // freed first; it unlinks itself
    Node *parent = n->parent;
    if (parent && parent->kids[n->index].node == n) parent->kids[n->index].node = nullptr;
    if (n->own) ra.queue.closeLater(n->own.release());
    if (n->counted) ra.queue.descriptors--;
    ra.queue.bytes -= n->listingBytes;
    n->freed = true;
    // A wide directory's kids, and the names of its listing that they
    // keep, are the most the read-ahead holds.  Nobody looks at them once
    // the node is freed, so they go now, on whichever thread frees it:
    // handed back with the node, one a worker made would stay until that
    // worker next takes the lock, which may be after the walk has listed
    // the next wide directory beside them.
    if (n->kidCount >= WIDE_KIDS) {
        n->kids.reset();
        n->kidCount = 0;
        n->names = SharedNames();
    }
    ra.queue.free(n);
    if (parent) tryFree(parent);
}

// The walk let go of these nodes since it last held the lock.
void releaseLeaving() {
    for (Node *n : ra.leaving) release(n);
    ra.leaving.clear();
}

// The listings the walk is done with go to the workers, with the lock held.
void handOverListings() {
    for (std::unique_ptr<Listing> &l : ra.walked) ra.queue.free(std::move(l));
    ra.walked.clear();
}

// The blocks of 512 bytes the process has read from its disks so far
// (-1: not known).
long blocksReadIn() {
    struct rusage use;
    return getrusage(RUSAGE_SELF, &use) == 0 ? long(use.ru_inblock) : -1;
}

void startWorkers() {
    ra.started = true;
    hostCounters.readAheadWorkers += ra.queue.start(ra.workers);
    if (ra.diskWorkers > 0 && !ra.diskShown) {
        ra.blocksAtStart = blocksReadIn();
        if (ra.blocksAtStart < 0) ra.diskWorkers = 0;
    }
}

// Every DISK_LOOK steps, until the walk is seen to read from the disk and
// gets its disk workers.
void lookAtDisk() {
    if (ra.diskWorkers == 0 || !ra.started || ++ra.steps < DISK_LOOK) return;
    ra.steps = 0;
    if (!ra.diskShown) {
        long blocks = blocksReadIn();
        if (blocks < 0 || blocks - ra.blocksAtStart < DISK_SIGN) return;
    }
    WalkWindow wide;
    wide.fit(ra.openMax, WALK_DESCRIPTORS, hostTest.readAhead.window, DISK_WINDOW);
    ra.queue.widen(wide);
    hostCounters.readAheadWorkers += ra.queue.start(ra.diskWorkers);
    ra.diskWorkers = 0;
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
    k->state = HELD;
    k->own.release();
    k->counted = false;
    ra.queue.descriptors--;
    ra.queue.taken();
    out = k->dir;
    // A leaf read ahead without a descriptor has nothing below it to read:
    // the walk lets go of its node at once.
    if (k->dir.fd() < 0) letGo(k);
    else holdAs(k->dir.fd(), k);
    return true;
}

// The walk starts in dir: the root of the tree, held by the drive's chain.
bool begin(const Path &p, const HeldDir &dir, const std::string &hostDir, const Listing *l) {
    int workers = hostTest.readAhead.workers, diskWorkers = 0;
    ra.diskShown = false;
    if (workers == 0) {
        workers = std::min(hostCpusAllowed() - 1, MAX_WORKERS);
        diskWorkers = std::min(hostCpusAllowed() - 1, DISK_WORKERS);
        if (diskWorkers <= workers) diskWorkers = 0;
    } else if (hostTest.readAhead.diskWorkers > 0) {
        diskWorkers = workers + hostTest.readAhead.diskWorkers;
        ra.diskShown = true;
    }
    if (workers <= 0 || fence.armed) return false;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(WALK_DESCRIPTORS + 8))
        return false;
    ra.everyDirectory = hostTest.readAhead.everyDirectory;
    ra.driveRoots.clear();
    for (const Drive &d : drives)
        if (d.present && !d.root.empty()) ra.driveRoots.push_back(d.rootId);
    // The walk lists the current drive's directories.
    const Drive &walked = drives[currentDrive];
    AheadRules rules;
    rules.leafLinks = walked.leafSign == LeafSign::LINKS && !walked.chain.empty();
    rules.leafEmpty = walked.leafSign == LeafSign::EMPTY && !walked.chain.empty();
    rules.inodesTrue = !walked.chain.empty() && listedInodesTrue(walked.chain[0]);
    rules.rootDev = walked.chain.empty() ? 0 : walked.chain[0].id.dev;
    rules.driveRoots = ra.driveRoots.data();
    rules.driveRootCount = ra.driveRoots.size();
    ra.workers = workers;
    ra.diskWorkers = diskWorkers;
    ra.steps = 0;
    ra.queue.prepare(std::max(workers, diskWorkers), rules, AheadClient{listKids, tryFree});
    // The walk's own descriptors come first: its chain of held directories
    // (one a level) and the files of the run.  Where the process may open
    // too few for a window beside them, the walk goes alone: a walk whose
    // open fails passes over that directory.
    uint64_t openMax = 0;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) openMax = limit.rlim_cur;
    ra.queue.window.fit(openMax, WALK_DESCRIPTORS, hostTest.readAhead.window);
    ra.openMax = openMax;
    Node *root = new Node;
    root->path = hostDir;
    root->shortLength = uint16_t(shortPath(p).size());
    root->state = HELD;
    root->dir = dir;
    listKids(root, *l);
    ra.root = root;
    ra.active = true;
    holdAs(dir.fd(), root);
    AheadHeld held(ra.queue.lock);
    ra.queue.queue(root);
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
        AheadHeld held(ra.queue.lock);
        ra.queue.offer(n);
    }
    if (!ra.started) startWorkers();
}

bool readAheadEnter(const HeldDir &at, const Component &c, HeldDir &out) {
    if (!ra.active) return false;
    lookAtDisk();
    Node *p = nodeOf(at.fd());
    if (!p || p->released) return false;
    // Only the walk moves the cursor and only it releases nodes; the kids'
    // names and inodes stay as they were made.
    uint32_t j = p->cursor;
    while (j < p->kidCount && c.name != p->kidName(p->kids[j])) j++;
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
            ra.queue.passWindow();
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
    AheadHeld held(ra.queue.lock);
    releaseLeaving();
    // The walk goes in listing order: what it passed over it will not enter.
    bool passedAny = j > p->cursor;
    for (uint32_t i = p->cursor; i < j; i++) {
        Kid &passed = p->kids[i];
        if (Node *n = passed.node) release(n);
        passed.state = KID_PASSED;
    }
    p->cursor = j + 1;
    if (passedAny) ra.queue.queue(p);
    uint8_t waiting = KID_WAITING;
    bool wait = ra.everyDirectory && ra.queue.running() &&
                ra.queue.descriptors < ra.queue.window.descriptors;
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
    ra.queue.await(held, settled);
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
    if (kid.state != KID_OWN || kid.node || c.name != p->kidName(kid)) return;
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
    ra.queue.bytes -= n->listingBytes;
    n->listingBytes = 0;
    ra.queue.roomMade();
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
    // A node of many kids goes at once rather than with a batch: its kids
    // are the most it holds, and kept they would stand beside those of the
    // next wide directory the walk lists.
    if (ra.leaving.size() >= ra.queue.window.batchClose || n->kidCount >= WIDE_KIDS) {
        std::vector<std::unique_ptr<Node>> nodes;
        std::vector<std::unique_ptr<Listing>> listings;
        std::vector<int> closing;
        AheadHeld held(ra.queue.lock);
        releaseLeaving();
        handOverListings();
        ra.queue.takeWalksChores(nodes, listings, closing);
        held.unlock();
        nodes.clear();
        listings.clear();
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
    if (!ra.active || !ra.queue.running() || l->builder < 0) return;
    ra.walked.push_back(std::move(l));
    if (ra.walked.size() >= ra.queue.window.batchClose) {
        AheadHeld held(ra.queue.lock);
        handOverListings();
        ra.queue.wakeIdle(1);
    }
}

void readAheadEnd() {
    ra.declined = false;
    if (!ra.active) return;
    ra.queue.stop();
    AheadHeld held(ra.queue.lock);
    releaseLeaving();
    handOverListings();
    // Every node is below the root, or was released with it; the walk's
    // own descriptors stay with the drive's chain.
    if (ra.root) release(ra.root);
    ra.queue.clear();
    ra.byFd.clear();
    ra.root = nullptr;
    ra.started = false;
    ra.active = false;
}

}  // namespace host
