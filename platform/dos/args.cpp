// The command tail of the PSP, split into C-style arguments.
#include "front/split.h"
#include "platform/dos/dos.h"

int dosArguments(char **argv, int maxArgs, char *name) {
    argv[0] = name;
    int length = (unsigned char)commandTail[0];
    if (length > 126) length = 126;
    int count = splitCommandTail(commandTail + 1, length, argv + 1, maxArgs - 1);
    argv[count + 1] = 0;
    return count + 1;
}
