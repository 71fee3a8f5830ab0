#!/usr/bin/env bash
# Figures for QD.COM on DOS, on two trees:
#   narrow, drive C: 1,110 directories (TOP0-TOP9, each with MID0-MID9,
#           each with BOT0-BOT9);
#   wide,   drive D: 999 directories (WIDE1-WIDE9, each with D001-D110, as
#           many siblings as a WINDOWS\SYSTEM or a GAMES has).
# On each, the time of the scan (`QD @C`, `QD @D`), and on the narrow one
# the three-term search `QD TOP9 MID9 BOT9` on the file that it wrote,
#   - on FreeDOS under QEMU (the suite's boot floppy and two FAT16 disks),
#     beside FreeCOM's `DIR C:\ /S /B /A:D > NUL` in the same boot: the
#     command interpreter's walk of the same tree, the yardstick for the
#     scan (the ratio is the scan's time over DIR's);
#   - in DOSBox with cycles=fixed 3000 (about the speed of a 386).
# Each is timed inside DOS by the BIOS tick counter (bench/ticks.asm, 18.2
# ticks a second, so about 0.06 s of resolution), RUNS times in one boot;
# the figures are the medians.
#
#     bench/dos_bench.sh [--runs N] [--build DIR] [--image BOOT.IMG]
#
# DIR (default build-dos) holds QD.COM and QDRES.COM; it is built when
# missing.  BOOT.IMG defaults to the FreeDOS suite's floppy.  QD_KEEP_BENCH=1
# keeps the machines' disks and results, in the folder that it prints.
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
trap '[ -n "${QD_KEEP_BENCH:-}" ] || rm -rf "$work"' EXIT
[ -z "${QD_KEEP_BENCH:-}" ] || echo "work folder: $work" >&2
nasm -f bin -o "$work/TICKS.COM" bench/ticks.asm
nasm -f bin -o "$work/EXITQEMU.COM" tests/dos/exitqemu.asm
cp "$build/QD.COM" "$build/QDRES.COM" "$work/"

narrow=()
for a in 0 1 2 3 4 5 6 7 8 9; do
    narrow+=("TOP$a")
    for b in 0 1 2 3 4 5 6 7 8 9; do
        narrow+=("TOP$a/MID$b")
        for c in 0 1 2 3 4 5 6 7 8 9; do narrow+=("TOP$a/MID$b/BOT$c"); done
    done
done
wide=()
for a in 1 2 3 4 5 6 7 8 9; do
    wide+=("WIDE$a")
    for b in $(seq -w 1 110); do wide+=("WIDE$a/D$b"); done
done

# The batch file: programs from TOOLS, tick counts to TOOLS\T.TXT, five
# timed commands a run (DIR only where there is one: with DIR).
batch() {
    local tools=$1 last=$2 dir=$3
    local tick="${tools}TICKS.COM >> ${tools}T.TXT"
    printf '@ECHO OFF\r\nC:\r\n%sQDRES.COM > NUL\r\n' "$tools"
    for _ in $(seq "$runs"); do
        printf '%s\r\n' "$tick"
        printf '%sQD.COM @C > NUL\r\n%s\r\n' "$tools" "$tick"
        printf '%sQD.COM TOP9 MID9 BOT9 > NUL\r\n%s\r\n' "$tools" "$tick"
        [ -z "$dir" ] || printf 'DIR C:\\ /S /B /A:D > NUL\r\n'
        printf '%s\r\n' "$tick"
        printf '%sQD.COM @D > NUL\r\n%s\r\n' "$tools" "$tick"
        [ -z "$dir" ] || printf 'DIR D:\\ /S /B /A:D > NUL\r\n'
        printf '%s\r\nCD \\\r\n' "$tick"
    done
    printf '%s\r\n' "$last"
}

# The median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", v[int((NR + 1) / 2)] }'; }

# The median of the seconds between tick counts n - 1 and n of each run
# (six counts a run) in the file TICKS.
seconds() {
    tr -d '\r' < "$1" | awk -v n="$2" '{ r = (NR - 1) % 6 } r == n - 1 { a = $1 }
                                       r == n { print ($1 - a) / 18.2065 }' | median
}

# The figures of one boot from its file of tick counts.
figures() {
    local bed=$1 ticks=$2
    if [ "$(tr -d '\r' < "$ticks" | grep -c .)" -lt $((6 * runs)) ]; then
        printf '%-22s did not finish\n' "$bed"
        return
    fi
    local scanC find dirC scanD dirD
    scanC=$(seconds "$ticks" 1) find=$(seconds "$ticks" 2) dirC=$(seconds "$ticks" 3)
    scanD=$(seconds "$ticks" 4) dirD=$(seconds "$ticks" 5)
    if [ "$bed" = "${bed#DOSBox}" ]; then
        printf '%-22s %-8s %7s s %7s s %6.2f %9s s\n' "$bed" narrow "$scanC" "$dirC" \
            "$(echo "$scanC / $dirC" | bc -l)" "$find"
        printf '%-22s %-8s %7s s %7s s %6.2f\n' "" wide "$scanD" "$dirD" \
            "$(echo "$scanD / $dirD" | bc -l)"
    else
        printf '%-22s %-8s %7s s %9s %6s %9s s\n' "$bed" narrow "$scanC" - - "$find"
        printf '%-22s %-8s %7s s %9s %6s\n' "" wide "$scanD" - -
    fi
}

printf '%-22s %-8s %9s %9s %6s %11s\n' "" tree "QD @C" "DIR /S" ratio "3-term search"

if [ -f "$image" ] && command -v qemu-system-i386 >/dev/null; then
    export MTOOLS_NO_VFAT=1 MTOOLS_SKIP_CHECK=1
    cp "$image" "$work/A.img" && chmod u+w "$work/A.img"
    batch 'A:\' 'A:\EXITQEMU.COM' dir > "$work/AUTOEXEC.BAT"
    mcopy -o -i "$work/A.img" "$work/AUTOEXEC.BAT" "$work/QD.COM" "$work/QDRES.COM" \
        "$work/TICKS.COM" "$work/EXITQEMU.COM" ::/
    truncate -s $((65 * 16 * 63 * 512)) "$work/C.img"
    echo 'start=63, type=06' | sfdisk -q "$work/C.img"
    # The partition's bounds as cylinder/head/sector for the BIOS's 16 heads.
    printf '\001\001\000' | dd of="$work/C.img" bs=1 seek=$((0x1BF)) conv=notrunc 2>/dev/null
    printf '\017\077\100' | dd of="$work/C.img" bs=1 seek=$((0x1C3)) conv=notrunc 2>/dev/null
    mkfs.fat -F 16 --offset 63 -h 63 -g 16/63 "$work/C.img" >/dev/null
    cp "$work/C.img" "$work/D.img"
    mmd -i "$work/C.img@@32256" "${narrow[@]/#/::/}"
    mmd -i "$work/D.img@@32256" "${wide[@]/#/::/}"
    timeout 1200 qemu-system-i386 -display none -m 16 -no-reboot -boot a \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
        -drive file="$work/A.img",format=raw,if=floppy,index=0 -drive if=floppy,index=1 \
        -drive file="$work/C.img",format=raw,if=ide,index=0 \
        -drive file="$work/D.img",format=raw,if=ide,index=1 >/dev/null 2>&1 || true
    mcopy -n -i "$work/A.img" ::/T.TXT "$work/fd.txt" 2>/dev/null || : > "$work/fd.txt"
    figures "FreeDOS under QEMU" "$work/fd.txt"
else
    echo "FreeDOS under QEMU: skipped (no boot image at $image, or no qemu-system-i386)"
fi

if command -v dosbox >/dev/null; then
    mkdir -p "$work/C" "$work/D" "$work/T"
    (cd "$work/C" && mkdir -p "${narrow[@]}")
    (cd "$work/D" && mkdir -p "${wide[@]}")
    cp "$work/QD.COM" "$work/QDRES.COM" "$work/TICKS.COM" "$work/T/"
    batch 'T:\' 'EXIT' '' > "$work/T/RUN.BAT"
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
mount d "$work/D"
mount t "$work/T"
call T:\\RUN.BAT
exit
EOF
    (cd "$work" && HOME="$work" SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy \
        timeout 1800 dosbox -conf dosbox.conf -noconsole >/dev/null 2>&1 || true)
    figures "DOSBox, 3000 cycles" "$work/T/T.TXT"
else
    echo "DOSBox: skipped (not installed)"
fi
