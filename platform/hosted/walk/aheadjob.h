// One job of the scan's read-ahead, done on a worker thread: open the
// subdirectory name under the descriptor of its parent, and check that it
// is what the parent's listing gave, so that the walk may step into it as
// if it had opened it itself (readahead.cpp queues the jobs).  Private to
// platform/hosted.
#ifndef QD_PLATFORM_HOSTED_WALK_AHEADJOB_H
#define QD_PLATFORM_HOSTED_WALK_AHEADJOB_H

#include <stddef.h>
#include <sys/types.h>

#include "platform/hosted/hostfs.h"

namespace host {

// What a job may vouch for, fixed for a walk.
struct AheadRules {
    // Links count subdirectories on rootDev, the walk's root device, whose
    // listings give the inodes' own numbers.
    bool leafLinks = false;
    // A directory of size 0 on rootDev is empty (btrfs).
    bool leafEmpty = false;
    // Listings on rootDev give the inodes' own numbers (listedInodesTrue),
    // as they do wherever links count subdirectories, and on btrfs.
    bool inodesTrue = false;
    dev_t rootDev = 0;
    // The roots of the drives, which the walk opens itself.
    const FileId *driveRoots = nullptr;
    size_t driveRootCount = 0;

    bool listsOwnInodes() const { return inodesTrue || leafLinks; }
    LeafSign leafSign() const {
        return leafLinks ? LeafSign::LINKS : leafEmpty ? LeafSign::EMPTY : LeafSign::NONE;
    }
};

// Opens the subdirectory name of the directory held as parent, listed
// there with inode ino, without following a link.  False, with nothing
// held, when it is anything the walk must look at itself: gone, a link, not
// a directory, on another device (a mount), a drive's root, or not what
// the name gives once it is open; where listings give the inodes' own
// numbers (rules.listsOwnInodes()), also another inode than listed.  True
// with out the directory, its descriptor the caller's; out.fd() is -1 for a
// leaf that everyone may search, which the walk steps into without one.
// toList says whether it is worth listing (false for any leaf by sign).
bool openAhead(const HeldDir &parent, const char *name, ino_t ino, const AheadRules &rules,
               HeldDir &out, bool &toList);

}  // namespace host

#endif
