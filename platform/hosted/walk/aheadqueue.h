// The scan read-ahead's work queue (aheadqueue.cpp): worker threads that
// take the jobs "open this name under that descriptor, check it is what
// was listed, and list it", soonest in the walk's order first and within a
// window, and publish what they read where the name was listed.  The
// walk's side (readahead.cpp) says what is queued, takes what was read and
// lets go of what it passed; the queue knows nothing of the walk's steps.
// Private to platform/hosted.
#ifndef QD_PLATFORM_HOSTED_WALK_AHEADQUEUE_H
#define QD_PLATFORM_HOSTED_WALK_AHEADQUEUE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hosted/hostfs.h"
#include "platform/hosted/walk/aheadjob.h"
#include "platform/hosted/walk/walkwindow.h"

namespace host {

// Names are read ahead 32 levels down, as deep as a DOS path of 63
// characters goes, which real trees seldom pass; below that the walk
// enters each directory itself, so a node's place stays small.
enum { AHEAD_MAX_DEPTH = 32 };

struct AheadNode;

enum KidState : uint8_t {
    KID_WAITING,  // a job of the queue, not yet taken
    KID_AHEAD,    // node made: read, being read, or held by the walk
    KID_OWN,      // left to the walk, which opens it itself
    KID_PASSED,   // the walk has gone past it
};

// A subdirectory listed in a node.  Its state and node change under the
// queue's lock, but for the walk's own steps: it claims a waiting kid and
// takes one read ahead without the lock, so they are atomic.  The rest is
// fixed once the kids are listed.
struct AheadKid {
    uint32_t name = 0;  // offset of its NUL-ended name in the parent's names
    uint16_t shortLength = 0;
    std::atomic<uint8_t> state{KID_WAITING};
    ino_t ino = 0;
    std::atomic<AheadNode *> node{nullptr};
};

enum NodeState : uint8_t { READING, READ, FAILED, HELD };

// A directory known to the read-ahead: read by a worker (or being read,
// or refused), or held by the walk.
struct AheadNode {
    AheadNode *parent = nullptr;
    uint32_t index = 0;  // in the parent's kids
    // The kid indexes from the root: the node's place in the walk's preorder.
    uint32_t depth = 0;
    uint32_t key[AHEAD_MAX_DEPTH];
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
    SharedNames names;    // the kids' host names: those of the listing they were listed in
    std::unique_ptr<AheadKid[]> kids;
    uint32_t kidCount = 0;
    uint32_t next = 0;    // the next kid to read ahead
    uint32_t cursor = 0;  // the next kid the walk may enter (the walk's alone)
    bool queued = false;  // in the frontier
    int busy = 0;         // workers reading kids through its descriptor
    bool released = false;  // the walk will not come here again
    bool freed = false;     // to be deleted
    int owner = -1;         // the worker that made it, whose heap it goes back to (-1: the walk)

    const char *kidName(const AheadKid &kid) const { return names.data() + kid.name; }
};

// The lock of the queue: every hold is short, so glibc's adaptive kind,
// which tries a few times before it sleeps, serves better than one that
// sleeps at each meeting.
class AheadLock {
public:
    AheadLock();
    AheadLock(const AheadLock &) = delete;
    AheadLock &operator=(const AheadLock &) = delete;
    void lock() { pthread_mutex_lock(&m); }
    void unlock() { pthread_mutex_unlock(&m); }

private:
    pthread_mutex_t m;
};
typedef std::unique_lock<AheadLock> AheadHeld;

// What the queue asks of the walk's side, with the lock held but for
// listKids: which kids of a node just read the walk will enter (made
// before the node is queued, by the one thread that has it), and what
// becomes of a node once a worker is done with it (released meanwhile, it
// may go).
struct AheadClient {
    void (*listKids)(AheadNode *n, const Listing &l);
    void (*settle)(AheadNode *n);
};

class AheadQueue {
public:
    // For a walk: workers at most (one row each, and one for the walk, of
    // what goes back to the heap it came from), with rules over roots.
    void prepare(int workers, const AheadRules &rules, AheadClient client);
    // Starts workers until count of them run (at most those prepared for):
    // how many did start now (none at all: the walk goes alone).  By the
    // walk's thread only, while it walks, to add workers to those running.
    int start(int count);
    int start() { return start(workerCount); }
    bool running() const { return !threads.empty(); }
    // Stops the workers and waits for them: what they were reading is
    // published, what was queued stays unread.  With the lock not held.
    void stop();

    AheadLock lock;

    // ---- with the lock held --------------------------------------------
    // Puts n in the frontier at its next waiting kid, if it has one.
    void queue(AheadNode *n);
    // The same for a node just listed, waking a worker for each of its kids.
    void offer(AheadNode *n);
    void unqueue(AheadNode *n);
    // The walk waits until ready() while the workers may read past the
    // window; ready is asked with the lock held.
    template <class Ready>
    void await(AheadHeld &held, Ready ready) {
        if (ready()) return;
        walkWaits = true;
        wakeAllBlocked();
        done.wait(held, ready);
        walkWaits = false;
    }
    // n goes: to the heap of the thread that made it.
    void free(AheadNode *n);
    // l, which the walk is done with, goes to the heap of its builder.
    void free(std::unique_ptr<Listing> l);
    // Wakes up to count workers waiting for a directory to read (or for
    // something to free).
    void wakeIdle(size_t count) { wakeStarved(count); }
    // fd is closed by a worker, a run of them at a time.
    void closeLater(int fd) { toClose.push_back(fd); }
    // The walk's own row of what goes back to its heap, taken to be freed
    // without the lock, with the descriptors to close when they pile up.
    void takeWalksChores(std::vector<std::unique_ptr<AheadNode>> &nodes,
                         std::vector<std::unique_ptr<Listing>> &listings, std::vector<int> &closing);
    // Drops whatever is left for the heaps and closes every descriptor
    // handed over, once the workers are stopped.
    void clear();

    // ---- without the lock, by the walk -----------------------------------
    // The walk has taken a directory read ahead: the window has room again,
    // and the workers read within it again.
    void taken();
    // The walk has taken bytes read ahead: the window has room again.
    void roomMade();
    // The window becomes wide (fitted anew, see WalkWindow::fit), and the
    // workers waiting for room go on.
    void widen(const WalkWindow &wide);
    // The walk opens a directory itself while workers wait for room: they
    // may read past the window until the walk takes one read ahead again.
    void passWindow();

    WalkWindow window;
    // What is held ahead of the walk, read and not yet taken; changed by
    // the walk without the lock too.
    std::atomic<size_t> bytes{0};
    std::atomic<int> descriptors{0};

private:
    void work(int self);
    bool refill(int self, std::unique_ptr<AheadNode> *spares, int taken,
                std::vector<std::unique_ptr<AheadNode>> &used);
    bool read(AheadNode *k, AheadNode *p, uint32_t index);
    bool readKid(AheadNode *k);
    void finish(AheadNode *k, bool read);
    bool full() const;
    void wakeStarved(size_t count);
    void wakeBlocked();
    void wakeAllBlocked();

    AheadRules rules;
    AheadClient client{nullptr, nullptr};
    int workerCount = 0;
    std::vector<std::thread> threads;
    // Workers wait for a directory to read (starved) or for room in the
    // window (blocked); the walk waits for a worker.  Each is woken only
    // when what it waits for is there: blocked workers once half the
    // window is free again, not at every directory the walk takes.
    std::condition_variable_any starvedWake, blockedWake, done;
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
    // The nodes with kids waiting, ordered by the place of their next kid
    // in the walk's preorder, the soonest last: workers take the directory
    // the walk will reach first.  It is short (about the nodes read and not
    // yet walked through), so a sorted array serves.
    std::vector<AheadNode *> frontier;
    std::vector<int> toClose;
    // What the walk and the workers are done with, by the worker that made
    // it, which takes it back: memory goes back to the heap of the thread
    // that took it, without a lock between the threads' heaps.  The last
    // row is the walk's own.
    std::vector<std::vector<std::unique_ptr<AheadNode>>> freed;
    std::vector<std::vector<std::unique_ptr<Listing>>> listingsToFree;
};

// Makes k the node of kid index of p: its place, name and path.
void placeKid(AheadNode *k, AheadNode *p, uint32_t index);

// Closes descriptors a run at a time: close_range takes the table's lock
// once for a run of numbers, where close takes it for every one, and all
// the threads of the process open and close through that lock.
void closeAll(std::vector<int> &fds);

}  // namespace host

#endif
