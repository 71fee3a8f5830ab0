// Reading directories ahead of a walk.
//
// The walk itself (the scan, a tree removal) stays one directory at a time
// on the program's thread, as DOS does it.  What takes its time is the
// reading: open, getdents, a stat of every entry the find returns.  Once a
// run has enumerated enough directories to be a walk, worker threads read
// the subdirectories of each directory it lists, and theirs, the next ones
// to be entered first, and keep what they read until the walk asks for it.
// What they hold is bounded; beyond it they wait for the walk to catch up.
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/hosted/hostfs.h"

namespace host {

namespace {

enum : size_t {
    START_AFTER = 64,     // directories enumerated before workers start
    BUDGET = 512u << 10,  // bytes of listings read and not yet taken
    MAX_WORKERS = 16,
};

enum State { QUEUED, READING, READ };

struct Ahead {
    State state = QUEUED;
    bool stale = false;  // forgotten while a worker was reading it
    Listing *listing = nullptr;
};

std::mutex lock;
std::condition_variable workToDo, workDone;
std::vector<std::string> pending;  // directories to read, the next on top
std::unordered_map<std::string, Ahead> ahead;
size_t heldBytes;
std::vector<std::thread> workers;
bool stopping;
size_t enumerated;  // directories read for an enumeration in this run
// Wake-ups are asked for only when someone waits: a wake-up of every worker
// at every step would cost more than the reading it hands out.
size_t idle;         // workers waiting for work
bool walkWaits;      // the walk waits for a listing being read

std::string childPath(const std::string &dir, const std::string &name) {
    return dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
}

// The subdirectories of l, the last first: pushed in that order, the first
// is on top, and a walk enters them in the order of the listing.
std::vector<std::string> below(const Listing *l) {
    std::vector<std::string> paths;
    for (size_t i = l->entries.size(); i-- > 0;) {
        const Entry &e = l->entries[i];
        if (e.directory && !e.gone) paths.push_back(childPath(l->path, e.name));
    }
    return paths;
}

// Queues paths to be read; the lock is held.
void queue(std::vector<std::string> &paths) {
    size_t added = 0;
    for (std::string &path : paths) {
        if (!ahead.emplace(path, Ahead()).second) continue;
        pending.push_back(std::move(path));
        added++;
    }
    for (size_t i = 0; i < added && i < idle; i++) workToDo.notify_one();
}

bool canWork() { return !pending.empty() && heldBytes < BUDGET; }

// Drops what is held for path, and for a listing already read, what is held
// below it.  The lock is held.
void drop(const std::string &path) {
    auto it = ahead.find(path);
    if (it == ahead.end()) return;
    if (it->second.state == READING) {
        it->second.stale = true;
        return;
    }
    Listing *l = it->second.listing;
    ahead.erase(it);
    if (!l) return;
    heldBytes -= l->bytes;
    for (const Entry &e : l->entries)
        if (e.directory) drop(childPath(l->path, e.name));
    delete l;
    if (idle && canWork()) workToDo.notify_one();
}

void work() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        while (!stopping && !canWork()) {
            idle++;
            workToDo.wait(held);
            idle--;
        }
        if (stopping) return;
        std::string path = std::move(pending.back());
        pending.pop_back();
        auto it = ahead.find(path);
        if (it == ahead.end() || it->second.state != QUEUED) continue;
        it->second.state = READING;
        held.unlock();
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Every entry is looked at here, off the walk's thread: the find
        // that returns it needs what a stat tells.
        Listing *l = buildListing(path, fd, true);
        if (fd >= 0) close(fd);
        std::vector<std::string> paths = below(l);
        held.lock();
        it = ahead.find(path);
        if (it->second.stale) {
            ahead.erase(it);
            delete l;
        } else {
            it->second.state = READ;
            it->second.listing = l;
            heldBytes += l->bytes;
            queue(paths);
        }
        if (walkWaits) workDone.notify_all();
    }
}

size_t cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return size_t(CPU_COUNT(&set));
}

void start() {
    size_t count = cpus();
    if (count < 2) return;
    // A run that ends without hostFinish (a test's process) must still end
    // its workers: a thread left running at exit ends the process abnormally.
    static bool stopsAtExit;
    if (!stopsAtExit) {
        atexit(stopReadAhead);
        stopsAtExit = true;
    }
    count = count - 1 < MAX_WORKERS ? count - 1 : MAX_WORKERS;
    // One heap for all threads: listings made by a worker are freed by the
    // walk, and heaps of their own per worker would keep that memory apart.
    mallopt(M_ARENA_MAX, 1);
    for (size_t i = 0; i < count; i++) workers.emplace_back(work);
}

}  // namespace

void readAheadBelow(const Listing *l) {
    if (workers.empty()) {
        if (++enumerated != START_AFTER) return;
        start();
        if (workers.empty()) return;
    }
    std::vector<std::string> paths = below(l);
    std::lock_guard<std::mutex> held(lock);
    queue(paths);
}

Listing *takeReadAhead(const std::string &dir) {
    if (workers.empty()) return nullptr;
    std::unique_lock<std::mutex> held(lock);
    auto it = ahead.find(dir);
    if (it == ahead.end()) return nullptr;
    if (it->second.state == QUEUED) {
        // Read by the caller now; the queued path is passed over later.
        ahead.erase(it);
        return nullptr;
    }
    walkWaits = true;
    workDone.wait(held, [&] {
        it = ahead.find(dir);
        return it->second.state == READ;
    });
    walkWaits = false;
    Listing *l = it->second.listing;
    // The workers that stopped at the budget go on once the walk has taken
    // half of what they read, all at once rather than one per listing.
    bool above = heldBytes >= BUDGET / 2;
    heldBytes -= l->bytes;
    ahead.erase(it);
    if (above && heldBytes < BUDGET / 2 && idle && canWork()) workToDo.notify_all();
    return l;
}

void forgetReadAhead(const std::string &dir) {
    if (workers.empty()) return;
    std::lock_guard<std::mutex> held(lock);
    drop(dir);
}

void forgetReadAheadBelow(const Listing *l) {
    if (workers.empty()) return;
    std::lock_guard<std::mutex> held(lock);
    for (const Entry &e : l->entries)
        if (e.directory) drop(childPath(l->path, e.name));
}

void stopReadAhead() {
    enumerated = 0;
    if (workers.empty()) return;
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    workToDo.notify_all();
    for (std::thread &t : workers) t.join();
    workers.clear();
    for (auto &a : ahead) delete a.second.listing;
    ahead.clear();
    pending.clear();
    heldBytes = 0;
    stopping = false;
}

}  // namespace host
