status is-interactive; and set -gx QD_SESSION $fish_pid
@QDRES@ @FILE@>/dev/null
function qd --description 'Move to a drive and directory with qd'
    if test (count $argv) -gt 1; and string match -qr '^[A-Za-z]:/' -- $argv[-1]
        string match -qr '^$|^[-+@#;!?.]|[/\\\\:*?]' -- $argv[1..-2]; or set argv $argv[-1]
    end
    set -l __qd_tmp /tmp
    test -n "$TMPDIR"; and set __qd_tmp $TMPDIR
    set -l __qd_file (command mktemp $__qd_tmp/qd.XXXXXXXXXX); or return 1
    set -g __qd_left $__qd_file
    QD_CDFILE=$__qd_file @QD@ $argv
    set -l __qd_code $status
    set -l __qd_dir
    read -z __qd_dir < $__qd_file; or set __qd_dir
    command rm -f -- $__qd_file
    set -e __qd_left
    if test -n "$__qd_dir"; and not test "$__qd_dir" -ef .
        builtin cd -- $__qd_dir; or test $__qd_code -ne 0; or set __qd_code 1
    end
    return $__qd_code
end
function __qd_remove_left --on-event fish_prompt --on-event fish_exit
    if set -q __qd_left
        command rm -f -- $__qd_left
        set -e __qd_left
    end
end
function __qd_complete
    set -l __qd_cur (commandline -ct | string replace -ar '[\\\\\'"]' '')
    set -l __qd_words (commandline -opc) "$__qd_cur"
    @QDRES@ complete $__qd_words[2..-1] 2>/dev/null
end
complete -c qd -f -k -a '(__qd_complete)'
