#!/usr/bin/env bash
# Figures for QD.COM on DOS: the time of `QD @C` on a drive of 1,110
# directories (TOP0-TOP9, each with MID0-MID9, each with BOT0-BOT9) and of
# the three-term search `QD TOP9 MID9 BOT9` on the file it wrote,
#   - on FreeDOS under QEMU (the suite's boot floppy and a FAT16 disk), and
#   - in DOSBox with cycles=fixed 3000 (about the speed of a 386).
# Each is timed inside DOS by the BIOS tick counter (bench/ticks.asm, 18.2
# ticks a second, so about 0.06 s of resolution), RUNS times in one boot;
# the figures are the medians.
#
#     bench/dos_bench.sh [--runs N] [--build DIR] [--image BOOT.IMG]
#
# DIR (default build-dos) holds QD.COM and QDRES.COM; it is built when
# missing.  BOOT.IMG defaults to the FreeDOS suite's floppy.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
build=build-dos
image=../shared/dos/freedos/boot-1440k.img
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    --image) image=$2; shift ;;
    *) echo "usage: $0 [--runs N] [--build DIR] [--image BOOT.IMG]" >&2; exit 2 ;;
    esac
    shift
done

[ -f "$build/QD.COM" ] || { cmake -S platform/dos -B "$build" -DBUILD_TESTING=OFF >/dev/null &&
                            cmake --build "$build" -j"$(nproc)" >/dev/null; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nasm -f bin -o "$work/TICKS.COM" bench/ticks.asm
nasm -f bin -o "$work/EXITQEMU.COM" tests/dos/exitqemu.asm
cp "$build/QD.COM" "$build/QDRES.COM" "$work/"

dirs=()
for a in 0 1 2 3 4 5 6 7 8 9; do
    dirs+=("TOP$a")
    for b in 0 1 2 3 4 5 6 7 8 9; do
        dirs+=("TOP$a/MID$b")
        for c in 0 1 2 3 4 5 6 7 8 9; do dirs+=("TOP$a/MID$b/BOT$c"); done
    done
done

# The batch file: programs from TOOLS, tick counts to TOOLS\T.TXT.
batch() {
    local tools=$1 last=$2
    printf '@ECHO OFF\r\nC:\r\n%sQDRES.COM > NUL\r\n' "$tools"
    for _ in $(seq "$runs"); do
        printf '%sTICKS.COM >> %sT.TXT\r\n' "$tools" "$tools"
        printf '%sQD.COM @C > NUL\r\n' "$tools"
        printf '%sTICKS.COM >> %sT.TXT\r\n' "$tools" "$tools"
        printf '%sQD.COM TOP9 MID9 BOT9 > NUL\r\n' "$tools"
        printf '%sTICKS.COM >> %sT.TXT\r\n' "$tools" "$tools"
        printf 'CD \\\r\n'
    done
    printf '%s\r\n' "$last"
}

# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", v[int((NR + 1) / 2)] }'; }

# Medians of the scan and the search from a file of tick counts, three a run.
figures() {
    local ticks
    ticks=$(tr -d '\r' < "$1")
    if [ "$(echo "$ticks" | grep -c .)" -lt $((3 * runs)) ]; then echo "did not finish"; return; fi
    local scan find
    scan=$(echo "$ticks" | awk 'NR % 3 == 1 { a = $1 } NR % 3 == 2 { print ($1 - a) / 18.2065 }' |
           median)
    find=$(echo "$ticks" | awk 'NR % 3 == 2 { a = $1 } NR % 3 == 0 { print ($1 - a) / 18.2065 }' |
           median)
    printf '%8s s %12s s\n' "$scan" "$find"
}

printf '%-24s %10s %14s\n' "1,110 directories" "QD @C" "3-term search"

if [ -f "$image" ] && command -v qemu-system-i386 >/dev/null; then
    export MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1
    cp "$image" "$work/A.img" && chmod u+w "$work/A.img"
    batch 'A:\' 'A:\EXITQEMU.COM' > "$work/AUTOEXEC.BAT"
    mcopy -o -i "$work/A.img" "$work/AUTOEXEC.BAT" "$work/QD.COM" "$work/QDRES.COM" \
        "$work/TICKS.COM" "$work/EXITQEMU.COM" ::/
    truncate -s $((65 * 16 * 63 * 512)) "$work/C.img"
    echo 'start=63, type=06' | sfdisk -q "$work/C.img"
    # The partition's bounds as cylinder/head/sector for the BIOS's 16 heads.
    printf '\001\001\000' | dd of="$work/C.img" bs=1 seek=$((0x1BF)) conv=notrunc 2>/dev/null
    printf '\017\077\100' | dd of="$work/C.img" bs=1 seek=$((0x1C3)) conv=notrunc 2>/dev/null
    mkfs.fat -F 16 --offset 63 -h 63 -g 16/63 "$work/C.img" >/dev/null
    mmd -i "$work/C.img@@32256" "${dirs[@]/#/::/}"
    timeout 600 qemu-system-i386 -display none -m 16 -no-reboot -boot a \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
        -drive file="$work/A.img",format=raw,if=floppy,index=0 -drive if=floppy,index=1 \
        -drive file="$work/C.img",format=raw,if=ide,index=0 >/dev/null 2>&1 || true
    mcopy -n -i "$work/A.img" ::/T.TXT "$work/fd.txt" 2>/dev/null || : > "$work/fd.txt"
    printf '%-24s %s\n' "FreeDOS under QEMU" "$(figures "$work/fd.txt")"
else
    echo "FreeDOS under QEMU: skipped (no boot image at $image, or no qemu-system-i386)"
fi

if command -v dosbox >/dev/null; then
    mkdir -p "$work/C" "$work/T"
    (cd "$work/C" && mkdir -p "${dirs[@]}")
    cp "$work/QD.COM" "$work/QDRES.COM" "$work/TICKS.COM" "$work/T/"
    batch 'T:\' 'EXIT' > "$work/T/RUN.BAT"
    cat > "$work/dosbox.conf" <<EOF
[sdl]
output=surface
[cpu]
core=normal
cycles=fixed 3000
[mixer]
nosound=true
[speaker]
pcspeaker=false
[autoexec]
mount c "$work/C"
mount t "$work/T"
call T:\\RUN.BAT
exit
EOF
    (cd "$work" && HOME="$work" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
        timeout 1200 dosbox -conf dosbox.conf -noconsole >/dev/null 2>&1 || true)
    printf '%-24s %s\n' "DOSBox, 3000 cycles" "$(figures "$work/T/T.TXT")"
else
    echo "DOSBox: skipped (not installed)"
fi
