// The read-ahead's window and order (walkwindow.h).
#include "platform/hosted/walk/walkwindow.h"

#include <algorithm>

namespace host {

void WalkWindow::fit(uint64_t openMax, int walkOwn, int testWindow, int scale) {
    bytes = size_t(scale) * BYTES;
    descriptors = scale * DESCRIPTORS;
    if (openMax != 0 && openMax > uint64_t(walkOwn))
        descriptors = int(std::min(uint64_t(descriptors), (openMax - uint64_t(walkOwn)) / 4));
    if (testWindow > 0) descriptors = 2 * scale * testWindow;
    descriptors = std::max(descriptors, 2);
    batchClose = size_t(std::min(32, std::max(1, descriptors / 32)));
}

bool WalkWindow::full(size_t heldBytes, int heldDescriptors, bool walkWaits, bool pastWindow) const {
    if (heldDescriptors >= descriptors) return true;
    return (heldBytes >= bytes || heldDescriptors >= descriptors / 2) && !walkWaits && !pastWindow;
}

bool WalkWindow::halfFree(size_t heldBytes, int heldDescriptors) const {
    return heldBytes <= bytes / 2 && heldDescriptors <= descriptors / 4;
}

bool sooner(const WalkPlace &a, const WalkPlace &b) {
    uint32_t n = std::min(a.depth, b.depth);
    for (uint32_t i = 0; i < n; i++)
        if (a.key[i] != b.key[i]) return a.key[i] < b.key[i];
    uint32_t x = a.depth > n ? a.key[n] : a.next;
    uint32_t y = b.depth > n ? b.key[n] : b.next;
    if (x != y) return x < y;
    // One is an ancestor of the other, and its next kid is the other's own
    // ancestor: already read, so never the case.
    return a.depth < b.depth;
}

}  // namespace host
