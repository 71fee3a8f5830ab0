// The hosted platform's side of platform/policies.h: the scan's read-ahead
// and the leaf shortcut key on the walk announced here, the long forms of a
// listing's paths are found on worker threads
// (platform/hosted/files/services.cpp), and terms match long names and in
// depth (platform/hosted/names/match.cpp).
#ifndef QD_HOSTED_PLATFORM_POLICIES_H
#define QD_HOSTED_PLATFORM_POLICIES_H

#include <stdint.h>

void scanWalkBegin(void);
void scanWalkEnd(void);
bool platformWorksAhead(void);
void dosHintLongEntry(char drive, const char *entry);
bool dosToldLongPath(char drive, const char *entry, char *result);

uint8_t longTermBegin(int index, const char *term);
bool longTermMatches(int index, char drive, const char *line, int component);
bool longTermMayMatch(int index, const char *line, int component);
inline bool widerSearches(void) { return true; }
bool matchDeep(void);
bool deepMatchHintWanted(void);
void deepMatchesExist(void);

#endif
