// qdres: the resident companion of qd on the hosted platform.
//
// On DOS the companion stays in memory and answers the multiplex interrupt.
// Here its memory is the resident file (resident.cpp): loading claims a slot
// of it and fills the block, unloading clears the slot, and nothing needs to
// keep running in between.  "qdres init SHELL" prints the shell function
// that lets qd move the shell itself.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "include/companion.h"
#include "include/exitcode.h"
#include "platform/hosted/host.h"
#include "platform/hosted/settings.h"
#include "platform/services.h"

namespace {

enum { NAME_MAX_CHARS = COMPANION_NAME_SIZE - 1 };  // the name field holds its NUL too

const char usage[] =
    "Usage: qdres [FILE]        load the resident memory of qd, with FILE as\n"
    "                           the directory structure file (a full DOS path\n"
    "                           such as 'C:\\QDDIRS.DAT', the default)\n"
    "       qdres -u            unload it (also /U)\n"
    "       qdres init SHELL [FILE]\n"
    "                           print the shell code for bash, zsh or fish,\n"
    "                           which loads the memory (with FILE) for this\n"
    "                           shell alone: eval \"$(qdres init bash)\"\n"
    "       qdres complete WORD...\n"
    "                           print the candidates for completing qd WORD...\n"
    "       qdres --help        show this text (also -h, /?)\n";

unsigned char memory[RESIDENT_SLOTS * RESIDENT_SLOT_SIZE];

unsigned char *slot(int mux) { return memory + mux * RESIDENT_SLOT_SIZE; }

// The slot qd would take as the companion's: the lowest in use with our
// exact signature.  -1 when none.
int findCompanion() {
    for (int mux = 0; mux < RESIDENT_SLOTS; mux++) {
        const unsigned char *s = slot(mux);
        if (s[RESIDENT_IN_USE] == 0xFF && memcmp(s + RESIDENT_SIGNATURE, COMPANION_SIGNATURE, COMPANION_SIGNATURE_SIZE) == 0)
            return mux;
    }
    return -1;
}

std::string nameField(int mux) {
    const char *name = reinterpret_cast<const char *>(slot(mux) + RESIDENT_NAME);
    return std::string(name, strnlen(name, NAME_MAX_CHARS));
}

// Why FILE cannot be the structure file's name, or 0 when it can.
const char *badFileName(const char *file) {
    size_t length = strlen(file);
    if (length > NAME_MAX_CHARS) return "is longer than 79 characters";
    bool letter = (file[0] >= 'A' && file[0] <= 'Z') || (file[0] >= 'a' && file[0] <= 'z');
    if (!letter || file[1] != ':' || file[2] != '\\')
        return "is not a full DOS path (a drive letter, ':' and '\\', such as "
               "'C:\\QDDIRS.DAT', quoted so that the shell keeps the backslash)";
    const char *name = strrchr(file, '\\') + 1;
    if (!strchr(name, '.')) return "has no '.' in its name (such as QDDIRS.DAT)";
    return 0;
}

int readMemory() {
    if (!hostRuntimeDir()) return QDRES_UNSAFE;
    if (hostResidentRead(0, memory, sizeof memory) != 0) return QDRES_UNSAFE;
    return QDRES_DONE;
}

// Holds the resident file's lock, the one qd takes around its updates of
// the history and stack, from reading the slots to writing the one that
// changes: two loads at once then never claim the same free slot or
// overwrite each other, and an unload never clears a slot under a run that
// is updating it.
struct MemoryLock {
    MemoryLock() { residentUpdateBegin(); }
    ~MemoryLock() { residentUpdateEnd(); }
};

int load(const char *file) {
    if (const char *why = badFileName(file)) {
        fprintf(stderr, "qdres: the structure file name %s %s.\n", file, why);
        return QDRES_USAGE;
    }
    // The file must exist to be locked.  A failure is told here, and the
    // read or the write below meets it again and answers for it.
    hostResidentCreate();
    MemoryLock lock;
    if (int code = readMemory()) return code;
    int mux = findCompanion();
    if (mux >= 0) {
        std::string name = nameField(mux);
        printf("qdres: already resident on multiplex number %d, structure file %s", mux,
               name.c_str());
        if (name != file) printf("; to change it, run qdres -u first");
        printf(".\n");
        return QDRES_DONE;
    }
    mux = 0;
    while (mux < RESIDENT_SLOTS && slot(mux)[RESIDENT_IN_USE] == 0xFF) mux++;
    if (mux == RESIDENT_SLOTS) {
        fprintf(stderr, "qdres: no free multiplex number; unload another program first.\n");
        return QDRES_NOT_DONE;
    }
    // A fresh block: the name, and both lists empty (a single NUL each).
    unsigned char block[RESIDENT_SLOT_SIZE];
    memset(block, 0, sizeof block);
    block[RESIDENT_IN_USE] = 0xFF;
    memcpy(block + RESIDENT_SIGNATURE, COMPANION_SIGNATURE, COMPANION_SIGNATURE_SIZE);
    memcpy(block + RESIDENT_NAME, file, strlen(file) + 1);
    if (hostResidentWrite(uint32_t(mux) * RESIDENT_SLOT_SIZE, block, sizeof block) != 0)
        return QDRES_NOT_DONE;
    printf("qdres: resident on multiplex number %d, structure file %s.\n", mux, file);
    return QDRES_DONE;
}

int unload() {
    MemoryLock lock;  // without a file there is nothing to unload, nor to lock
    if (int code = readMemory()) return code;
    int mux = findCompanion();
    if (mux < 0) {
        printf("qdres: not resident; nothing to unload.\n");
        return QDRES_NOT_DONE;
    }
    unsigned char block[RESIDENT_SLOT_SIZE];
    memset(block, 0, sizeof block);
    if (hostResidentWrite(uint32_t(mux) * RESIDENT_SLOT_SIZE, block, sizeof block) != 0)
        return QDRES_NOT_DONE;
    printf("qdres: unloaded from multiplex number %d.\n", mux);
    return QDRES_DONE;
}

// ---- shell integration ----------------------------------------------------

// This program's own path, so the shell code names qdres and the qd beside
// it exactly, whatever PATH holds later.
std::string selfPath(const char *argv0) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, size_t(n));
    if (strchr(argv0, '/') && realpath(argv0, buf)) return buf;
    return std::string();
}

// Single quotes keep every byte in bash and zsh; a quote itself is closed,
// escaped and reopened.
std::string shQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// In fish, single quotes keep every byte but a backslash and a quote.
std::string fishQuote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') q += '\\';
        q += c;
    }
    return q + "'";
}

// Each interactive shell that runs these lines is a session of its own:
// QD_SESSION names it (its process id), and qd and qdres keep its
// companion memory and drive state apart from every other shell's (see
// sessions.cpp).  A shell that is not interactive, such as a script run
// from a session, keeps the session it was started in.  The lines then
// load the companion, with FILE when "qdres init SHELL FILE" names one.
//
// The function runs qd with QD_CDFILE set to a private file, follows the
// directory that qd wrote there and returns qd's own exit code, or 1 when
// qd succeeded but the shell could not follow (no temporary file, or cd
// failed).  qd writes a directory only when the run made a move (or the
// shell's directory is gone), so every other run leaves the shell where it
// is, also outside every drive or deeper than the path limit.  The
// name ends with a NUL, and read takes it up to there: a name may hold or
// end in a newline, which command substitution would strip.  qd's failure
// is caught with "||" so that errexit cannot leave the file behind; the
// caller still gets the code.
//
// Ctrl-C while qd runs must not leave the file behind either.  zsh runs an
// "always" block also when interrupted and then goes on ending the line, so
// nothing else changes.  bash has no such block: while qd runs, a trap of
// the function's own takes the interrupt, so that the function goes on to
// remove the file; the user's trap is then put back and the interrupt sent
// again to the shell itself, which ends the line or runs that trap as it
// would have without ours.  With job control ("m" in $-) only qd gets the
// signal and ends with 130, and bash would have ended the line itself
// unless the user has a trap: the function does the same.
//
// When the last argument is a drive path and those before it are initials,
// the function runs qd with the last one alone: that is what the line
// holds after a match of the completion replaced the last initial.  (qd
// itself finds nothing for such a line: a search term holds no '/'.)
// The completion functions hand the words typed so far to "qdres complete"
// (complete.cpp) and offer what it prints.
//
// qd is a plain function, one simple command wherever it stands
// ("false && qd x", pipelines, "!", "time").  bash has no way to switch
// globbing off for one command without putting "set -f" before it in the
// same list, which an alias would have to do, and such an alias breaks
// "a || qd x"; so in bash a wildcard argument is quoted, as in fish, or
// left unquoted when it matches no file, since bash then passes it as
// typed.  An alias left by an earlier version of these lines is removed.
const char bashCode[] =
    "case $- in *i*) export QD_SESSION=$$ ;; esac\n"
    "@QDRES@ @FILE@>/dev/null\n"
    "unalias qd 2>/dev/null || :\n"
    "function qd {\n"
    "    local __qd_file __qd_code=0 __qd_dir= __qd_a __qd_terms=1 __qd_trap __qd_int=\n"
    "    if (( $# > 1 )) && [[ ${!#} == [A-Za-z]:/* ]]; then\n"
    "        for __qd_a in \"${@:1:$#-1}\"; do\n"
    "            case $__qd_a in ''|[-+@#\\;!?.]*|*[/\\\\:*?]*) __qd_terms= ;; esac\n"
    "        done\n"
    "        [ -z \"$__qd_terms\" ] || set -- \"${!#}\"\n"
    "    fi\n"
    "    __qd_trap=$(builtin trap -p INT)\n"
    "    __qd_file=$(command mktemp \"${TMPDIR:-/tmp}/qd.XXXXXXXXXX\") || return 1\n"
    "    builtin trap '__qd_int=1' INT\n"
    "    QD_CDFILE=$__qd_file @QD@ \"$@\" || __qd_code=$?\n"
    "    IFS= read -r -d '' __qd_dir < \"$__qd_file\" || __qd_dir=\n"
    "    command rm -f -- \"$__qd_file\"\n"
    "    builtin trap - INT\n"
    "    eval \"$__qd_trap\"\n"
    "    if [ -n \"$__qd_int\" ] || [[ $- == *m* && $__qd_code == 130 && -z $__qd_trap ]]; then\n"
    "        builtin kill -s INT \"$BASHPID\"\n"
    "    fi\n"
    "    if [ -n \"$__qd_dir\" ] && ! [ \"$__qd_dir\" -ef . ]; then\n"
    "        builtin cd -- \"$__qd_dir\" || [ \"$__qd_code\" -ne 0 ] || __qd_code=1\n"
    "    fi\n"
    "    return \"$__qd_code\"\n"
    "}\n"
    R"(_qd_complete() {
    local __qd_rest=${COMP_LINE-} __qd_gap __qd_i __qd_w __qd_cur __qd_entry __qd_text __qd_lead
    local __qd_quote=
    local -a __qd_words=() __qd_found=()
    COMPREPLY=()
    # bash splits words at ':' and '=' too; the words that touch in the line
    # are joined again, so that "c:/w" is one.
    for (( __qd_i = 0; __qd_i <= COMP_CWORD; __qd_i++ )); do
        __qd_w=${COMP_WORDS[__qd_i]}
        __qd_gap=${__qd_rest%%[![:blank:]]*}
        __qd_rest=${__qd_rest#"$__qd_gap"}
        if (( __qd_i > 0 )) && [[ -n ${COMP_LINE+x} && -z $__qd_gap ]]; then
            __qd_words[${#__qd_words[@]}-1]+=$__qd_w
        else
            __qd_words+=("$__qd_w")
        fi
        __qd_rest=${__qd_rest#"$__qd_w"}
    done
    __qd_words=("${__qd_words[@]:1}")
    (( ${#__qd_words[@]} )) || __qd_words=("")
    # Inside a quote that is still open, readline replaces the text after
    # the quote and closes it: the candidates go in as they are, with only
    # what that quote cannot hold escaped.
    case ${__qd_words[${#__qd_words[@]}-1]} in
        \'*\'* | \"*\"*) ;;
        \'*) __qd_quote=\' ;;
        \"*) __qd_quote=\" ;;
    esac
    __qd_words=("${__qd_words[@]//[\\\'\"]/}")
    __qd_cur=${__qd_words[${#__qd_words[@]}-1]}
    # Outside quotes readline replaces only the text after the last ':', so
    # the candidates lose what comes before it; inside a quote it replaces
    # the whole word.
    __qd_lead=
    [[ -z $__qd_quote && $__qd_cur == *:* ]] && __qd_lead=${__qd_cur%"${__qd_cur##*:}"}
    while IFS= read -r __qd_entry; do
        __qd_text=${__qd_entry%%$'\t'*}
        [[ $__qd_text == \;* ]] && __qd_text=${__qd_entry#*$'\t'}
        __qd_text=${__qd_text#"$__qd_lead"}
        if [[ $__qd_quote == \' ]]; then
            __qd_text=${__qd_text//\'/\'\\\'\'}
        elif [[ $__qd_quote == \" ]]; then
            __qd_text=${__qd_text//\\/\\\\}
            __qd_text=${__qd_text//\"/\\\"}
            __qd_text=${__qd_text//\$/\\\$}
            __qd_text=${__qd_text//\`/\\\`}
            # History expansion reaches a '!' inside double quotes, and a
            # backslash there would stay in the word: the '!' goes in
            # single quotes between two double-quoted stretches.
            __qd_text=${__qd_text//!/\"\'!\'\"}
        else
            printf -v __qd_text %q "$__qd_text"
        fi
        __qd_found+=("$__qd_text")
    done < <(@QDRES@ complete "${__qd_words[@]}" 2>/dev/null)
    for __qd_text in "${__qd_found[@]}"; do
        [[ $__qd_text == */ ]] && { compopt -o nospace 2>/dev/null; break; }
    done
    if (( ${#__qd_found[@]} > 1 )); then
        for __qd_text in "${__qd_found[@]}"; do
            [[ $__qd_text == "${__qd_cur#"$__qd_lead"}"* ]] && continue
            __qd_found+=("${__qd_cur#"$__qd_lead"}")
            break
        done
    fi
    COMPREPLY=("${__qd_found[@]}")
}
complete -o nosort -F _qd_complete qd 2>/dev/null || complete -F _qd_complete qd
)";

// In zsh the precommand noglob switches globbing off for the one command;
// "noglob qd" is still one simple command.
const char zshCode[] =
    "if [[ -o interactive ]]; then export QD_SESSION=$$; fi\n"
    "@QDRES@ @FILE@>/dev/null\n"
    R"(function qd {
    local __qd_file __qd_code=0 __qd_dir= __qd_a __qd_terms=1
    if (( $# > 1 )) && [[ ${argv[-1]} == [A-Za-z]:/* ]]; then
        for __qd_a in "${(@)argv[1,-2]}"; do
            case $__qd_a in ''|[-+@#\;!?.]*|*[/\\:*?]*) __qd_terms= ;; esac
        done
        [[ -z $__qd_terms ]] || set -- "${argv[-1]}"
    fi
    __qd_file=$(command mktemp "${TMPDIR:-/tmp}/qd.XXXXXXXXXX") || return 1
    {
        QD_CDFILE=$__qd_file @QD@ "$@" || __qd_code=$?
        IFS= read -r -d '' __qd_dir < "$__qd_file" || __qd_dir=
    } always {
        command rm -f -- "$__qd_file"
    }
    if [[ -n $__qd_dir && ! $__qd_dir -ef . ]]; then
        builtin cd -- "$__qd_dir" || (( __qd_code )) || __qd_code=1
    fi
    return $__qd_code
}
alias qd='noglob qd'
_qd() {
    local __qd_entry __qd_t
    local -a __qd_words __qd_dirs __qd_found __qd_shown
    __qd_words=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
    for __qd_entry in "${(@f)$(@QDRES@ complete "${__qd_words[@]}" 2>/dev/null)}"; do
        [[ -n $__qd_entry ]] || continue
        __qd_t=${__qd_entry%%$'\t'*}
        if [[ $__qd_t == */ ]]; then
            __qd_dirs+=("$__qd_t")
        else
            __qd_found+=("$__qd_t")
            __qd_shown+=("$__qd_t  -- ${__qd_entry#*$'\t'}")
        fi
    done
    (( $#__qd_dirs )) && compadd -U -S '' -- "${__qd_dirs[@]}"
    if (( $#__qd_found )); then
        (( $#__qd_found > 1 )) && compstate[insert]=menu
        compadd -U -V qd -l -d __qd_shown -- "${__qd_found[@]}"
    fi
}
if (( $+functions[compdef] )); then compdef _qd qd; fi
)";

// fish expands wildcards before any function sees them and cannot be told
// not to: there "wg*" must be quoted.  read -z takes the name up to its NUL.
// Ctrl-C while qd runs cancels the rest of the function, and fish has no
// block that runs all the same: the file's name is kept in a global, and
// the next prompt (or the shell's exit) removes a file so left.
const char fishCode[] =
    "status is-interactive; and set -gx QD_SESSION $fish_pid\n"
    "@QDRES@ @FILE@>/dev/null\n"
    "function qd --description 'Move to a drive and directory with qd'\n"
    "    if test (count $argv) -gt 1; and string match -qr '^[A-Za-z]:/' -- $argv[-1]\n"
    "        string match -qr '^$|^[-+@#;!?.]|[/\\\\\\\\:*?]' -- $argv[1..-2]; or set argv $argv[-1]\n"
    "    end\n"
    "    set -l __qd_tmp /tmp\n"
    "    test -n \"$TMPDIR\"; and set __qd_tmp $TMPDIR\n"
    "    set -l __qd_file (command mktemp $__qd_tmp/qd.XXXXXXXXXX); or return 1\n"
    "    set -g __qd_left $__qd_file\n"
    "    QD_CDFILE=$__qd_file @QD@ $argv\n"
    "    set -l __qd_code $status\n"
    "    set -l __qd_dir\n"
    "    read -z __qd_dir < $__qd_file; or set __qd_dir\n"
    "    command rm -f -- $__qd_file\n"
    "    set -e __qd_left\n"
    "    if test -n \"$__qd_dir\"; and not test \"$__qd_dir\" -ef .\n"
    "        builtin cd -- $__qd_dir; or test $__qd_code -ne 0; or set __qd_code 1\n"
    "    end\n"
    "    return $__qd_code\n"
    "end\n"
    "function __qd_remove_left --on-event fish_prompt --on-event fish_exit\n"
    "    if set -q __qd_left\n"
    "        command rm -f -- $__qd_left\n"
    "        set -e __qd_left\n"
    "    end\n"
    "end\n"
    R"(function __qd_complete
    set -l __qd_cur (commandline -ct | string replace -ar '[\\\\\'"]' '')
    set -l __qd_words (commandline -opc) "$__qd_cur"
    @QDRES@ complete $__qd_words[2..-1] 2>/dev/null
end
complete -c qd -f -k -a '(__qd_complete)'
)";

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

int init(const char *shell, const char *file, const char *argv0) {
    const char *code;
    bool fish = false;
    if (strcmp(shell, "bash") == 0) {
        code = bashCode;
    } else if (strcmp(shell, "zsh") == 0) {
        code = zshCode;
    } else if (strcmp(shell, "fish") == 0) {
        code = fishCode;
        fish = true;
    } else {
        fprintf(stderr, "qdres: unknown shell '%s'; SHELL is bash, zsh or fish.\n",
                shell);
        return QDRES_USAGE;
    }
    if (file) {
        if (const char *why = badFileName(file)) {
            fprintf(stderr, "qdres: the structure file name %s %s.\n", file, why);
            return QDRES_USAGE;
        }
    }
    std::string self = selfPath(argv0);
    std::string qdres = self.empty() ? "qdres" : self;
    std::string qd = "qd";
    if (!self.empty()) {
        qd = self.substr(0, self.rfind('/') + 1) + "qd";
        if (access(qd.c_str(), X_OK) != 0)
            fprintf(stderr, "qdres: warning: there is no program %s beside qdres.\n", qd.c_str());
    }
    std::string text = code;
    // "command" keeps a function or alias of the same name out of the way.
    replaceAll(text, "@QDRES@", self.empty() ? "command qdres" : (fish ? fishQuote(qdres) : shQuote(qdres)));
    replaceAll(text, "@QD@", self.empty() ? "command qd" : (fish ? fishQuote(qd) : shQuote(qd)));
    replaceAll(text, "@FILE@", file ? (fish ? fishQuote(file) : shQuote(file)) + " " : std::string());
    fputs(text.c_str(), stdout);
    return QDRES_DONE;
}

bool is(const char *arg, const char *a, const char *b = 0, const char *c = 0) {
    return strcmp(arg, a) == 0 || (b && strcmp(arg, b) == 0) || (c && strcmp(arg, c) == 0);
}

int badUsage() {
    fputs(usage, stderr);
    return QDRES_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (is(argv[1], "--help", "-h", "/?") || is(argv[1], "-?", "/h", "/H"))) {
        fputs(usage, stdout);
        return QDRES_DONE;
    }
    // Every other run reads the settings, as qd does, so that a bad line is
    // told the first time the shell's start-up line runs.
    if (int code = hostReadSettings("qdres")) return code;
    if (argc >= 2 && strcmp(argv[1], "complete") == 0) return hostComplete(argc - 2, argv + 2);
    if (argc >= 2 && strcmp(argv[1], "init") == 0) {
        if (argc != 3 && argc != 4) {
            fprintf(stderr,
                    "qdres: usage: qdres init SHELL [FILE], where SHELL is bash, zsh or fish.\n");
            return QDRES_USAGE;
        }
        return init(argv[2], argc == 4 ? argv[3] : 0, argv[0]);
    }
    if (argc > 2) return badUsage();
    if (argc == 1) return load(COMPANION_DEFAULT_FILE);
    const char *arg = argv[1];
    if (is(arg, "-u", "-U", "/u") || is(arg, "/U")) return unload();
    if (arg[0] == '-' || arg[0] == '/') return badUsage();
    return load(arg);
}
