if [[ -o interactive ]]; then export QD_SESSION=$$; fi
@QDRES@ @FILE@>/dev/null
function qd {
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
