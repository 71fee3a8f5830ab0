// One run of qd: the companion, the arguments, the move and the exit code.
#ifndef QD_FRONT_DISPATCH_H
#define QD_FRONT_DISPATCH_H

#include "include/qd.h"

// The program's entry: argv[0] is not used.  Returns the exit code.
int qdMain(int argc, char **argv);
void showUsage();

// What a run without arguments and a listing "qd 0,TERMS" would show, handed
// to list instead of shown, for a caller that offers them (the completion
// of the hosted shells): the history's directories with their numbers, and
// the matches of the terms with theirs.  The terms are search terms alone:
// the first without a match number, the last no path to join.  Each reads
// the companion as qd does and returns EXIT_NO_RESIDENT without it, else
// EXIT_OK; a search that finds nothing lists nothing (list.cpp).
int qdListHistory(const NumberedList &list);
int qdListMatches(int count, char **terms, const NumberedList &list);

// The match number of a target: a decimal number at the start of argument,
// read as strtol reads it (leading white space and a sign allowed), its low
// 16 bits as a signed value.  *after is where reading stopped, the argument
// itself when no digit came.
int readMatchNumber(const char *argument, char **after);

// The start of every run that uses the companion, which the listings share
// with qdMain: its block, the structure file's name and the history from
// it, and the directory the run starts in.  false when no companion is
// loaded.
bool startRun();

#endif
