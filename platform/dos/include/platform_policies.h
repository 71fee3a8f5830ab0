// What DOS answers to the policies of platform/policies.h that only a host
// acts on: one program runs at a time, on one CPU, so nothing works ahead
// of the scan's walk or of a listing's long names, and names match by their
// short forms alone.  Inline, so that the core's code that would serve
// them is compiled out of QD.COM.
#ifndef QD_DOS_PLATFORM_POLICIES_H
#define QD_DOS_PLATFORM_POLICIES_H

#include <stdint.h>

inline void scanWalkBegin(void) {}
inline void scanWalkEnd(void) {}
inline bool platformWorksAhead(void) { return false; }
inline void dosHintLongEntry(char, const char *) {}
inline bool dosToldLongPath(char, const char *, char *) { return false; }

inline uint8_t longTermBegin(int, const char *) { return 0; }
inline bool longTermMatches(int, char, const char *, int) { return false; }
inline bool longTermMayMatch(int, const char *, int) { return false; }
inline bool widerSearches(void) { return false; }
inline bool matchDeep(void) { return false; }
inline bool deepMatchHintWanted(void) { return false; }
inline void deepMatchesExist(void) {}

#endif
