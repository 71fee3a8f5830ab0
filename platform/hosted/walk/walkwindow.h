// How far the scan's read-ahead may get ahead of the walk, and in which
// order it reads (readahead.cpp).  Private to platform/hosted; plain values,
// so that the policy can be tried without threads or a tree.
#ifndef QD_PLATFORM_HOSTED_WALK_WALKWINDOW_H
#define QD_PLATFORM_HOSTED_WALK_WALKWINDOW_H

#include <stddef.h>
#include <stdint.h>

namespace host {

// The window: at most bytes of listings and half of descriptors are held
// ahead of the walk, read and not yet taken.  Past the window (when the
// walk meets a directory nobody read while the workers wait for room) the
// bytes may grow a little, the descriptors never beyond descriptors; and
// never beyond a quarter of what the process may open beside the walk's
// own, with the ones waiting to be closed.
struct WalkWindow {
    enum : size_t { BYTES = 256u << 10 };
    enum { DESCRIPTORS = 512 };
    size_t bytes = BYTES;
    int descriptors = DESCRIPTORS;
    // What the walk lets go of is closed this many at a time.
    size_t batchClose = 32;
    // No listing of more than a quarter of the bytes is held ahead: a
    // larger directory (thousands of entries) is opened and checked ahead
    // but listed by the walk, so that the listings of a wide tree's large
    // directories are never in memory beside the walk's own.  rawBytes:
    // what the directory's entries take as read so far.
    // The bound stays the usual window's when the window widens.
    bool mayList(size_t rawBytes) const { return rawBytes <= BYTES / 4; }

    // The window for a process that may open openMax descriptors (0: no
    // bound), of which the walk keeps walkOwn for itself; a test's window
    // of that many directories (0: the usual one); scale times as wide
    // where the walk reads from the disk, within the same bound.
    void fit(uint64_t openMax, int walkOwn, int testWindow, int scale = 1);
    // No worker may take another directory now: bytes and descriptors are
    // what is held ahead; walkWaits, the walk waits for a worker;
    // pastWindow, the workers read past the window.
    bool full(size_t heldBytes, int heldDescriptors, bool walkWaits, bool pastWindow) const;
    // Half the window is free again: workers waiting for room may go on.
    bool halfFree(size_t heldBytes, int heldDescriptors) const;
};

// A directory's place in the walk's preorder: the kid indexes from the
// walk's root down to it (depth of them), and next, the index of the kid of
// its own that would be read next.  True when a's next kid comes before
// b's: workers take the directory the walk will reach first.
struct WalkPlace {
    const uint32_t *key;
    uint32_t depth;
    uint32_t next;
};
bool sooner(const WalkPlace &a, const WalkPlace &b);

}  // namespace host

#endif
