// Splitting a DOS command tail into arguments.
#ifndef QD_FRONT_SPLIT_H
#define QD_FRONT_SPLIT_H

// Splits tail (length bytes, ended early by a carriage return) in place into
// at most maxArgs arguments stored from argv[0]; returns their number.
// Blanks and tabs separate; a double-quoted stretch keeps its blanks; every
// double quote also ends the argument being collected; \" is a literal
// quote; "" yields nothing.  The last argument's NUL may fall on
// tail[length], so the buffer holds one byte more (DOS puts the carriage
// return there).
int splitCommandTail(char *tail, int length, char **argv, int maxArgs);

#endif
