// Long names kept from one run to the next (longnames.cpp, the file itself
// in keptfile.cpp): the hosted backend's answer to "the long form of this
// short path" without listing every directory along the way again.
// Private to platform/hosted.
#ifndef QD_PLATFORM_HOSTED_NAMES_LONGNAMES_H
#define QD_PLATFORM_HOSTED_NAMES_LONGNAMES_H

#include <stdint.h>

#include <string>

#include "platform_limits.h"

namespace host {

struct Drive;
struct HeldDir;
struct Listing;

// At the start of a run: forgets what the last run in this process met
// and notes the time the run started.
void keptNamesStart();
// The long full path of a short one, "C:\DIR\SUB" -> "C:\Long Dir\Sub",
// read from the kept names where they still hold and from the directories'
// listings elsewhere.  False when the path is not one this answers (not
// absolute, a component that is no upper-case short name, "." or "..", a
// last component that is no subdirectory): the caller then resolves it
// the full way, which gives the same answer for every path this answers.
// result (LONG_PATH_SIZE bytes) may be path itself.
enum { LONG_PATH_SIZE = PLATFORM_PATH_SIZE };
bool keptLongPath(const char *path, char *result);
// The host name of the directory that an absolute short path names, as
// keptLongPath finds it, on this thread, without the long paths told
// ahead; false when keptLongPath would be.  ino, when asked for: the inode
// its parent's listing gave it.
bool keptLongName(const char *path, std::string &name, uint64_t *ino = nullptr);
// The short name and listed inode of the subdirectory name of the
// directory at host path dir on drive d, from the names kept while they
// still hold; false when they do not tell it (the caller lists dir).
bool keptShortName(const Drive &d, const std::string &dir, const std::string &name,
                   std::string &shortName, uint64_t &ino);
// Whether worker threads may find long paths ahead (more than one CPU).
bool keptNamesWorkAhead();
// A match of a listing told ahead by its drive and its entry's text (its
// components from the directory up, separated by '/'): workers reverse it
// into its short path and find that path's long form meanwhile.
void keptHintEntry(char drive, const char *entry);
// The long full path of the next match told, as keptLongPath gives it,
// when that match is entry on drive and a worker found it; false
// otherwise, and the caller asks for the path the full way.
bool keptToldLongPath(char drive, const char *entry, char *result);
// A listing of the scan's walk, l of the directory held as held on drive
// d: its subdirectories' names go to the new file at once, so that the
// first listing after a scan lists no parents.
void keptNamesWalked(const Drive &d, const HeldDir &held, const Listing *l);
// At the end of a run: puts the new file in the old one's place with the
// names of the directories this run listed (by its walk or for long
// paths), when there are any, and those of the old file that still fit.
void keptNamesSave();

}  // namespace host

#endif
