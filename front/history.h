// The history of directories and the preserved stack, both kept in the
// companion's block.
#ifndef QD_FRONT_HISTORY_H
#define QD_FRONT_HISTORY_H

#include "include/qd.h"

enum { HISTORY_LIST_SIZE = 20 };

extern char historyCopy[LIST_AREA_SIZE];
extern char *historyList[HISTORY_LIST_SIZE];
extern int historyCount;

void loadHistory();
void showStatus();
// The history's entries, from the most recent (1) on, handed to list.
void listHistory(const NumberedList &list);
void selectHistory(const char *argument);
void rewriteHistory(const ResidentBlock &block);
// EXIT_OK when startDir was pushed; EXIT_STACK_FULL when it does not fit.
int pushPreserved(const ResidentBlock &block);
// 1 with the popped directory in targetPath; 0 when the stack is empty.
int popPreserved(const ResidentBlock &block);

#endif
