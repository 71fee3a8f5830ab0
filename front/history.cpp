// STUB: to be replaced.
#include "front/history.h"
char historyCopy[LIST_AREA_SIZE];
char *historyList[HISTORY_LIST_SIZE];
int historyCount;
void loadHistory() {}
void showStatus() {}
void selectHistory(const char *) {}
void rewriteHistory(const ResidentBlock &) {}
int pushPreserved(const ResidentBlock &) { return 0; }
int popPreserved(const ResidentBlock &) { return 0; }
