// The read-ahead's work queue (aheadqueue.h).
//
// Each worker takes up to a batch of the soonest waiting kids of the
// frontier at one hold of the lock, opens and lists them without it
// (openAhead, buildListing), and publishes them at its next hold, where
// it also takes what was handed back to it: descriptors to close, and the
// nodes and listings it made, freed on the thread whose heap they came
// from.  A worker waits, asleep, for a directory to read or for room in
// the window; it never spins.
#include "platform/hosted/walk/aheadqueue.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "platform/hosted/host.h"

namespace host {

AheadLock::AheadLock() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m, &attr);
    pthread_mutexattr_destroy(&attr);
}

namespace {

// Each worker takes up to this many directories at one hold of the lock,
// and publishes them at the next.
enum { BATCH = 4 };

std::mutex hookLock;  // a test's hook is called by one worker at a time

bool sooner(const AheadNode *a, const AheadNode *b) {
    return sooner(WalkPlace{a->key, a->depth, a->next}, WalkPlace{b->key, b->depth, b->next});
}

}  // namespace

void placeKid(AheadNode *k, AheadNode *p, uint32_t index) {
    const AheadKid &kid = p->kids[index];
    k->parent = p;
    k->index = index;
    k->depth = p->depth + 1;
    memcpy(k->key, p->key, sizeof(uint32_t) * p->depth);
    k->key[p->depth] = index;
    k->name = p->kidName(kid);
    k->path = p->path;
    if (k->path.empty() || k->path.back() != '/') k->path += '/';
    k->path += k->name;
    k->ino = kid.ino;
    k->shortLength = kid.shortLength;
}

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

void AheadQueue::prepare(int workers, const AheadRules &r, AheadClient c) {
    workerCount = workers;
    rules = r;
    client = c;
    freed.clear();
    freed.resize(size_t(workers) + 1);
    listingsToFree.clear();
    listingsToFree.resize(size_t(workers) + 1);
}

int AheadQueue::start(int count) {
    threads.reserve(size_t(workerCount));
    int before = int(threads.size());
    for (int i = before; i < std::min(count, workerCount); i++) {
        std::thread t;
        // The walk reads on its own what no worker reads.
        if (!hostStartThread(t, [this, i] { work(i); })) break;
        threads.push_back(std::move(t));
    }
    return int(threads.size()) - before;
}

void AheadQueue::stop() {
    AheadHeld held(lock);
    stopping = true;
    starvedWake.notify_all();
    blockedWake.notify_all();
    starved = blocked = 0;
    held.unlock();
    for (std::thread &t : threads) t.join();
    threads.clear();
}

void AheadQueue::clear() {
    for (size_t i = 0; i < freed.size(); i++) {
        freed[i].clear();
        listingsToFree[i].clear();
    }
    closeAll(toClose);
    frontier.clear();
    bytes = 0;
    descriptors = 0;
    stopping = false;
    pastWindow = false;
    walkWaits = false;
}

void AheadQueue::unqueue(AheadNode *n) {
    if (!n->queued) return;
    // Mostly the soonest, at the end.
    auto at = std::find(frontier.rbegin(), frontier.rend(), n);
    frontier.erase(std::next(at).base());
    n->queued = false;
}

void AheadQueue::queue(AheadNode *n) {
    unqueue(n);
    while (n->next < n->kidCount && n->kids[n->next].state != KID_WAITING) n->next++;
    if (n->released || n->next >= n->kidCount) return;
    auto at = std::lower_bound(frontier.begin(), frontier.end(), n,
                               [](const AheadNode *a, const AheadNode *b) { return sooner(b, a); });
    frontier.insert(at, n);
    n->queued = true;
}

void AheadQueue::offer(AheadNode *n) {
    queue(n);
    if (n->queued) wakeStarved(n->kidCount);
}

void AheadQueue::free(AheadNode *n) {
    freed[size_t(n->owner < 0 ? workerCount : n->owner)].emplace_back(n);
}

void AheadQueue::free(std::unique_ptr<Listing> l) {
    size_t row = size_t(l->builder < 0 ? workerCount : l->builder);
    listingsToFree[row].push_back(std::move(l));
}

// A worker woken counts as awake at once: until it runs, the walk does not
// wake it again at every directory.
void AheadQueue::wakeStarved(size_t count) {
    for (; count > 0 && starved > 0; count--, starved--) starvedWake.notify_one();
}

bool AheadQueue::full() const { return window.full(bytes, descriptors, walkWaits, pastWindow); }

void AheadQueue::wakeBlocked() {
    if (blocked > 0 && window.halfFree(bytes, descriptors)) {
        blockedWake.notify_all();
        blocked = 0;
    }
}

void AheadQueue::wakeAllBlocked() {
    if (blocked > 0) blockedWake.notify_all();
    blocked = 0;
}

// The walk takes the lock only when there is someone to wake.  A worker
// that blocks just after the look is woken at a later step of the walk;
// the walk itself never waits for a blocked worker (it reads a directory
// itself that no worker has started on).
void AheadQueue::taken() {
    if (pastWindow) pastWindow = false;
    roomMade();
}

void AheadQueue::roomMade() {
    if (blocked > 0 && window.halfFree(bytes, descriptors)) {
        AheadHeld held(lock);
        wakeBlocked();
    }
}

// The window's fields change under the lock, where the workers read them;
// their listings' bound (mayList) stays as it was.
void AheadQueue::widen(const WalkWindow &wide) {
    AheadHeld held(lock);
    window = wide;
    wakeAllBlocked();
}

void AheadQueue::passWindow() {
    if (blocked > 0 && !pastWindow) {
        pastWindow = true;
        AheadHeld held(lock);
        wakeAllBlocked();
    }
}

void AheadQueue::takeWalksChores(std::vector<std::unique_ptr<AheadNode>> &nodes,
                                 std::vector<std::unique_ptr<Listing>> &listings,
                                 std::vector<int> &closing) {
    // A waiting worker closes them; the walk itself only when they pile up.
    if (toClose.size() >= window.batchClose) {
        if (starved > 0) {
            starvedWake.notify_one();
            starved--;
        } else if (blocked > 0) {
            blockedWake.notify_one();
        }
    }
    nodes.swap(freed[size_t(workerCount)]);
    listings.swap(listingsToFree[size_t(workerCount)]);
    if (toClose.size() >= 4 * window.batchClose) closing.swap(toClose);
}

// Opens and lists k without the lock: its parent stays while busy.  The
// directory must be the one the parent listed, on the parent's own file
// system and not another drive's root; anything else is left to the walk.
bool AheadQueue::readKid(AheadNode *k) {
    if (hostTest.hook) {
        std::lock_guard<std::mutex> hook(hookLock);
        hostTest.hook(HostStep::READ_AHEAD, k->name.c_str());
    }
    bool toList;
    if (!openAhead(k->parent->dir, k->name.c_str(), k->ino, rules, k->dir, toList)) return false;
    k->own = Fd(k->dir.fd());
    if (!toList) {
        k->listed = true;
        return true;
    }
    std::unique_ptr<Listing> l = std::make_unique<Listing>();
    l->builder = k->owner;
    // A directory too large to hold ahead is the walk's to list, through
    // the descriptor opened here (rewound first, as one that was read).
    struct WindowBound : ListingBound {
        const WalkWindow &window;
        explicit WindowBound(const WalkWindow &w) : window(w) {}
        bool more(size_t rawBytes) override { return window.mayList(rawBytes); }
    } bound(window);
    if (!buildListing(l.get(), k->path, k->dir.fd(), &k->dir.id, &bound, k->dir.nameBytes))
        return true;
    client.listKids(k, *l);
    k->listingBytes = l->bytes + k->kidCount * sizeof(AheadKid);
    k->listing = std::move(l);
    return true;
}

// Places and reads kid index of p as k.  Memory that runs out on the way
// leaves the kid to the walk, which reads it itself (and fails, as any run
// that meets a full memory, with the directory counted as not read):
// nothing half made of k stays.
bool AheadQueue::read(AheadNode *k, AheadNode *p, uint32_t index) {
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
void AheadQueue::finish(AheadNode *k, bool read) {
    k->parent->busy--;
    if (!read) {
        k->state = FAILED;
        k->counted = false;
        k->listingBytes = 0;
        descriptors--;
    } else {
        // Counted and queued before READ is published: from then on the
        // walk may take the listing, and its bytes with it, without the
        // lock, and lists the kids itself of one left to it to list.
        bytes += k->listingBytes;
        offer(k);
        k->state = READ;
    }
    if (walkWaits) done.notify_one();
    client.settle(k);
}

// The worker self's used nodes go (to the heap of the thread that made
// them: this one), and the first taken of its spares are made anew, outside
// the lock.  False when memory ran out for a node: the worker then stops
// reading ahead, and the walk reads on its own what no worker reads.
bool AheadQueue::refill(int self, std::unique_ptr<AheadNode> *spares, int taken,
                        std::vector<std::unique_ptr<AheadNode>> &used) {
    used.clear();
    bool made = true;
    for (int i = 0; i < taken; i++) {
        spares[i].reset(new (std::nothrow) AheadNode);
        if (spares[i]) spares[i]->owner = self;
        else made = false;
    }
    return made;
}

void AheadQueue::work(int self) {
    std::vector<int> closing;
    std::vector<std::unique_ptr<Listing>> doneWith;
    std::vector<std::unique_ptr<AheadNode>> used;  // nodes this worker made that are done with
    std::unique_ptr<AheadNode> spares[BATCH];  // made outside the lock, taken under it
    bool shortOfMemory = !refill(self, spares, BATCH, used);
    struct Pick {
        AheadNode *kid, *parent;
        uint32_t index;
        bool read;
    } picks[BATCH];
    int picked = 0;
    AheadHeld held(lock);
    while (!stopping && !shortOfMemory) {
        for (int i = 0; i < picked; i++) finish(picks[i].kid, picks[i].read);
        picked = 0;
        // The soonest kids of the frontier are this worker's now, unless the
        // window is full (while the walk does not wait) or the walk has
        // just claimed one for itself.
        bool claimed = false;
        while (picked < BATCH && !frontier.empty() && !full()) {
            AheadNode *p = frontier.back();
            uint32_t index = p->next;
            AheadKid &kid = p->kids[index];
            uint8_t waiting = KID_WAITING;
            if (kid.state.compare_exchange_strong(waiting, KID_AHEAD)) {
                AheadNode *k = spares[picked].release();  // the tree's now
                kid.node = k;
                k->counted = true;
                p->busy++;
                descriptors++;
                picks[picked++] = Pick{k, p, index, false};
            } else {
                claimed = true;
            }
            queue(p);
        }
        closing.swap(toClose);
        used.swap(freed[size_t(self)]);
        doneWith.swap(listingsToFree[size_t(self)]);
        if (!picked && closing.empty() && used.empty() && doneWith.empty()) {
            if (claimed) continue;  // the walk took that kid: look again
            if (frontier.empty()) {
                starved++;
                starvedWake.wait(held);
            } else {
                blocked++;
                blockedWake.wait(held);
            }
            continue;
        }
        held.unlock();
        closeAll(closing);
        doneWith.clear();
        shortOfMemory = !refill(self, spares, picked, used);
        for (int i = 0; i < picked; i++)
            picks[i].read = read(picks[i].kid, picks[i].parent, picks[i].index);
        held.lock();
    }
    for (int i = 0; i < picked; i++) finish(picks[i].kid, picks[i].read);
    held.unlock();
}

}  // namespace host
