#!/usr/bin/env bash
# Figures for the scan on the file systems whose listings the walk does not
# take as proof of an inode (btrfs, overlayfs, FUSE) beside ext4: `qd @c`
# on one CPU and on all against `find DIR -type d` on one CPU, warm cache,
# on the same tree of 27,930 directories (30 + 30^2 + 30^3) on each:
#   ext4      a loop image
#   btrfs     a loop image
#   overlay   the tree in a lower layer on one tmpfs, the upper on another
#   fuse      tests/tools/passthrough_fs over a tmpfs (it numbers its own
#             inodes and asks the kernel to cache nothing, so every step
#             is a round trip to the daemon: find pays it as well)
# plus `qd +x/y` and `qd -x/y` on each.  Times are medians of RUNS runs.
# Needs root (mounts, loop devices); btrfs-progs and libfuse3-dev as
# scripts/deps installs them.
#
#     bench/filesystems_bench.sh [--runs N] [--build DIR]
#
# DIR (default build-bench-fs) is built as Release.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
build=build-bench-fs
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    *) echo "usage: $0 [--runs N] [--build DIR]" >&2; exit 2 ;;
    esac
    shift
done
[ "$(id -u)" -eq 0 ] || { echo "$0: mounting the file systems needs root" >&2; exit 2; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target qd qdres passthrough_fs >/dev/null
qd=$(realpath "$build/qd")
qdres=$(realpath "$build/qdres")
passthrough=$(realpath "$build/tests/passthrough_fs")

work=$(mktemp -d "${TMPDIR:-/tmp}/qdfsbench.XXXXXX")
mounts=()
daemon=""
cleanup() {
    local i
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cpus=$(taskset -pc $$ | sed 's/.*: *//')
one=${cpus%%[,-]*}
cc -O2 -o "$work/timer" bench/timer.c

measure() {
    local i
    for ((i = 0; i < runs; i++)); do "$work/timer" "$@" || true; done |
        sort -n | awk '{t[NR] = $1} END {printf "%.1f\n", t[int((NR + 1) / 2)]}'
}

make_tree() {
    python3 - "$1" <<'EOF'
import os, sys
for a in range(30):
    for b in range(30):
        for c in range(30):
            os.makedirs(f"{sys.argv[1]}/Top{a}/Mid{b}/Low{c}")
EOF
}

mount_image() {  # mkfs-command dir
    truncate -s 1G "$2.img"
    $1 "$2.img" >/dev/null
    mkdir -p "$2"
    mount -o loop "$2.img" "$2"
    mounts+=("$2")
}

mount_image "mkfs.ext4 -q -F" "$work/ext4"
rmdir "$work/ext4/lost+found"
make_tree "$work/ext4"
mount_image "mkfs.btrfs -q -f" "$work/btrfs"
make_tree "$work/btrfs"
mkdir -p "$work/lower" "$work/upper" "$work/overlay"
mount -t tmpfs qdlower "$work/lower" && mounts+=("$work/lower")
mount -t tmpfs qdupper "$work/upper" && mounts+=("$work/upper")
mkdir -p "$work/lower/l" "$work/upper/u" "$work/upper/w"
make_tree "$work/lower/l"
mount -t overlay qdoverlay -o "lowerdir=$work/lower/l,upperdir=$work/upper/u,workdir=$work/upper/w" \
    "$work/overlay"
mounts+=("$work/overlay")
mkdir -p "$work/source" "$work/fuse"
mount -t tmpfs qdsource "$work/source" && mounts+=("$work/source")
make_tree "$work/source"
"$passthrough" "$work/source" "$work/fuse" >/dev/null 2>&1 &
daemon=$!
for _ in $(seq 100); do
    [ "$(stat -f -c %t "$work/fuse")" = 65735546 ] && break
    sleep 0.05
done
mounts+=("$work/fuse")

echo "scan of 27,930 directories, median of $runs runs; one CPU: $one, all: $cpus"
printf '%-8s %12s %12s %12s %9s %9s %8s\n' "" "qd, one CPU" "qd, all CPUs" "find, one" "qd +x/y" "qd -x/y" "counted"
for fs in ext4 btrfs overlay fuse; do
    rt=$work/$fs-rt s=$work/$fs-s
    mkdir -p "$rt" "$s"
    chmod 700 "$rt"
    export QD_RUNTIME_DIR=$rt QD_DRIVES="C=$work/$fs;S=$s"
    unset QD_CDFILE
    "$qdres" 'S:\QDDIRS.DAT' >/dev/null
    cd "$work/$fs"
    counted=$("$qd" @c | sed -n 's/^Drive C has \([0-9]*\) directories.*/\1/p')
    found=$(find "$work/$fs" -mindepth 1 -type d | wc -l)
    [ "$counted" = "$found" ] || echo "$fs: qd counted $counted directories, find $found" >&2
    q1=$(measure taskset -c "$one" "$qd" @c)
    qa=$(measure "$qd" @c)
    f1=$(measure taskset -c "$one" find "$work/$fs" -type d)
    # + and - in turn on the same file.
    for ((i = 0; i < runs; i++)); do
        "$work/timer" "$qd" +x/y >>"$work/$fs.make"
        "$work/timer" "$qd" -x/y >>"$work/$fs.remove"
    done
    mk=$(sort -n "$work/$fs.make" | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)]}')
    rm_=$(sort -n "$work/$fs.remove" | awk '{t[NR] = $1} END {printf "%.1f", t[int((NR + 1) / 2)]}')
    printf '%-8s %9s ms %9s ms %9s ms %6s ms %6s ms %8s\n' "$fs" "$q1" "$qa" "$f1" "$mk" "$rm_" "$counted"
    cd /
done
