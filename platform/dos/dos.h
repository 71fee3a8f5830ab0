// What only the DOS backend has: the start-up's hand-over, the raw
// interrupt calls that the companion's installer needs as well, and the
// output flush that must happen before the program ends or stays resident.
#ifndef QD_PLATFORM_DOS_DOS_H
#define QD_PLATFORM_DOS_DOS_H

#include <stdint.h>

#include "platform/services.h"

extern "C" {
// Filled by the start-up: the command tail as it stood at PSP:80h (length
// byte, text, carriage return) and the PSP segment, which is also the code
// segment.
extern char commandTail[128];
extern uint16_t dosPspSegment;
// The program's entry, called by the start-up; returns the exit code.
int dosMain();
// The critical-error handler (critical.asm), an offset in the code segment.
void criticalErrorEntry();
// The Ctrl-Break handler (critical.asm) and what it calls (interrupt.cpp).
void breakEntry();
void dosBreak();
}

// Splits the command tail into argv[1..] (argv[0] = name); returns argc.
int dosArguments(char **argv, int maxArgs, char *name);

// Makes the disk transfer area the one in force before the first search
// again; before the program ends.
void dosRestoreDta();
// Makes the change of directory that the walk of a tree put off (a ".."
// that is yet to be made, services.cpp); before the program ends, and
// before every service that could depend on a current directory.
void settleDirectory();
// Writes what outBytes has buffered.
void outFlush();

// The file that removeOnInterrupt names, for the Ctrl-Break handler to
// delete (DOS path, NUL-ended; empty when none).
enum { INTERRUPT_FILE_SIZE = 80 };
extern char interruptFile[INTERRUPT_FILE_SIZE];

// Ctrl-Break (interrupt.cpp): installs the INT 23h handler that undoes and
// ends an interrupted run (and turns BREAK on meanwhile), and notes a drive's current directory before the
// run first changes it (drive 0 = the current drive, 1 = A), so that the
// handler can put it back.
void installBreakHandler();
void noteDriveBeforeChange(uint8_t drive);
// Puts back the BREAK setting that installBreakHandler found; the program
// calls it as it ends.
void restoreBreakSetting();
// Closes every file stream that is open, without writing what it holds.
void fileCloseAll();

// INT 21h 35h and 25h: an interrupt vector.
FarPtr dosGetVector(uint8_t number);
void dosSetVector(uint8_t number, FarPtr handler);
// INT 21h 60h: the full path of path (relative names resolved from the
// current drive and directories), upper case, into 128 bytes.
DosResult dosTrueName(const char *path, char *result128);
// INT 21h 49h: frees the memory block at segment.
int dosFreeSegment(uint16_t segment);

#endif
