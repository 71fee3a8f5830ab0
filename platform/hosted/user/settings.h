// The user's settings: one file that every run of qd and qdres reads, so
// that a shell, a systemd timer and a cron job scan the same drives and
// leave out the same trees.
//
// The file is $XDG_CONFIG_HOME/qd/config, or ~/.config/qd/config when
// XDG_CONFIG_HOME is unset, empty or not absolute.  It holds lines of
// "key = value"; blank lines and lines whose first non-blank character is
// '#' are comments.  Blanks around the key and the value are dropped; the
// value is taken as it stands (a '#' inside it is part of it, as in a
// QD_PRUNE pattern), and a leading "~/" or a lone "~" in a drive's folder
// means the home directory.
//
// Each key stands for an environment variable of the same meaning, and a
// variable that is set (even to the empty string) wins over the file:
//
//     drives   QD_DRIVES    the drive table
//     prune    QD_PRUNE     the trees the scan leaves out
//     match    QD_MATCH     how search terms meet directories
//     hints    QD_HINTS     0 never, 1 always (else: on a terminal)
//
// A key of a later setting is one more row of the table in settings.cpp;
// any hosted file asks for its value with hostSetting.
#ifndef QD_PLATFORM_HOSTED_USER_SETTINGS_H
#define QD_PLATFORM_HOSTED_USER_SETTINGS_H

#include <string>

// Reads the file anew.  0 when it is missing or every line is a setting;
// EXIT_UNSAFE after a line on standard error that names the file and the
// line ("qd: /home/me/.config/qd/config:3: ..."), when a line is not a
// setting, a key is unknown or given twice, a value is not one the key
// takes, or the file cannot be read.  program names the program in the
// message.
int hostReadSettings(const char *program);

// The value of the setting key ("drives", "prune", ...): the environment
// variable's when it is set, else the file's, else 0.  Valid until the
// next hostReadSettings.
const char *hostSetting(const char *key);

// Where the value of key came from, for messages about it: the variable's
// name ("QD_DRIVES"), or the file and line ("/home/me/.config/qd/config:2:
// drives").
std::string hostSettingSource(const char *key);

// The line of the settings file that gives key, or 0.
int hostSettingLine(const char *key);

// The settings file's path ("" without a home directory).
std::string hostSettingsPath();

#endif
