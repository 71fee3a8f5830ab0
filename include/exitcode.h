// The exit codes of qd and of qdres: batch files and shell functions test
// them as ERRORLEVELs, so each value is fixed.
#ifndef QD_INCLUDE_EXITCODE_H
#define QD_INCLUDE_EXITCODE_H

// What qd's run ends with.
enum ExitCode {
    EXIT_OK = 0,
    EXIT_NO_RESIDENT = 1,
    EXIT_STRUCTURE_FILE = 2,  // also from inside the structure file's open operations
    EXIT_NOT_REACHED = 3,     // no match, drive not scanned, drive or path unusable
    EXIT_NOT_CREATED = 4,
    EXIT_NOT_REMOVED = 5,
    EXIT_STACK_EMPTY = 6,
    EXIT_STACK_FULL = 7,
    // Hosted only: the runtime directory, the state or the resident file
    // failed a safety check, and the run stopped before it touched them.
    EXIT_UNSAFE = 8,
    // DOS only: Ctrl-Break or Ctrl-C ended the run, with the drives and
    // directories put back and no temporary file left.
    EXIT_INTERRUPTED = 9,
};

// What qdres ends with.
enum CompanionExitCode {
    QDRES_DONE = 0,
    QDRES_NOT_DONE = 1,  // not resident (unload), or no room or no write (load)
    QDRES_USAGE = 2,     // a bad option or FILE, an unknown shell
    QDRES_UNSAFE = EXIT_UNSAFE,
};

#endif
