#!/usr/bin/env bash
# Figures for qd against its peers on several trees, warm cache unless said:
#   scan     `qd @c` on one CPU (taskset) against `find DIR -type d`,
#            `bfs` (2.6, one thread), a bare getdents64 walker without stat (bench/walk.c,
#            the old floor) and a walker that uses only the leaf rule
#            (`walk -l`: a stat of each subdirectory, a leaf by its links,
#            or on btrfs by its size, not opened; the floor of qd's own walk); on every CPU against
#            `fdfind -j N -t d -u .`; with the number of the
#            read-ahead's worker threads.  qd and its peers run in turn, run
#            by run, so that a change of the machine's load falls on all.
#   cold     (as root, the tree with files) the scan against find and fdfind
#            with the page cache dropped before every run
#   listing  `qd 0,X` against `plocate -i -b -r '^X'` (same letter), with
#            the long names kept by an earlier run, and the first run after
#            a scan
#   move     `qd A B` to the first of 20,000 matches under one parent (wide)
#   search   (the bench's tree) `qd ze om al`, one process that finds and
#            moves, against plocate's glob `plocate -i '*/ze*/om*/al*'`; and
#            by long names (whole words, an accented and a Cyrillic one,
#            which no short name matches) and in depth (QD_MATCH=deep), each
#            against plocate's glob for the same directories
#   update   `qd +x/y` against `qd -x/y` on the same structure file
#   memory   peak resident memory of the scan against 2 x its file + 4 MB
# Times are medians of RUNS runs, each a fresh process; ratios are qd over
# the peer.  Peers (fd-find, bfs, plocate) and strace are installed when
# missing.
#
#     bench/structure_bench.sh [--runs N] [--build DIR] [--trees DIR]
#                              [--only LIST] [--million] [--usr-copies N]
#
# The trees (LIST, comma-separated, default bench,files,usr,wide,deep,chains,btrfs):
#   bench    99,498 directories of long mixed-case names, no files
#            (46 + 46^2 + 46^3), whose short paths all fit DOS's 63 characters
#   files    the same with three empty files in each directory
#   usr      N copies (default 6) of this machine's /usr, made with
#            `cp -a --attributes-only` (its files, empty)
#   wide     5 directories of 20,000 subdirectories each
#   deep     6 levels of 6 directories with names of about 40 characters
#   chains   30 chains of 100 levels with 15 leaves a level (48,030
#            directories), short paths of up to 909 characters: deeper
#            than DOS goes, all of it within the Linux build's limit
#   btrfs    the bench's tree on a btrfs loop image (as root; skipped with a
#            message otherwise), where no directory is a leaf by its links,
#            only an empty one by its size
#   million  1,010,100 directories (100 + 100^2 + 100^3; also --million),
#            a few minutes to make and about 4 GB of disk on ext4
# The trees go to $TMPDIR (default /tmp) and are removed afterwards; with
# --trees they are made in DIR once and kept there for the next run.
# BUILD_DIR (default build-bench) is built as Release.  The whole default
# set takes about 15 minutes on a loaded 15-CPU machine.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
build=build-bench
trees=""
only=bench,files,usr,wide,deep,chains,btrfs
copies=6
while [ $# -gt 0 ]; do
    case $1 in
    --million) only=$only,million ;;
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    --trees) trees=$(realpath "$2"); shift ;;
    --only) only=$2; shift ;;
    --usr-copies) copies=$2; shift ;;
    *) echo "usage: $0 [--runs N] [--build DIR] [--trees DIR] [--only LIST] [--million] [--usr-copies N]" >&2
       exit 2 ;;
    esac
    shift
done
root=0
[ "$(id -u)" -eq 0 ] && root=1
ulimit -n "$(ulimit -Hn)"

missing=()
for tool in fdfind:fd-find bfs:bfs plocate:plocate updatedb:plocate taskset:util-linux cc:gcc \
    strace:strace; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ $root = 1 ] || sudo=sudo
    $sudo apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q \
        "${missing[@]}" >/dev/null
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qd qdres >/dev/null
qd=$(realpath "$build/qd")
qdres=$(realpath "$build/qdres")

work=$(mktemp -d "${TMPDIR:-/tmp}/qdbench.XXXXXX")
mounted=""
cleanup() {
    cd /
    [ -n "$mounted" ] && umount "$mounted" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# The one-CPU runs use the first CPU this script may run on, and "all CPUs"
# means the CPUs it may run on, so `taskset -c 8-14 bench/structure_bench.sh`
# measures on those seven.
cpus=$(taskset -pc $$ | sed 's/.*: *//')
one=${cpus%%[,-]*}
ncpu=$(nproc)
cc -O2 -o "$work/walk" bench/walk.c
cc -O2 -o "$work/timer" bench/timer.c
walk=$work/walk

dropCaches() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# Runs commands in turn, RUNS times each, a fresh process each time, and
# prints "median-ms peak-KB" of each on one line:
#     measure [--cold] CMD ARGS... [-- CMD ARGS...]...
# --cold drops the page cache before every run (root only).
measure() {
    local cold=0
    if [ "$1" = --cold ]; then cold=1; shift; fi
    local args=("$@") starts=(0) lens=() i n=0 r k
    for ((i = 0; i < ${#args[@]}; i++)); do
        if [ "${args[i]}" = "--" ]; then
            lens+=($((i - starts[n]))); n=$((n + 1)); starts+=($((i + 1)))
        fi
    done
    lens+=($((${#args[@]} - starts[n]))); n=$((n + 1))
    for ((r = 0; r < runs; r++)); do
        for ((k = 0; k < n; k++)); do
            [ $cold = 1 ] && dropCaches
            echo "$k $("$work/timer" "${args[@]:${starts[k]}:${lens[k]}}" || true)"
        done
    done | awk -v n="$n" '{t[$1, ++c[$1]] = $2; if ($3 > m[$1]) m[$1] = $3}
        END {for (k = 0; k < n; k++) {m_ = c[k]
                 for (i = 1; i <= m_; i++) v[i] = t[k, i]
                 for (i = 1; i <= m_; i++) for (j = i + 1; j <= m_; j++) if (v[j] < v[i]) {x = v[i]; v[i] = v[j]; v[j] = x}
                 printf "%.1f %d ", v[int((m_ + 1) / 2)], m[k]}
             print ""}'
}
median() { sort -n | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)]}'; }
# How many threads a command starts (each a clone3 or clone call).
threads() {
    strace -f -qq --seccomp-bpf -e trace=clone,clone3 -o "$work/clones" "$@" >/dev/null 2>&1 || true
    grep -c clone "$work/clones" || true
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
row() { printf '%-54s %10s %10s %7s   %s\n' "$@"; }

# The generated trees, each made by a small Python program: make_tree KIND DIR [WIDTH].
make_tree() {
    python3 - "$@" <<'EOF'
import os, sys
kind, root = sys.argv[1], sys.argv[2]
words = ["Alpha", "beta", "Gamma", "Delta", "epsilon", "Zeta", "Theta", "iota",
         "Kappa", "Lambda", "mu", "Nu", "Omicron", "Pi", "rho", "Sigma", "Tau",
         "upsilon", "Phi", "Chi", "Psi", "omega", "Source Files", "Build Output",
         "Docs", "tests", "Release Notes", "Assets", "Cache", "Config",
         "Data Sets", "Images", "Logs", "Modules", "Packages", "Resources",
         "Scripts", "Templates", "Themes", "Tools", "Vendor", "Widgets",
         "Archive", "Backups", "Résumé", "Фото"]
def word(i):
    return words[i % len(words)] + ("" if i < len(words) else str(i // len(words)))
def touch(d, n):
    for f in range(n):
        open(f"{d}/{word(f)} notes {f}.txt", "w").close()
os.mkdir(root)
if kind in ("bench", "files"):
    # Three levels: "<Word> Project N/<Word>_N Part/<Word> Item N".
    width, files = int(sys.argv[3]), 3 if kind == "files" else 0
    for a in range(width):
        one = f"{root}/{word(a)} Project {a}"
        os.mkdir(one)
        touch(one, files)
        for b in range(width):
            two = f"{one}/{word(b)}_{b} Part"
            os.mkdir(two)
            touch(two, files)
            for c in range(width):
                three = f"{two}/{word(c)} Item {c}"
                os.mkdir(three)
                touch(three, files)
elif kind == "wide":
    # Five parents of 20,000: the first one's all begin with "Node", so
    # that one term matches every one of them.
    for a, top in enumerate(["Alpha Wide", "Bravo Wide", "Charlie Wide", "Delta Wide", "Echo Wide"]):
        os.mkdir(f"{root}/{top}")
        for i in range(20000):
            name = f"Node {word(i)} {i}" if a == 0 else f"{word(i)} Node {i}"
            os.mkdir(f"{root}/{top}/{name}")
elif kind == "chains":
    # "Chain N/Level 0 of chain/Level 1 of chain/...", 15 leaves a level.
    for a in range(30):
        path = f"{root}/Chain {a}"
        os.mkdir(path)
        for depth in range(100):
            path = f"{path}/Level {depth} of chain"
            os.mkdir(path)
            for leaf in range(15):
                os.mkdir(f"{path}/Leaf {leaf}")
elif kind == "deep":
    # Six levels of six long names each.
    phrases = ["Long Descriptive Folder", "Library of Collected Works", "Quarterly Reports and Minutes",
               "Landscape Photographs Archive", "Source Code Checkout", "Meeting Notes Draft"]
    def level(d, depth):
        if depth == 6:
            return
        for i in range(6):
            sub = f"{d}/{phrases[(i + depth) % 6]} Level {depth} Number {i}"
            os.mkdir(sub)
            level(sub, depth + 1)
    level(root, 0)
EOF
}

# Makes tree NAME as DIR, or finds it kept under --trees.
tree_of() {
    local name=$1 dir=$2
    if [ -d "$dir" ]; then return; fi
    rm -rf "$dir.part"
    case $name in
    bench) make_tree bench "$dir.part" 46 ;;
    files) make_tree files "$dir.part" 46 ;;
    million) make_tree bench "$dir.part" 100 ;;
    wide | deep | chains) make_tree "$name" "$dir.part" ;;
    usr)
        mkdir "$dir.part"
        local i
        for ((i = 1; i <= copies; i++)); do
            cp -a --attributes-only /usr "$dir.part/usr $i" 2>/dev/null || true
        done
        ;;
    esac
    # A tree is kept only once it is whole: it is made under a temporary name.
    mv "$dir.part" "$dir"
}

# The btrfs tree: the bench's tree on a loop image, kept with --trees as
# the image alone and mounted for the run.
btrfs_tree() {
    local image=$1 dir=$2
    mkdir -p "$dir"
    if [ ! -f "$image" ]; then
        rm -f "$image.part"
        truncate -s 2G "$image.part"
        mkfs.btrfs -q -f "$image.part" >/dev/null
        mount -o loop "$image.part" "$dir"
        mounted=$dir
        make_tree bench "$dir/tree" 46
        umount "$dir"
        mounted=""
        mv "$image.part" "$image"
    fi
    mount -o loop "$image" "$dir"
    mounted=$dir
}

bench_tree() {
    local name=$1 letter=$2
    local base=${trees:-$work} tree s=$work/$name-s rt=$work/$name-rt
    mkdir -p "$base"
    if [ "$name" = btrfs ]; then
        if [ $root = 0 ]; then
            echo
            echo "== btrfs: skipped, mounting a loop image needs root"
            return
        fi
        btrfs_tree "$base/btrfs.img" "$work/btrfs-mnt"
        tree=$work/btrfs-mnt/tree
    else
        tree=$base/$name
        tree_of "$name" "$tree"
    fi
    mkdir -p "$s" "$rt"
    chmod 700 "$rt"
    export QD_RUNTIME_DIR=$rt QD_DRIVES="C=$tree;S=$s"
    unset QD_CDFILE
    "$qdres" 'S:\QDDIRS.DAT' >/dev/null
    cd "$tree"

    "$qd" @c >"$work/scan.out" 2>&1
    local qd_dirs size
    qd_dirs=$(sed -n 's/^Drive C has \([0-9]*\) directories.*/\1/p' "$work/scan.out")
    size=$(stat -c %s "$s/qddirs.dat")
    echo
    echo "== $name: directories below the root: qd $qd_dirs (in the file)," \
        "find $(find "$tree" -mindepth 1 -type d | wc -l), bfs $(bfs "$tree" -mindepth 1 -type d | wc -l)," \
        "fdfind $(fdfind -t d -u . "$tree" | wc -l), walker $("$walk" "$tree"), leaf walker $("$walk" -l "$tree");" \
        "files and links $(find "$tree" -mindepth 1 ! -type d | wc -l)"
    echo "   structure file $size bytes; median of $runs runs; $ncpu CPUs ($cpus), one CPU: $one"
    row "work" "qd" "peer" "ratio" "goal"

    local q qmem p f b w l
    read -r q qmem p _ b _ w _ l _ < <(measure taskset -c "$one" "$qd" @c -- \
        taskset -c "$one" find "$tree" -type d -- taskset -c "$one" bfs "$tree" -type d -- \
        taskset -c "$one" "$walk" "$tree" -- taskset -c "$one" "$walk" -l "$tree")
    row "scan, one CPU, vs find -type d" "$q ms" "$p ms" "$(ratio "$q" "$p")" "<= 0.80"
    row "scan, one CPU, vs bfs -type d" "$q ms" "$b ms" "$(ratio "$q" "$b")" "<= 0.60"
    row "scan, one CPU, vs getdents64 walker (old floor)" "$q ms" "$w ms" "$(ratio "$q" "$w")" "<= 0.90"
    row "scan, one CPU, vs leaf-rule walker (floor)" "$q ms" "$l ms" "$(ratio "$q" "$l")" "(floor)"
    local qall
    read -r q qall f _ < <(measure "$qd" @c -- fdfind -j "$ncpu" -t d -u . "$tree")
    row "scan, all CPUs, vs fdfind -j$ncpu -t d -u ." "$q ms" "$f ms" "$(ratio "$q" "$f")" "<= 0.35"
    # The scan starts threads only with more than one CPU to run on: the
    # read-ahead's workers during the walk, then the parts of a large sort.
    echo "   threads started (read-ahead workers, then sort parts): $(threads "$qd" @c) in the" \
        "all-CPU scan, $(threads taskset -c "$one" "$qd" @c) in the one-CPU scan"
    if [ "$name" = files ] && [ $root = 1 ]; then
        read -r q _ p _ f _ < <(measure --cold "$qd" @c -- find "$tree" -type d -- \
            fdfind -j "$ncpu" -t d -u . "$tree")
        row "scan, cold cache, all CPUs, vs find -type d" "$q ms" "$p ms" "$(ratio "$q" "$p")" "(report)"
        row "scan, cold cache, all CPUs, vs fdfind" "$q ms" "$f ms" "$(ratio "$q" "$f")" "<= 0.50"
    elif [ "$name" = files ]; then
        echo "   cold-cache rows skipped: dropping the page cache needs root"
    fi

    # updatedb may run short of descriptors on a wide tree (it holds one for
    # each entry of a directory it reads); plocate's rows are then left out.
    local qn pn=0 db=1
    updatedb -l no -U "$tree" -o "$work/$name.db" --prunepaths "" --prunenames "" --prunefs "" \
        2>"$work/updatedb.err" || db=0
    "$qd" @c >/dev/null 2>&1
    qn=$("$qd" "0,$letter" | wc -l)
    if [ $db = 1 ]; then
        pn=$(plocate -d "$work/$name.db" -i -b -r "^$letter" | wc -l)
        read -r q _ p _ < <(measure "$qd" "0,$letter" -- plocate -d "$work/$name.db" -i -b -r "^$letter")
    else
        echo "   updatedb failed ($(head -1 "$work/updatedb.err")): no plocate figures on this tree"
        read -r q _ < <(measure "$qd" "0,$letter")
        p=0
    fi
    row "listing qd 0,$letter ($qn) vs plocate -i -b -r ^$letter ($pn)" "$q ms" "$p ms" \
        "$(ratio "$q" "$p")" "<= 1.00"
    # The first listing after the first scan: each run forgets the long
    # names kept by earlier runs and scans (neither timed).
    local i
    for ((i = 0; i < runs; i++)); do
        rm -f "$rt/longnames"
        "$qd" @c >/dev/null 2>&1
        "$work/timer" "$qd" "0,$letter" >>"$work/$name.first"
    done
    q=$(median <"$work/$name.first")
    row "listing, first run after a scan" "$q ms" "$p ms" "$(ratio "$q" "$p")" "<= 1.50"

    if [ "$name" = wide ]; then
        # One term matches each of Alpha Wide's 20,000 subdirectories; the
        # move goes to the first.
        "$qd" al no >"$work/move.out" || true
        read -r q _ < <(measure "$qd" al no)
        row "move qd al no, first of 20,000 matches in one parent" "$q ms" "" "" "<= 5 ms"
    fi
    if [ "$name" = bench ]; then search_rows; fi

    # + and - in turn on the same file: each + makes X\Y and merges it into
    # the section, each - removes it again.
    read -r q _ p _ < <(measure "$qd" +bench/x -- "$qd" -bench/x)
    # The last - left bench itself: a tree kept for the next run (--trees)
    # is then as it was made.
    rmdir "$tree/bench" 2>/dev/null || true
    row "update qd +x/y vs qd -x/y" "$q ms" "$p ms" "$(ratio "$q" "$p")" "<= 1.50"

    local limit=$((2 * size / 1024 + 4096))
    row "peak memory of the scan (one CPU) vs file" "$qmem KB" "$((size / 1024)) KB" \
        "$(ratio "$qmem" "$((size / 1024))")" "<= $limit KB"
    row "peak memory of the scan (all CPUs) vs file" "$qall KB" "$((size / 1024)) KB" \
        "$(ratio "$qall" "$((size / 1024))")" "<= $limit KB"
    cd "$work"
    if [ "$name" = btrfs ]; then
        umount "$work/btrfs-mnt"
        mounted=""
    fi
    [ -n "$trees" ] || rm -rf "$tree"
}

# The search rows, on the bench's tree.
search_rows() {
    local q p glob smem
    read -r q smem glob _ < <(measure "$qd" ze om al -- plocate -d "$work/$name.db" -i '*/ze*/om*/al*')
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
        read -r q _ p _ < <(measure "$@" -- plocate -d "$work/$name.db" -i "$same")
        row "$title vs plocate glob" "$q ms" "$glob ms" "$(ratio "$q" "$glob")" "<= 0.25"
        echo "   (exit $found; plocate -i '$same' for the same words: $p ms)"
    }
    search_row "words: qd zeta omicron alpha" '*/zeta*/omicron*/alpha*' "$qd" zeta omicron alpha
    search_row "accent: qd zeta resume alpha" '*/zeta*/résumé*/alpha*' "$qd" zeta resume alpha
    search_row "Cyrillic: qd zeta фото alpha" '*/zeta*/фото*/alpha*' "$qd" zeta фото alpha
    search_row "deep: qd zetap alphai" '*/zeta p*/*/alpha i*' env QD_MATCH=deep "$qd" zetap alphai
    # What one Tab costs: the candidates for "qd ze om al<Tab>" and "qd s<Tab>".
    local qn
    qn=$("$qdres" complete s | wc -l)
    read -r q _ p _ < <(measure "$qdres" complete ze om al -- "$qdres" complete s)
    echo "   completion: qdres complete ze om al $q ms; qdres complete s ($qn candidates) $p ms;" \
        "peak memory of the search $smem KB"
}

echo "qd $(git describe --always --dirty 2>/dev/null || echo '?'), $(date -u '+%Y-%m-%d %H:%M UTC')," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
for name in ${only//,/ }; do
    case $name in
    bench | files | usr | btrfs | million) bench_tree "$name" s ;;
    wide) bench_tree wide s ;;
    deep) bench_tree deep l ;;
    chains) bench_tree chains l ;;
    *) echo "$0: no tree named $name" >&2; exit 2 ;;
    esac
done
exit 0
