// What a host decides beyond the DOS services: questions before a
// maintenance command changes much, where the run's final move leaves the
// shell, and work done ahead of the core where the host can do it.
//
// Each function is asked by the core at one fixed point.  Real DOS answers
// every one with the plain DOS behaviour (go on, nothing to do) from
// platform/dos/services.cpp; the hosted platform decides them from its
// terminal, its mounts and its CPUs.
#ifndef QD_PLATFORM_POLICIES_H
#define QD_PLATFORM_POLICIES_H

// ---- The run's end ----------------------------------------------------------

// The run's final move is made: the current drive and directory are where
// the user asked to go.  On DOS the command prompt shares them and needs
// nothing more; a host whose shell keeps a working directory of its own
// learns here that the shell should follow them when the run ends.
void moveMade(void);

// ---- Working ahead ----------------------------------------------------------

// The scan brackets its walk of a tree with scanWalkBegin and scanWalkEnd.
// Between them, and only there, every search of the current directory for
// its subdirectories and every change into a name that search found or to
// ".." is a step of the walk: the current directory is entered and left
// depth first, each directory's subdirectories in the order found, and
// each listed once.  A host may read ahead of such a walk on other
// threads, and record a directory without subdirectories without reading
// it; DOS does neither.
//
// A listing of matches tells the platform, before it shows them, the
// matches whose long forms it will show, when platformWorksAhead says that
// the platform can work on them meanwhile (the hosted one, on worker
// threads): dosHintLongEntry with each match's drive and entry text as
// the structure file holds it, so that reversing it into a path is the
// platform's work too.  Showing them in the same order, it takes each
// answer with dosToldLongPath: the long full path that 7160h would give
// for the entry's path, or 0 when the platform has none ready (an entry
// other than the next one told, or one its work could not answer), and the
// listing then asks 7160h as it would have.
//
// ---- Matching by long names and in depth -----------------------------------

// Services of the hosted platform, whose drives keep long names; DOS
// matches the short names alone, in consecutive directories.
//
// longTermBegin takes the search term number index (upper-cased, as typed,
// UTF-8) for the long-name rule and answers the first character of the
// alias that a name beginning with the term would have ('_' for a name that
// begins with a character outside ASCII), or 0 when the term matches short
// names only.  longTermMatches then says whether that term begins the long
// name of the directory whose entry component starts at line + component
// (the entry of a section of drive); longTermMayMatch, without looking the
// name up, whether the short name leaves that possible.  matchDeep: the
// terms may match directories with others between them.  deepMatchesExist:
// a search found nothing that a deep one would have found; the platform may
// say so.  widerSearches: the platform matches in any of these ways.

// Whether a platform works ahead and matches beyond short names at all is a
// fact of the platform: its own platform_policies.h, on the include path of
// its build only, declares the functions of these two sections or makes
// them inline answers (DOS: nothing ahead, short names only), so that
// QD.COM carries none of the code that only serves them.
#include "platform_policies.h"

// ---- Guards of the maintenance commands -------------------------------------

// Asked by '-' in the directory that it is about to empty (the current
// directory of the current drive), before anything changes: 1 to go on, 0
// to leave the tree and the structure file as they are.  shown is the
// directory in display form, structureFile the structure file's DOS path.
// DOS always answers 1.  The hosted platform refuses a tree it must not
// delete and asks first on a terminal, each time with a line on standard
// error.
int confirmTreeDeletion(const char *shown, const char *structureFile);
// Asked by '-' and '--' when the target is a drive's root, whose whole
// section would leave the structure file, before anything changes: 1 to go
// on, 0 to leave the file as it is.  drive is the upper-case letter.  DOS
// always answers 1; the hosted platform asks on a terminal.
int confirmDriveRemoval(char drive);
// Asked by '@' with drives typed when the structure file holds sections of
// drives that are not typed, which the new file would drop: held lists
// the file's drive letters in chain order, typed the letters typed (upper
// case).  1 to go on, 0 to leave the file as it is.  DOS always answers 1;
// the hosted platform asks on a terminal.
int confirmDriveReplacement(const char *held, const char *typed);
// Around deleteTree: on the hosted platform the walk then stays on the
// tree's own file system, out of mounts and of other drives' roots.
void beginTreeDeletion(void);
void endTreeDeletion(void);
// Asked by '+' and '-' before they use a relative target: 1 when the
// current directories are the user's own (always on DOS), 0 after a line
// on standard error when the hosted program runs outside every drive or
// deeper than its path limit.
int relativeTargetsUsable(void);
// Asked once a run: 1 when it started in a directory deeper than the
// build's path limit, for which the current directory of the current drive
// stands in.  The hosted platform stands the nearest ancestor that fits in
// for it; DOS answers 0, since there 47h fails in such a directory.
int startedBeyondLimit(void);

#endif
