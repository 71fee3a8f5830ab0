case $- in *i*) export QD_SESSION=$$ ;; esac
@QDRES@ @FILE@>/dev/null
unalias qd 2>/dev/null || :
function qd {
    local __qd_file __qd_code=0 __qd_dir= __qd_a __qd_terms=1 __qd_trap __qd_int=
    if (( $# > 1 )) && [[ ${!#} == [A-Za-z]:/* ]]; then
        for __qd_a in "${@:1:$#-1}"; do
            case $__qd_a in ''|[-+@#\;!?.]*|*[/\\:*?]*) __qd_terms= ;; esac
        done
        [ -z "$__qd_terms" ] || set -- "${!#}"
    fi
    __qd_trap=$(builtin trap -p INT)
    __qd_file=$(command mktemp "${TMPDIR:-/tmp}/qd.XXXXXXXXXX") || return 1
    builtin trap '__qd_int=1' INT
    QD_CDFILE=$__qd_file @QD@ "$@" || __qd_code=$?
    IFS= read -r -d '' __qd_dir < "$__qd_file" || __qd_dir=
    command rm -f -- "$__qd_file"
    builtin trap - INT
    eval "$__qd_trap"
    if [ -n "$__qd_int" ] || [[ $- == *m* && $__qd_code == 130 && -z $__qd_trap ]]; then
        builtin kill -s INT "$BASHPID"
    fi
    if [ -n "$__qd_dir" ] && ! [ "$__qd_dir" -ef . ]; then
        builtin cd -- "$__qd_dir" || [ "$__qd_code" -ne 0 ] || __qd_code=1
    fi
    return "$__qd_code"
}
_qd_complete() {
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
