// Splitting a DOS command tail into arguments.
#ifndef QD_FRONT_SPLIT_H
#define QD_FRONT_SPLIT_H

// Splits tail (length bytes, ended early by a carriage return) in place into
// at most maxArgs arguments stored from argv[0]; returns their number.
int splitCommandTail(char *tail, int length, char **argv, int maxArgs);

#endif
