#!/usr/bin/env bash
# Figures for the structure file on a generated tree of about 100,000
# directories with mixed-case long names:
#   (a) the scan, `qd @c`, against `find DIR -type d` on the same tree;
#   (b) one search as a whole qd process against plocate on a database of
#       the same tree;
#   (c) the peak memory (maximum resident set) of each.
# Times are medians of RUNS runs; ratios are qd over the other tool.
#
#     bench/structure_bench.sh [BUILD_DIR] [RUNS] [WIDTH]
#
# BUILD_DIR (default build-bench) is configured as a Release build when it
# has no qd yet.  WIDTH (default 46) gives a tree of WIDTH + WIDTH^2 + WIDTH^3
# directories in three levels.  plocate and updatedb are optional: without
# them (b) shows qd alone.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-bench}
runs=${2:-5}
width=${3:-46}

if [ ! -x "$build/qd" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" -j8 >/dev/null
fi
qd=$(realpath "$build/qd")
qdres=$(realpath "$build/qdres")

work=$(mktemp -d /tmp/qdbench.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree" "$work/s" "$work/rt"
chmod 700 "$work/rt"

python3 - "$tree" "$width" <<'EOF'
import os, sys
root, width = sys.argv[1], int(sys.argv[2])
words = ["Alpha", "beta", "Gamma", "Delta", "epsilon", "Zeta", "Theta", "iota",
         "Kappa", "Lambda", "mu", "Nu", "Omicron", "Pi", "rho", "Sigma", "Tau",
         "upsilon", "Phi", "Chi", "Psi", "omega", "Source Files", "Build Output",
         "Docs", "tests", "Release Notes", "Assets", "Cache", "Config",
         "Data Sets", "Images", "Logs", "Modules", "Packages", "Resources",
         "Scripts", "Templates", "Themes", "Tools", "Vendor", "Widgets",
         "Archive", "Backups", "Drafts", "Music"]
def word(i):
    return words[i % len(words)] + ("" if i < len(words) else str(i // len(words)))
for a in range(width):
    for b in range(width):
        for c in range(width):
            os.makedirs(f"{root}/{word(a)} Project {a}/{word(b)}_{b} Part/{word(c)} Item {c}")
EOF

export QD_RUNTIME_DIR=$work/rt QD_DRIVES="C=$tree;S=$work/s"
unset QD_CDFILE
"$qdres" 'S:\QDDIRS.DAT' >/dev/null

# Runs a command RUNS times; prints the median wall time in milliseconds.
median_ms() {
    local times=()
    for ((i = 0; i < runs; i++)); do
        local start end
        start=$(date +%s%N)
        "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        times+=($(((end - start) / 1000000)))
    done
    printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}
# Peak resident memory of one run in kilobytes.
peak_kb() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

cd "$work"
dirs=$(find "$tree" -type d | wc -l)
"$qd" @c >"$work/scan.out"
echo "tree: $dirs directories including its root; qd: $(sed -n 2p "$work/scan.out")"
echo "structure file: $(stat -c %s "$work/s/qddirs.dat") bytes"

scan_qd=$(median_ms "$qd" @c)
scan_find=$(median_ms find "$tree" -type d)
echo
echo "(a) scan        qd @c ${scan_qd} ms   find -type d ${scan_find} ms   ratio $(ratio "$scan_qd" "$scan_find")"

search=(ze om al)
matches=$("$qd" 0,ze om al | wc -l)
search_qd=$(median_ms "$qd" "${search[@]}")
list_qd=$(median_ms "$qd" 0,al)
if command -v plocate >/dev/null && command -v updatedb >/dev/null; then
    updatedb -l no -U "$tree" -o "$work/plocate.db" --prunepaths "" --prunenames "" --prunefs ""
    search_pl=$(median_ms plocate -d "$work/plocate.db" "Alpha Item")
    echo "(b) search      qd ze om al ${search_qd} ms ($matches matches)   qd 0,al ${list_qd} ms" \
        "  plocate ${search_pl} ms   ratio $(ratio "$search_qd" "$search_pl")"
else
    search_pl=
    echo "(b) search      qd ze om al ${search_qd} ms   qd 0,al ${list_qd} ms   (plocate not installed)"
fi

echo "(c) peak memory qd @c $(peak_kb "$qd" @c) KB   find $(peak_kb find "$tree" -type d) KB" \
    "  qd ze om al $(peak_kb "$qd" "${search[@]}") KB" \
    "${search_pl:+  plocate $(peak_kb plocate -d "$work/plocate.db" "Alpha Item") KB}"
