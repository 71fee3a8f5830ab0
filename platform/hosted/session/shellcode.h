// The shell code that "qdres init SHELL" prints, one text for each shell,
// built into qdres from the files in platform/hosted/session/shell/.  @QDRES@,
// @QD@ and @FILE@ stand for the quoted paths of qdres, of qd and of the
// structure file (followed by a blank), or nothing for the last when none
// is named.
#ifndef QD_PLATFORM_HOSTED_SESSION_SHELLCODE_H
#define QD_PLATFORM_HOSTED_SESSION_SHELLCODE_H

extern const char qdBashCode[];
extern const char qdZshCode[];
extern const char qdFishCode[];

#endif
