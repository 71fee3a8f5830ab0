// One run of qd: the companion, the arguments, the move and the exit code.
#ifndef QD_FRONT_DISPATCH_H
#define QD_FRONT_DISPATCH_H

// The program's entry: argv[0] is not used.  Returns the exit code.
int qdMain(int argc, char **argv);
void showUsage();

#endif
