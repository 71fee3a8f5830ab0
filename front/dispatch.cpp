// STUB: to be replaced.
#include "front/dispatch.h"
#include "platform/services.h"
int qdMain(int, char **) { outText("You must run \"QDRes\" first.\n"); return 1; }
void showUsage() {}
