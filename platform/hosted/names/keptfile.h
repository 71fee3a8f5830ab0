// The file of long names kept from one run to the next, as the two halves
// of the kept names share it: its layout and checks (here, inline, since a
// listing checks every name it shows), the file of the last runs as it is
// mapped, and the blocks a listing makes.  keptfile.cpp maps, reads and
// writes the file; longnames.cpp answers from it and works ahead.  Private
// to platform/hosted/names.
#ifndef QD_PLATFORM_HOSTED_NAMES_KEPTFILE_H
#define QD_PLATFORM_HOSTED_NAMES_KEPTFILE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/hosted/hostfs.h"

namespace host {
namespace kept {

// ---- the file's layout ------------------------------------------------------
//
//   Header | Block ... | IndexRecord[dirs]
//
// A block holds the names of one directory: its head (device, inode,
// times, counts and a check of them), its NameRecords, its slots and the
// host names, padded to eight bytes.  The slots (a power of two, at least
// twice the names) are a hash table of the short names: each holds the
// index of a name plus one, or 0, so that finding a name reads one slot
// and one record.  A name's nameAt counts from the start of its block's
// text, so that a block is copied whole from one file to the next.  The
// blocks come in any order (a scan writes them as its walk lists the
// directories, and knows only at its end how many there are); the index
// after them gives each block's place, in order of device, then inode.
// All numbers are in the machine's own byte order: the file never leaves
// the machine.  A file of another layout has another MAGIC and is not
// read.

const char MAGIC[8] = {'Q', 'D', 'N', 'A', 'M', 'E', 'S', '5'};
const char FILE_NAME[] = "longnames";
// The file is kept below this size; past it the directories that this run
// did not need go first.
const uint64_t FILE_BUDGET = 64u << 20;

struct Header {
    char magic[8];
    uint32_t dirs;
    uint32_t unused;
    uint64_t indexAt;  // where the index starts
    uint64_t size;     // of the whole file
};

struct BlockHead {
    uint64_t dev, ino;
    int64_t mtime, ctime;  // nanoseconds
    uint32_t count, slotCount, textBytes;
    uint32_t check;  // of the fields above
};

enum { SHORT_SIZE = 12 };

struct NameRecord {
    char shortName[SHORT_SIZE];  // NUL-padded
    uint32_t nameAt;
    uint16_t nameLength;
    uint16_t unused;
    uint32_t check;  // of the directory's inode, the short name, the host name and ino
    uint64_t ino;    // the subdirectory's, as listed
};

struct IndexRecord {
    uint64_t dev, ino, at;
};

static_assert(sizeof(Header) == 32 && sizeof(BlockHead) == 48 && sizeof(NameRecord) == 32 &&
                  sizeof(IndexRecord) == 24,
              "the records follow each other without gaps");

// A hash that takes eight bytes at a time: the checks are made for every
// name a listing shows.
inline uint64_t round(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

inline uint64_t mix(uint64_t h, const void *bytes, size_t count) {
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    for (; count >= 8; p += 8, count -= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        h = round(h, w);
    }
    // The last bytes one by one: a copy of a length not known here would
    // be a call of its own.
    uint64_t w = 0;
    for (size_t i = 0; i < count; i++) w |= uint64_t(p[i]) << (8 * i);
    h = (h ^ w ^ (uint64_t(count) << 56)) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

const uint64_t SEED = 0x51444E414D455321ull;

inline uint32_t headCheck(const BlockHead &b) { return uint32_t(mix(SEED, &b, offsetof(BlockHead, check))); }

inline uint32_t nameCheck(uint64_t ino, const NameRecord &r, const char *name) {
    uint64_t first, last = 0;
    memcpy(&first, r.shortName, 8);
    memcpy(&last, r.shortName + 8, 4);
    uint64_t h = round(round(round(SEED, ino), r.ino), first);
    return uint32_t(mix(round(h, last | uint64_t(r.nameLength) << 32), name, r.nameLength));
}

inline int64_t nanos(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The order of directories in the index: by device, then inode.
inline bool earlier(uint64_t dev, uint64_t ino, uint64_t otherDev, uint64_t otherIno) {
    return dev < otherDev || (dev == otherDev && ino < otherIno);
}
inline bool indexOrder(const IndexRecord &a, const IndexRecord &b) { return earlier(a.dev, a.ino, b.dev, b.ino); }

// The bytes of a block of count names, slotCount slots and textBytes of
// host names, padding included.
inline uint64_t blockBytes(uint64_t count, uint64_t slotCount, uint64_t textBytes) {
    return (sizeof(BlockHead) + count * sizeof(NameRecord) + slotCount * 4 + textBytes + 7) & ~uint64_t(7);
}
inline uint64_t blockBytes(const BlockHead &h) { return blockBytes(h.count, h.slotCount, h.textBytes); }

// One directory's names as a block holds them.
struct View {
    const BlockHead *head = nullptr;
    const NameRecord *names = nullptr;
    const uint32_t *slots = nullptr;
    const char *text = nullptr;
};

// The block that starts at block (eight-byte aligned), whose head has been
// found sound.
inline View viewOf(const char *block) {
    View v;
    v.head = reinterpret_cast<const BlockHead *>(block);
    v.names = reinterpret_cast<const NameRecord *>(block + sizeof(BlockHead));
    v.slots = reinterpret_cast<const uint32_t *>(v.names + v.head->count);
    v.text = reinterpret_cast<const char *>(v.slots + v.head->slotCount);
    return v;
}

// ---- the file of the last runs ------------------------------------------------

struct Mapped {
    bool tried = false;
    const char *base = nullptr;
    size_t size = 0;
    const IndexRecord *index = nullptr;
    Header header{};
    std::vector<bool> used;  // directories this run took names from
};
extern Mapped file;

// Set once the file was cut short while mapped (keptfile.cpp tells how):
// from then on nothing is answered from the kept names and nothing kept.
extern std::atomic<bool> cut;

// Maps the file when its sizes add up; without it every directory is listed.
void mapFile();
void unmapFile();

// The sound block of the directory dev, ino in the file mapped: its index
// in the file's index, or -1.
long findRecord(uint64_t dev, uint64_t ino, View &v);

// Where the probe for a short name starts in a block's slots.
inline uint32_t slotHash(const char name[SHORT_SIZE]) {
    uint64_t first, last = 0;
    memcpy(&first, name, 8);
    memcpy(&last, name + 8, 4);
    return uint32_t(round(round(SEED, first), last) >> 32);
}

// A host name is one component: not empty, no '/' and no NUL, not "." or "..".
inline bool plainName(const char *name, size_t length) {
    if (length == 0 || memchr(name, '/', length) || memchr(name, 0, length)) return false;
    return !(name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')));
}

// The host name of name record r of block v; false when the record is
// damaged.
inline bool soundName(const View &v, const NameRecord &r, const char **name) {
    if (uint64_t(r.nameAt) + r.nameLength > v.head->textBytes) return false;
    const char *at = v.text + r.nameAt;
    if (!plainName(at, r.nameLength) || r.check != nameCheck(v.head->ino, r, at)) return false;
    *name = at;
    return true;
}

// The record of the name with this short name in block v, by its slots,
// with its host name; 0 when there is none or its record is damaged.
inline const NameRecord *findShort(const View &v, const char key[SHORT_SIZE], const char **name,
                            size_t *length) {
    const uint32_t count = v.head->count;
    // Up to an empty slot, or one that a damaged file points past the names.
    size_t i = probeSlots(v.head->slotCount, slotHash(key), [&](size_t k) {
        uint32_t at = v.slots[k];
        return at == 0 || at > count || memcmp(v.names[at - 1].shortName, key, SHORT_SIZE) == 0;
    });
    if (i == v.head->slotCount || v.slots[i] == 0 || v.slots[i] > count) return nullptr;
    const NameRecord &r = v.names[v.slots[i] - 1];
    if (!soundName(v, r, name)) return nullptr;
    *length = r.nameLength;
    return &r;
}

// Whether a directory's times tell every change made in it closely enough
// to keep its names: asked once per device, of the directory open as fd,
// or, with fd -1, of the one at host path hostDir.
bool timesTrusted(const char *hostDir, int fd, dev_t dev);

// ---- what this run listed ---------------------------------------------------

// The slots of a directory of count names: a power of two, at least twice
// as many, so that a probe rarely goes on past its first slot.
inline uint32_t slotsFor(uint32_t count) {
    if (count == 0) return 0;
    uint32_t n = 4;
    while (n < 2 * uint64_t(count)) n *= 2;
    return n;
}

// Makes the block of a listing's subdirectories and puts it out piece by
// piece, in three passes over the listing instead of a copy of the names:
// a directory of 20,000 subdirectories costs the slots alone (8 bytes a
// name) on top of its listing.
class BlockMaker {
public:
    // Chooses the names of listing l that a block keeps: its number of
    // names; whole: false when the listing is not one to keep (partial, an
    // entry gone since, too many names, a directory not known by its
    // inode).
    uint32_t choose(const Listing *l, bool &whole) {
        whole = l->self.ino != 0 && !l->partial;
        chosen.assign(l->entries.size(), false);
        count = 0;
        textBytes = 0;
        for (size_t i = 0; i < l->entries.size(); i++) {
            const Entry &e = l->entries[i];
            if (e.gone) whole = false;
            char shortName[SHORT_SIZE];
            if (!e.directory || e.gone || !shortOf(e, shortName)) continue;
            chosen[i] = true;
            count++;
            textBytes += e.name().size();
        }
        if (count > (1u << 24) || textBytes > 0xFFFFFFFFu) {
            // Its slots would not fit a block.
            whole = false;
            count = 0;
            textBytes = 0;
            chosen.assign(l->entries.size(), false);
        }
        return count;
    }

    // The bytes of the block of the names chosen last.
    uint64_t bytes() const { return blockBytes(count, slotsFor(count), textBytes); }

    // Puts out the block of the names of l chosen last, with these times,
    // through put(bytes, count).
    template <class Put>
    void put(const Listing *l, int64_t mtime, int64_t ctime, Put put) {
        BlockHead head;
        memset(&head, 0, sizeof head);
        head.dev = uint64_t(l->self.dev);
        head.ino = uint64_t(l->self.ino);
        head.mtime = mtime;
        head.ctime = ctime;
        head.count = count;
        head.slotCount = slotsFor(count);
        head.textBytes = uint32_t(textBytes);
        head.check = headCheck(head);
        put(&head, sizeof head);
        slots.assign(head.slotCount, 0);
        uint32_t at = 0, k = 0;
        for (size_t i = 0; i < l->entries.size(); i++) {
            if (!chosen[i]) continue;
            const Entry &e = l->entries[i];
            NameRecord r;
            memset(&r, 0, sizeof r);
            // Checked when it was chosen: copied up to its NUL now.
            padShort(e, r.shortName);
            r.nameAt = at;
            r.nameLength = uint16_t(e.name().size());
            r.ino = e.ino;
            r.check = nameCheck(l->self.ino, r, e.nameText);
            put(&r, sizeof r);
            at += r.nameLength;
            size_t slot = probeSlots(slots.size(), slotHash(r.shortName), [&](size_t s) { return !slots[s]; });
            slots[slot] = ++k;
        }
        put(slots.data(), slots.size() * sizeof(uint32_t));
        for (size_t i = 0; i < l->entries.size(); i++)
            if (chosen[i]) put(l->entries[i].nameText, l->entries[i].nameLength);
        static const char padding[8] = {0};
        put(padding, size_t(blockBytes(head) - (sizeof head + uint64_t(count) * sizeof(NameRecord) +
                                                 uint64_t(head.slotCount) * 4 + textBytes)));
        // The room of a wide directory goes back: the scan's memory is
        // bounded by what it holds at once.
        if (slots.capacity() > 16384) std::vector<uint32_t>().swap(slots);
        if (chosen.size() > 65536) std::vector<bool>().swap(chosen);
    }

private:
    std::vector<bool> chosen;
    std::vector<uint32_t> slots;
    uint32_t count = 0;
    uint64_t textBytes = 0;

    // The short name of e, NUL-padded, when a lookup by short name finds it
    // as it is: an upper-case, valid short name (which every alias is) of
    // a host name that a record holds.
    static bool shortOf(const Entry &e, char shortName[SHORT_SIZE]) {
        size_t length = padShort(e, shortName);
        return length != 0 && length <= SHORT_SIZE && validShortName(shortName, length) &&
               e.name().size() <= 0xFFFF;
    }
    // Copies e's short name into shortName, NUL-padded: its length, or
    // more than SHORT_SIZE when it is longer than that.
    static size_t padShort(const Entry &e, char shortName[SHORT_SIZE]) {
        static_assert(sizeof e.shortName == SHORT_SIZE + 1, "a short name and its NUL");
        size_t length = strnlen(e.shortName, sizeof e.shortName);
        memcpy(shortName, e.shortName, SHORT_SIZE);
        if (length < SHORT_SIZE) memset(shortName + length, 0, SHORT_SIZE - length);
        return length;
    }
};

// ---- saving -----------------------------------------------------------------

// One block of the new file, from the old file or from one of this run's
// captures (stamped with its times as it is written).
struct Chosen {
    uint64_t dev, ino;
    const char *block;
    uint64_t bytes;
    bool stamp;
    int64_t mtime, ctime;
};

// When this run started (CLOCK_REALTIME, nanoseconds): names are kept only
// of directories whose times are clearly older.
extern int64_t runStart;

// Ends the workers ahead and notes which old records this run used.
void settle();
// The blocks of the directories this run listed for long paths, when
// their times are clearly older than the run.  listed: every directory
// they came from, whose old blocks are stale or replaced.
std::vector<Chosen> freshBlocks(std::vector<IndexRecord> &listed);

// Puts the new file in the old one's place, or drops it (keptNamesSave).
void saveFile();
// Drops the new file of this run, when it is not in place.
void dropNewFile();

}  // namespace kept
}  // namespace host

#endif
