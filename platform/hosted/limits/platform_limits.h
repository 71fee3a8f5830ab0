// The path sizes of the hosted build.  The core takes its buffer sizes
// from here (include/qd.h, include/companion.h, platform/services.h); the
// DOS build has a header of the same name with DOS's own sizes, so one
// core serves both without a test of the target in its code.  The hosted
// build's include path finds this one.
//
// A Linux home holds directories far deeper than DOS's 63 characters, so
// a current directory, an entry, a history string and a stack string may
// have 1,023 characters of short names here: the depth at which scanning
// real trees (/usr, a developer's home) leaves nothing out, while every
// buffer of the core still sits comfortably on the stack.
#ifndef QD_PLATFORM_LIMITS_H
#define QD_PLATFORM_LIMITS_H

enum {
    // The longest current directory 47h reports, without the drive and
    // the leading backslash.
    PLATFORM_DIR_MAX = 1023,
    // The longest entry line a reader of the structure file takes: the
    // entries of such directories.
    PLATFORM_ENTRY_MAX = 1023,
    // A working path and the long-name services' full path (7160h): the
    // host's PATH_MAX, so that the long form of all but the deepest short
    // paths fits.
    PLATFORM_PATH_SIZE = 4096,
    // Each string list of the companion's block: the history area and the
    // preserved-stack area.  With the 80-byte name field they fill a slot
    // of 8 KB of the resident file (platform/hosted/host.h); each holds at
    // least three paths of the longest kind, and some forty of 100.
    COMPANION_LIST_SIZE = 4040,
};

#endif
