// Reading ahead of the scan walk (readahead.cpp): worker threads open and
// list the directories the walk will enter next, and the walk takes their
// descriptors and listings as it reaches them.  Private to platform/hosted;
// every function here is called on the main thread.
#ifndef QD_PLATFORM_HOSTED_WALK_READAHEAD_H
#define QD_PLATFORM_HOSTED_WALK_READAHEAD_H

#include <memory>

#include "platform/hosted/hostfs.h"

namespace host {

// The scan walk has listed the directory p of drive, held as dir (hostDir)
// with listing l: the first such listing of a walk makes it the walk's
// root, later ones let the workers read on below it.  Nothing happens on a
// process that may run on one CPU only.
void readAheadListed(const Path &p, const HeldDir &dir, const std::string &hostDir,
                     const Listing *l);
// The walk steps from the directory held as at into its subdirectory c:
// true, with the descriptor in out, when a worker has opened it as listed.
// The descriptor is the walk's now, and the listing read through it comes
// with readAheadListing.
bool readAheadEnter(const HeldDir &at, const Component &c, HeldDir &out);
// The walk has opened c itself (readAheadEnter said false): the workers may
// read on below it.
void readAheadEntered(const HeldDir &at, const Component &c, const HeldDir &opened);
// The listing a worker read through the descriptor fd of the walk, handed
// over; empty when there is none.
std::unique_ptr<Listing> readAheadListing(int fd);
// The walk lets go of the descriptor fd: true when it was one of the
// walk's, which the read-ahead closes once no worker reads through it.
bool readAheadClose(int fd);
// The walk is done with l, which holds no descriptor and no place in the
// cache any more: the workers free it while they run, else it goes now.
void readAheadDispose(std::unique_ptr<Listing> l);
// The walk is over (or another service needs the chains): stops the
// workers and drops what they read that the walk did not take.
void readAheadEnd();

}  // namespace host

#endif
