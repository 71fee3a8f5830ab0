// The read-ahead's work queue on its own: workers that open and list the
// names queued under a descriptor, soonest in the walk's order first, and
// hand over only what was listed, with no descriptor left behind however
// the queue ends.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "platform/hosted/host.h"
#include "platform/hosted/walk/aheadqueue.h"

namespace {

using host::AheadHeld;
using host::AheadKid;
using host::AheadNode;
using host::AheadQueue;

// The names the workers were given, in turn, and a change of the tree a
// test makes when a worker is about to read one.
std::mutex seenLock;
std::vector<std::string> seen;
std::string swapName, swapFrom, swapTo;

void onStep(HostStep step, const char *name) {
    if (step != HostStep::READ_AHEAD) return;
    std::lock_guard<std::mutex> held(seenLock);
    seen.push_back(name);
    if (!swapName.empty() && swapName == name) {
        EXPECT_EQ(rename(swapFrom.c_str(), (swapFrom + ".moved").c_str()), 0);
        EXPECT_EQ(symlink(swapTo.c_str(), swapFrom.c_str()), 0);
    }
}

// Every subdirectory of a listing is a kid, as a walk with nothing pruned
// and no bound on its paths would enter them.
void listAll(AheadNode *n, const host::Listing &l) {
    n->listed = true;
    uint32_t count = 0;
    for (const host::Entry &e : l.entries) count += e.directory;
    if (count == 0) return;
    n->names = l.names;
    n->kids.reset(new AheadKid[count]);
    n->kidCount = count;
    uint32_t i = 0;
    for (const host::Entry &e : l.entries) {
        if (!e.directory) continue;
        AheadKid &kid = n->kids[i++];
        kid.name = uint32_t(e.nameText - l.names.data());
        kid.ino = e.ino;
    }
}

// The test owns every node it was handed, and frees them itself.
void keep(AheadNode *) {}

// The descriptors this process holds.
int openDescriptors() {
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (struct dirent *e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
    }
    return count - 1;  // the directory stream's own
}

// A tree below a sandbox, its root held and listed as the walk's root, and
// a queue over it.
class AheadQueueTest : public ::testing::Test {
protected:
    Sandbox box;
    std::string top;
    AheadQueue queue;
    AheadNode root;
    int descriptorsBefore = 0;

    void SetUp() override {
        descriptorsBefore = openDescriptors();
        top = box.root + "/TOP";
        seen.clear();
        swapName.clear();
        hostTest.hook = onStep;
    }
    void TearDown() override {
        stopAndFree();
        hostTest.hook = nullptr;
        hostTest.refuseThreads = false;
    }

    void dirs(std::initializer_list<const char *> paths) {
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        for (const char *p : paths) ASSERT_EQ(mkdir((top + "/" + p).c_str(), 0755), 0) << p;
    }

    // Holds and lists the root, and queues its kids for workers, within a
    // window of that many directories (0: the usual one).
    void begin(int workers, int window = 0) {
        int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        root.dir = host::HeldDir(fd, host::idOf(st), st.st_mode);
        root.own = host::Fd(fd);
        root.path = top;
        root.state = host::HELD;
        host::Listing l;
        host::buildListing(&l, top, fd, &root.dir.id);
        listAll(&root, l);
        // Every directory is opened, leaves too, so that each hands over a
        // descriptor.
        host::AheadRules rules;
        queue.prepare(workers, rules, host::AheadClient{listAll, keep});
        queue.window.fit(0, 0, window);
        AheadHeld held(queue.lock);
        queue.offer(&root);
    }

    // Waits, asleep, until count directories are read or refused.
    void awaitSettled(size_t count) {
        AheadHeld held(queue.lock);
        queue.await(held, [&] { return settled(&root) >= count; });
    }
    static size_t settled(const AheadNode *n) {
        size_t count = 0;
        for (uint32_t i = 0; i < n->kidCount; i++) {
            const AheadNode *k = n->kids[i].node;
            if (!k || k->state == host::READING) continue;
            count += 1 + settled(k);
        }
        return count;
    }

    // The node read for the kid name of n, or null.
    static AheadNode *kid(const AheadNode *n, const char *name) {
        for (uint32_t i = 0; i < n->kidCount; i++)
            if (!strcmp(n->kidName(n->kids[i]), name)) return n->kids[i].node;
        return nullptr;
    }

    // Stops the workers and frees every node, as the walk's end does.
    void stopAndFree() {
        queue.stop();
        {
            AheadHeld held(queue.lock);
            queue.clear();
        }
        drop(&root);
        root.kids.reset();
        root.kidCount = 0;
        root.own.reset();
    }
    // Then no descriptor of the tree's may stay open.
    void end() {
        stopAndFree();
        EXPECT_EQ(openDescriptors(), descriptorsBefore);
    }
    static void drop(AheadNode *n) {
        for (uint32_t i = 0; i < n->kidCount; i++) {
            if (AheadNode *k = n->kids[i].node) {
                drop(k);
                delete k;
            }
        }
    }
};

// One worker takes its batch of the root's names in listing order, then
// each name's own kids before the root's later names: the walk's preorder.
TEST_F(AheadQueueTest, ReadsSoonestInTheWalksOrderFirst) {
    dirs({"A", "A/A1", "A/A2", "B", "B/B1", "C", "D", "D/D1", "E", "E/E1"});
    begin(1);
    ASSERT_EQ(queue.start(), 1);
    awaitSettled(10);
    std::vector<std::string> expected = {"A", "B", "C", "D", "A1", "A2", "B1", "D1", "E", "E1"};
    EXPECT_EQ(seen, expected);
    end();
}

// What a worker hands over is the directory its parent listed, open, with
// its listing; a name swapped for a link after the listing is refused and
// left to the walk, while its siblings are read as usual.
TEST_F(AheadQueueTest, HandsOverOnlyWhatWasListed) {
    dirs({"A", "A/INNER", "B", "B/INNER", "C", "ELSE", "ELSE/SECRET"});
    swapName = "B";
    swapFrom = top + "/B";
    swapTo = top + "/ELSE";
    begin(2);
    ASSERT_EQ(queue.start(), 2);
    awaitSettled(6);
    AheadNode *a = kid(&root, "A"), *b = kid(&root, "B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->state, host::FAILED);
    EXPECT_LT(b->dir.fd(), 0);
    EXPECT_FALSE(b->listing);
    ASSERT_EQ(a->state, host::READ);
    ASSERT_TRUE(a->listing);
    ASSERT_EQ(a->listing->entries.size(), 1u);
    EXPECT_EQ(a->listing->entries[0].name(), "INNER");
    // Taken, the descriptor is the taker's: the directory A, still open
    // once the queue has ended.
    int fd = a->own.release();
    queue.descriptors--;
    stopAndFree();
    struct stat held, named;
    ASSERT_EQ(fstat(fd, &held), 0);
    ASSERT_EQ(stat((top + "/A").c_str(), &named), 0);
    EXPECT_TRUE(host::idOf(held) == host::idOf(named));
    close(fd);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

// Where no worker can start, nothing is read: every name waits for the
// walk, which reads them itself.
TEST_F(AheadQueueTest, AWorkerThatCannotStartLeavesEverythingToTheWalk) {
    dirs({"A", "B", "C"});
    hostTest.refuseThreads = true;
    begin(3);
    EXPECT_EQ(queue.start(), 0);
    EXPECT_FALSE(queue.running());
    for (uint32_t i = 0; i < root.kidCount; i++) EXPECT_EQ(root.kids[i].state, host::KID_WAITING);
    EXPECT_TRUE(seen.empty());
    end();
}

// A window of one directory fills at once: the workers wait for room
// with names still queued, and stopping them neither waits for those
// names nor leaves a descriptor of what was read.
TEST_F(AheadQueueTest, StopsWithJobsPending) {
    dirs({"A", "A/X", "B", "B/X", "C", "D", "E", "F"});
    begin(3, 1);
    ASSERT_EQ(queue.start(), 3);
    awaitSettled(1);
    queue.stop();
    size_t waiting = 0;
    for (uint32_t i = 0; i < root.kidCount; i++) waiting += root.kids[i].state == host::KID_WAITING;
    EXPECT_GT(waiting, 0u);
    EXPECT_LE(queue.descriptors.load(), queue.window.descriptors);
    end();
}

}  // namespace
