// The walk of a directory tree into the entry list, and the writer of one
// drive section from the sorted list.
#include "structure/scan.h"

#include <string.h>

#include "paths/drive.h"
#include "platform/policies.h"
#include "structure/format.h"

int scanIncomplete;
long scanUnread;

static_assert((int)LINE_SIZE == (int)ENTRY_TEXT_ROOM, "an entry line fits the store's room");

int entryListAllocate() {
    entryCount = 0;
    return entryStoreOpen();
}

int entryListAppend(const char *text, int depth) {
    if (!entryStoreAdd(text, depth)) return 0;
    entryCount++;
    return 1;
}

void entryListClear() {
    entryStoreClear();
    entryCount = 0;
}

void entryListSort() { entryStoreSort(); }

int entryListMerge(int sorted) { return entryStoreMerge(sorted); }

void entryListDropFirst(int count) {
    entryStoreDropFirst(count);
    entryCount -= count;
}

void entryListRelease() {
    entryStoreClose();
    entryCount = 0;
}

void reportUnread() {
    if (!scanUnread) return;
    outText("Unable to read ");
    outDecimal(scanUnread, 0);
    outText(" directories: the scan is incomplete.\n");
}

void reportScanIncomplete() {
    if (scanIncomplete)
        outText("Not enough memory for more directories: the rest of the drive was left out.\n");
    reportUnread();
}

// The current directory as DOS reports it, shared by every level of the walk:
// each level reads it only before it descends.
static char scanDir[DOS_DIR_SIZE + 2];

// Whether a failed call of the walk (its error number) is one that a tree
// may give in the ordinary way: a name that is gone or does not lead to a
// directory that DOS can make current, the end of a listing, or a directory
// the user may not read.  Anything else means that the walk could not see
// what is there.
static bool ordinaryFailure() {
    return errorNumber == 2 || errorNumber == DOS_ACCESS_DENIED || errorNumber == DOS_NO_MORE_FILES;
}

// Set when the way back out of a subdirectory failed: the walk no longer
// knows where it stands, and every level ends, recording nothing more.
static bool lost;

// The walk builds each entry from its parent's instead of reversing the
// whole current directory at every level: scanPath holds the path of a
// directory as DOS reported it, and scanEntry, ending at SCAN_ENTRY_END, its
// entry, so that a subdirectory's entry is its own name and a '/' put in
// front of its parent's, and its path its parent's with the name added.  A
// level's entry and path stay in place while its subdirectories write below
// the entry and past the path.  A level whose reported directory does not
// go on from its parent's (where DOS spells a name differently from its
// listing) reverses it whole, as do the levels below it.
static char scanPath[DOS_DIR_SIZE + 2];
enum { SCAN_ENTRY_END = DOS_DIR_SIZE + 1 };
static char scanEntry[SCAN_ENTRY_END + 1];

// A level's entry and path: the entry at entry, the path the first
// pathLength bytes of scanPath; entry is 0 where they are not kept, and
// the levels below reverse their directories whole too.
struct ScanBase {
    char *entry;
    int pathLength;
    int depth;  // of the entry, 0 at the root
};

// Records the current directory and gives its entry and path in *base,
// built on the parent's where that is kept; the walk's start builds on the
// root's, the empty entry and path.  False when the walk ends here: the
// directory could not be read, or the list is full.
static bool recordLevel(const ScanBase *parent, ScanBase *base) {
    if (classicResult(dosCurrentDir(0, scanDir)) != 0) {
        scanUnread++;
        return false;
    }
    base->entry = 0;
    int from = parent->pathLength;
    if (parent->entry && memcmp(scanDir, scanPath, (size_t)from) == 0 &&
        (!from || scanDir[from] == '\\')) {
        // Each name the reported directory adds, in turn, goes in front of
        // the entry with a '/': the entry of A\B\C is C/B/A.  An empty name,
        // or one with a '/' that would make it two components of the entry,
        // leaves the directory to be reversed whole.
        char *at = parent->entry;
        int depth = parent->depth;
        const char *name = scanDir + from + (from ? 1 : 0);
        // The root, where the walk may start, adds no name to its own.
        if (!*name && !from) base->entry = at;
        while (!base->entry) {
            int length = 0;
            while (name[length] && name[length] != '\\' && name[length] != '/') length++;
            if (!length || name[length] == '/' || length >= at - scanEntry) break;
            if (*at) *--at = '/';
            at -= length;
            memcpy(at, name, (size_t)length);
            depth++;
            name += length;
            if (!*name) {
                base->entry = at;
                break;
            }
            name++;
        }
        if (base->entry) {
            strcpy(scanPath + from, scanDir + from);
            base->pathLength = (int)(name - scanDir);
            base->depth = depth;
        }
    }
    const char *entry = base->entry;
    if (!entry) {
        entryPath(0, scanDir);
        entry = targetPath;
    }
    if (scanDir[0] && !entryListAppend(entry, base->entry ? base->depth : 0)) {
        scanIncomplete = 1;
        return false;
    }
    return true;
}

static void scanLevel(const ScanBase *parent) {
    ScanBase base;
    if (!recordLevel(parent, &base)) return;

    FindBlock block;
    int found;
    for (found = findSubdir(&block, "*.*"); found == 0 && !scanIncomplete && !lost;
         found = findSubdir(&block, 0)) {
        // A subdirectory that cannot be entered is passed over: walking on
        // from here would record this directory a second time.
        if (classicResult(dosChangeDir(block.name)) != 0) {
            if (!ordinaryFailure()) scanUnread++;
            continue;
        }
        scanLevel(&base);
        // Without the way back the names that follow would be looked up in
        // the wrong directory, and a directory could be recorded twice: the
        // walk ends instead.
        if (!lost && classicResult(dosChangeDir("..")) != 0) {
            scanUnread++;
            lost = true;
        }
        if (lost) return;
    }
    // A listing cut short by a failure hides what follows in it.
    if (found != 0 && !ordinaryFailure()) scanUnread++;
}

void scanTree() {
    scanIncomplete = 0;
    scanUnread = 0;
    lost = false;
    scanWalkBegin();
    ScanBase root = {scanEntry + SCAN_ENTRY_END, 0, 0};
    scanLevel(&root);
    scanWalkEnd();
}

// Entry lines are gathered here and written in blocks, so that a drive of
// many directories costs few writes; the position is counted as they go.
struct SectionWriter {
    DosFile *out;
    int32_t position;  // of the next byte to be written
    int used;
    int failed;
    char buffer[512];
};

static void flushWriter(SectionWriter *w) {
    if (w->used && !w->failed && fileWrite(w->out, w->buffer, w->used) != w->used) w->failed = 1;
    w->used = 0;
}

static void putBytes(SectionWriter *w, const void *bytes, int count) {
    const char *from = (const char *)bytes;
    while (count > 0) {
        if (w->used == (int)sizeof w->buffer) flushWriter(w);
        int room = (int)sizeof w->buffer - w->used;
        int chunk = count < room ? count : room;
        memcpy(w->buffer + w->used, from, (size_t)chunk);
        w->used += chunk;
        w->position += chunk;
        from += chunk;
        count -= chunk;
    }
}

static void putEntry(SectionWriter *w, const char *text) {
    putBytes(w, text, (int)strlen(text));
    char end = LINE_END;
    putBytes(w, &end, 1);
}

int32_t writeDriveSectionChecked(DosFile *out, char drive, int *failed) {
    SectionWriter w;
    w.out = out;
    w.position = fileTell(out);
    w.used = 0;
    w.failed = w.position < 0;

    // The next-section offset and the letter index: 108 bytes that are
    // filled in once the entries' positions are known.
    uint8_t header[SECTION_ENTRIES - SECTION_NEXT];
    memset(header, 0, sizeof header);
    putBytes(&w, &drive, 1);
    int32_t next = w.position;
    putBytes(&w, header, (int)sizeof header);

    // The entries that begin with a non-letter come first and have no
    // slot; each letter's slot points at the first entry of its run.
    unsigned char previous = 'A' - 1;
    for (int i = 0; i < entryCount; i++) {
        char text[LINE_SIZE];
        entryStoreRead(i, text);
        unsigned char initial = (unsigned char)text[0];
        if (initial != previous) {
            previous = initial;
            // Only A to Z have slots: not a non-letter, not a lower-case letter.
            if (initial >= 'A' && initial <= 'Z')
                encodeOffset(header + (SECTION_INDEX - SECTION_NEXT) + 4 * (initial - 'A'),
                             (uint32_t)w.position);
        }
        putEntry(&w, text);
    }
    char end = LINE_END;
    putBytes(&w, &end, 1);
    int32_t sectionEnd = w.position;
    flushWriter(&w);

    encodeOffset(header, (uint32_t)sectionEnd);
    if (!w.failed && fileSeek(out, next) != 0) w.failed = 1;
    if (!w.failed && fileWrite(out, header, (int32_t)sizeof header) != (int32_t)sizeof header)
        w.failed = 1;
    if (!w.failed && fileSeekEnd(out) != 0) w.failed = 1;
    *failed = w.failed;
    return next;
}

int32_t writeDriveSection(DosFile *out, char drive) {
    int failed;
    int32_t next = writeDriveSectionChecked(out, drive, &failed);
    if (failed) endOnWriteFailure();
    return next;
}
