// The path sizes of the DOS build: what DOS itself holds.  The core takes
// its buffer sizes from here (include/qd.h, include/companion.h,
// platform/services.h); the hosted build has a header of the same name
// with its own sizes, so one core serves both without a test of the
// target in its code.  The DOS build's include path finds this one.
#ifndef QD_PLATFORM_LIMITS_H
#define QD_PLATFORM_LIMITS_H

enum {
    // The longest current directory 47h reports: 63 characters, without
    // the drive and the leading backslash.
    PLATFORM_DIR_MAX = 63,
    // The longest entry line a reader of the structure file takes: two
    // more than a directory DOS reports, as the format allows.
    PLATFORM_ENTRY_MAX = 65,
    // A working path and the long-name services' full path (7160h).
    PLATFORM_PATH_SIZE = 260,
    // Each string list of the companion's block: the history area and the
    // preserved-stack area (resident.asm takes it from here as well).
    COMPANION_LIST_SIZE = 133,
};

#endif
