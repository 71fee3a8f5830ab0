// The shared buffers of a run.
#include "include/qd.h"

char structFileName[STRUCT_NAME_SIZE];
char startDir[START_DIR_SIZE];
char targetPath[TARGET_PATH_SIZE];
bool startDirUnnamed;

int entryCount;
