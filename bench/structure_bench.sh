#!/usr/bin/env bash
# Figures for qd against its peers on generated trees of long mixed-case
# names whose short paths all fit DOS's 63 characters, warm cache:
#   scan     `qd @c` against `find DIR -type d`, both on one CPU (taskset);
#            against a bare getdents64 walker (bench/walk.c, no stat), the
#            floor; and against `fdfind -t d -u .` on every CPU, the two
#            run in turn; with the number of the read-ahead's worker threads
#   listing  `qd 0,s` against `plocate -i -b -r '^s'` (same letter), with
#            the long names kept by an earlier run and without them (cold)
#   search   `qd ze om al`, one process that finds and moves, against
#            plocate's glob `plocate -i '*/ze*/om*/al*'`; and by long names
#            (whole words, an accented and a Cyrillic one, which no short
#            name matches) and in depth (QD_MATCH=deep), each against
#            plocate's glob for the same directories
#   update   `qd +x/y` against `qd -x/y` on the same structure file
#   memory   peak resident memory of the scan against the file it writes
# Times are medians of RUNS runs, each a fresh process; ratios are qd over
# the peer.  Peers (fd-find, plocate, time) and strace are installed when missing.
#
#     bench/structure_bench.sh [--million] [--runs N] [--build DIR] [--trees DIR]
#
# The tree of 99,498 directories (46 + 46^2 + 46^3) is always measured;
# --million adds one of 1,010,100 (100 + 100^2 + 100^3), which takes a few
# minutes to make and about 4 GB of disk on ext4.  The trees go to $TMPDIR
# (default /tmp) and are removed afterwards; with --trees they are made in
# DIR once and kept there for the next run.  BUILD_DIR (default build-bench) is built as Release.
set -euo pipefail
cd "$(dirname "$0")/.."

million=0
runs=5
build=build-bench
trees=""
while [ $# -gt 0 ]; do
    case $1 in
    --million) million=1 ;;
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    --trees) trees=$(realpath "$2"); shift ;;
    *) echo "usage: $0 [--million] [--runs N] [--build DIR] [--trees DIR]" >&2; exit 2 ;;
    esac
    shift
done

missing=()
for tool in fdfind:fd-find plocate:plocate updatedb:plocate taskset:util-linux cc:gcc strace:strace; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qd qdres >/dev/null
qd=$(realpath "$build/qd")
qdres=$(realpath "$build/qdres")

work=$(mktemp -d "${TMPDIR:-/tmp}/qdbench.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The one-CPU runs use the first CPU this script may run on, and "all CPUs"
# means the CPUs it may run on, so `taskset -c 4-7 bench/structure_bench.sh`
# measures on those four alone.
cpus=$(taskset -pc $$ | sed 's/.*: *//')
one=${cpus%%[,-]*}
cc -O2 -o "$work/walk" bench/walk.c
cc -O2 -o "$work/timer" bench/timer.c
walk=$work/walk

# Prints the median wall time (ms) and the largest peak memory (KB) of RUNS
# runs of a command.
measure() {
    local i
    for ((i = 0; i < runs; i++)); do "$work/timer" "$@" || true; done |
        sort -n | awk '{t[NR] = $1; if ($2 > m) m = $2} END {printf "%.1f %d\n", t[int((NR + 1) / 2)], m}'
}
# The same for two commands run in turn, A then B, RUNS times each, so that
# a change of the machine's load falls on both: "A-median A-peak B-median B-peak".
measure_pair() {
    local i a=() b=()
    while [ "$1" != "--" ]; do a+=("$1"); shift; done
    shift
    b=("$@")
    for ((i = 0; i < runs; i++)); do
        echo "a $("$work/timer" "${a[@]}" || true)"
        echo "b $("$work/timer" "${b[@]}" || true)"
    done | awk '{t[$1, ++n[$1]] = $2; if ($3 > m[$1]) m[$1] = $3}
        END {for (k = 0; k < 2; k++) {s = k ? "b" : "a"; c = n[s]
                 for (i = 1; i <= c; i++) v[i] = t[s, i]
                 for (i = 1; i <= c; i++) for (j = i + 1; j <= c; j++) if (v[j] < v[i]) {x = v[i]; v[i] = v[j]; v[j] = x}
                 printf "%.1f %d ", v[int((c + 1) / 2)], m[s]}
             print ""}'
}
# How many threads a command starts (each a clone3 or clone call).
threads() {
    strace -f -qq --seccomp-bpf -e trace=clone,clone3 -o "$work/clones" "$@" >/dev/null 2>&1 || true
    grep -c clone "$work/clones" || true
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
row() { printf '%-52s %10s %10s %7s   %s\n' "$@"; }

# Three levels of WIDTH directories each: "<Word> Project N/<Word>_N Part/<Word> Item N".
make_tree() {
    python3 - "$1" "$2" <<'EOF'
import os, sys
root, width = sys.argv[1], int(sys.argv[2])
words = ["Alpha", "beta", "Gamma", "Delta", "epsilon", "Zeta", "Theta", "iota",
         "Kappa", "Lambda", "mu", "Nu", "Omicron", "Pi", "rho", "Sigma", "Tau",
         "upsilon", "Phi", "Chi", "Psi", "omega", "Source Files", "Build Output",
         "Docs", "tests", "Release Notes", "Assets", "Cache", "Config",
         "Data Sets", "Images", "Logs", "Modules", "Packages", "Resources",
         "Scripts", "Templates", "Themes", "Tools", "Vendor", "Widgets",
         "Archive", "Backups", "Résumé", "Фото"]
def word(i):
    return words[i % len(words)] + ("" if i < len(words) else str(i // len(words)))
os.mkdir(root)
for a in range(width):
    one = f"{root}/{word(a)} Project {a}"
    os.mkdir(one)
    for b in range(width):
        two = f"{one}/{word(b)}_{b} Part"
        os.mkdir(two)
        for c in range(width):
            os.mkdir(f"{two}/{word(c)} Item {c}")
EOF
}

bench_tree() {
    local width=$1 name=$2
    local tree=$work/$name s=$work/$name-s rt=$work/$name-rt
    if [ -n "$trees" ]; then
        tree=$trees/$name
        # A tree is kept only once it is whole: it is made under a temporary name.
        if [ ! -d "$tree" ]; then
            mkdir -p "$trees"
            rm -rf "$tree.part"
            make_tree "$tree.part" "$width"
            mv "$tree.part" "$tree"
        fi
    else
        make_tree "$tree" "$width"
    fi
    mkdir -p "$s" "$rt"
    chmod 700 "$rt"
    export QD_RUNTIME_DIR=$rt QD_DRIVES="C=$tree;S=$s"
    unset QD_CDFILE
    "$qdres" 'S:\QDDIRS.DAT' >/dev/null
    cd "$tree"

    "$qd" @c >"$work/scan.out"
    local qd_dirs find_dirs walk_dirs fd_dirs size
    qd_dirs=$(sed -n 's/^Drive C has \([0-9]*\) directories.*/\1/p' "$work/scan.out")
    find_dirs=$(find "$tree" -mindepth 1 -type d | wc -l)
    walk_dirs=$("$walk" "$tree")
    fd_dirs=$(fdfind -t d -u . "$tree" | wc -l)
    size=$(stat -c %s "$s/qddirs.dat")
    echo
    echo "== $name: directories below the root: qd $qd_dirs, find $find_dirs, walker $walk_dirs, fdfind $fd_dirs"
    echo "   structure file $size bytes; median of $runs runs; $(nproc) CPUs ($cpus), one CPU: $one"
    row "work" "qd" "peer" "ratio" "goal"

    local q p
    read -r q qmem < <(measure taskset -c "$one" "$qd" @c)
    read -r p _ < <(measure taskset -c "$one" find "$tree" -type d)
    row "scan, one CPU, vs find -type d" "$q ms" "$p ms" "$(ratio "$q" "$p")" "<= 0.80"
    read -r p _ < <(measure taskset -c "$one" "$walk" "$tree")
    row "scan, one CPU, vs getdents64 walker" "$q ms" "$p ms" "$(ratio "$q" "$p")" "(floor)"
    read -r q qall p _ < <(measure_pair "$qd" @c -- fdfind -t d -u . "$tree")
    row "scan, all CPUs, vs fdfind -t d -u ." "$q ms" "$p ms" "$(ratio "$q" "$p")" "<= 1.00"
    # The scan starts threads only with more than one CPU to run on: the
    # read-ahead's workers during the walk, then the parts of a large sort.
    echo "   threads started (read-ahead workers, then sort parts): $(threads "$qd" @c) in the" \
        "all-CPU scan, $(threads taskset -c "$one" "$qd" @c) in the one-CPU scan"

    updatedb -l no -U "$tree" -o "$work/$name.db" --prunepaths "" --prunenames "" --prunefs ""
    local qn pn
    qn=$("$qd" 0,s | wc -l)
    pn=$(plocate -d "$work/$name.db" -i -b -r '^s' | wc -l)
    read -r q _ < <(measure "$qd" 0,s)
    read -r p _ < <(measure plocate -d "$work/$name.db" -i -b -r '^s')
    row "listing qd 0,s ($qn) vs plocate -i -b -r ^s ($pn)" "$q ms" "$p ms" "$(ratio "$q" "$p")" "<= 1.00"
    local i
    # The runs above read the long names that the first run kept; without
    # them each run lists every parent of a match again.
    for ((i = 0; i < runs; i++)); do
        rm -f "$rt/longnames"
        "$work/timer" "$qd" 0,s >>"$work/$name.cold"
    done
    q=$(sort -n "$work/$name.cold" | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)]}')
    row "listing, first run after a scan (no kept names)" "$q ms" "$p ms" "$(ratio "$q" "$p")" "(cold)"
    read -r q smem < <(measure "$qd" ze om al)
    local glob
    read -r glob _ < <(measure plocate -d "$work/$name.db" -i '*/ze*/om*/al*')
    row "search qd ze om al vs plocate glob" "$q ms" "$glob ms" "$(ratio "$q" "$glob")" "<= 0.25"
    # By long names: no short name matches the words, so the search reads
    # the last word's run twice and the run of '_' (Фото) once, and looks
    # up the long names that the aliases leave possible.  Against the same
    # glob as above, which plocate answers by reading its whole database;
    # the line after each row gives plocate's time for the same words,
    # which it may find from its index of three-letter runs instead.
    search_row() {
        local title=$1 same=$2
        shift 2
        local found
        found=$("$@" >/dev/null; echo $?)
        read -r q _ < <(measure "$@")
        read -r p _ < <(measure plocate -d "$work/$name.db" -i "$same")
        row "$title vs plocate glob" "$q ms" "$glob ms" "$(ratio "$q" "$glob")" "<= 0.25"
        echo "   (exit $found; plocate -i '$same' for the same words: $p ms)"
    }
    search_row "words: qd zeta omicron alpha" '*/zeta*/omicron*/alpha*' "$qd" zeta omicron alpha
    search_row "accent: qd zeta resume alpha" '*/zeta*/résumé*/alpha*' "$qd" zeta resume alpha
    search_row "Cyrillic: qd zeta фото alpha" '*/zeta*/фото*/alpha*' "$qd" zeta фото alpha
    search_row "deep: qd zetap alphai" '*/zeta p*/*/alpha i*' env QD_MATCH=deep "$qd" zetap alphai
    # What one Tab costs: the candidates for "qd ze om al<Tab>" and "qd s<Tab>".
    qn=$("$qdres" complete s | wc -l)
    read -r q _ < <(measure "$qdres" complete ze om al)
    read -r p _ < <(measure "$qdres" complete s)
    echo "   completion: qdres complete ze om al $q ms; qdres complete s ($qn candidates) $p ms"

    # + and - in turn on the same file: each + makes X\Y and merges it into
    # the section, each - removes it again.
    local i
    for ((i = 0; i < runs; i++)); do
        "$work/timer" "$qd" +bench/x >>"$work/$name.plus"
        "$work/timer" "$qd" -bench/x >>"$work/$name.minus"
    done
    q=$(sort -n "$work/$name.plus" | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)]}')
    p=$(sort -n "$work/$name.minus" | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)]}')
    row "update qd +x/y vs qd -x/y" "$q ms" "$p ms" "$(ratio "$q" "$p")" "<= 1.50"

    local limit=$((2 * size / 1024 + 4096))
    row "peak memory of the scan (one CPU) vs file" "$qmem KB" "$((size / 1024)) KB" \
        "$(ratio "$qmem" "$((size / 1024))")" "<= $limit KB"
    row "peak memory of the scan (all CPUs) vs file" "$qall KB" "$((size / 1024)) KB" \
        "$(ratio "$qall" "$((size / 1024))")" "<= $limit KB"
    read -r _ p < <(measure find "$tree" -type d)
    read -r _ q < <(measure fdfind -t d -u . "$tree")
    echo "   peak memory of the peers: find $p KB, fdfind $q KB; of the search: qd $smem KB"
    cd "$work"
    [ -n "$trees" ] || rm -rf "$tree"
}

echo "qd $(git describe --always --dirty 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC')"
bench_tree 46 tree100k
[ "$million" = 1 ] && bench_tree 100 tree1m
exit 0
