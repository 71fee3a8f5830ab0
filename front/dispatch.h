// One run of qd: the companion, the arguments, the move and the exit code.
#ifndef QD_FRONT_DISPATCH_H
#define QD_FRONT_DISPATCH_H

// The program's entry: argv[0] is not used.  Returns the exit code.
int qdMain(int argc, char **argv);
void showUsage();

// The match number of a target: a decimal number at the start of argument,
// read as strtol reads it (leading white space and a sign allowed), its low
// 16 bits as a signed value.  *after is where reading stopped, the argument
// itself when no digit came.
int readMatchNumber(const char *argument, char **after);

#endif
