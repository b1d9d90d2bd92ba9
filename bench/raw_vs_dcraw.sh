#!/usr/bin/env bash
# Side by side in one run: tarnwick-convert against LibRaw's dcraw_emu with equivalent settings
# (bilinear interpolation, BT.709 gamma 2.222/4.5, sRGB, 8 bits, no rotation, PPM output) on the
# camera samples that LibRaw decodes, plus a generated DNG. Prints per file the best-of-N wall
# time and peak resident memory of each program and their ratios, then the embedded-thumbnail
# path (--info, parameters with the EXIF thumbnail) against a half-size decode of the same file.
#
# Usage: bench/raw_vs_dcraw.sh [build-dir] [runs]     (targets: time <= 1.10x, memory <= 1.3x,
#                                                      thumbnail path >= 10x faster)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-5}"
BIN="$BUILD/bin"
SAMPLES="${TK_SHARED_DIR:-$ROOT/../shared}/samples/raw"
CONV="$BIN/tarnwick-convert"
command -v dcraw_emu >/dev/null || { echo "dcraw_emu missing (Debian package libraw-bin)"; exit 1; }
[ -x "$CONV" ] || { echo "build $CONV first"; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export TZ=UTC LC_ALL=C

"$BIN/tk-mkdng" "$WORK/synthetic.dng" --size 4000x3000 --preview 1600x1067 >/dev/null
FILES=("$WORK/synthetic.dng")
for f in Canon_CRW_0305.CRW Nikon_sample.nef Kodak_P003908.KDC Kodak_DC0008L.KDC Apple_TEST100.QTK; do
  [ -f "$SAMPLES/$f" ] && FILES+=("$SAMPLES/$f")
done

# best wall time (s) and the peak RSS (KiB) of that run, over $RUNS runs: "TIME KIB"
measure() {
  local best="" mem=""
  for _ in $(seq "$RUNS"); do
    /usr/bin/time -f "%e %M" -o "$WORK/t" "$@" >/dev/null 2>&1 || { echo "FAIL"; return; }
    read -r t m <"$WORK/t"
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then best=$t; mem=$m; fi
  done
  echo "$best $mem"
}

printf "%-24s %9s %9s %7s %10s %10s %7s\n" file ours_s emu_s time_x ours_KiB emu_KiB mem_x
for f in "${FILES[@]}"; do
  name="$(basename "$f")"
  cp "$f" "$WORK/in_$name"
  read -r ot om < <(measure "$CONV" "$WORK/in_$name" "$WORK/ours.ppm")
  read -r et em < <(measure dcraw_emu -q 0 -o 1 -g 2.222 4.5 -t 0 "$WORK/in_$name")
  printf "%-24s %9s %9s %7.2f %10s %10s %7.2f\n" "$name" "$ot" "$et" \
    "$(awk "BEGIN{print ($et>0)?$ot/$et:0}")" "$om" "$em" "$(awk "BEGIN{print ($em>0)?$om/$em:0}")"
done

echo
printf "%-24s %9s %9s %9s\n" file info_s half_s speedup
for f in "${FILES[@]}"; do
  name="$(basename "$f")"
  read -r it _ < <(measure "$CONV" --info "$WORK/in_$name")
  read -r ht _ < <(measure "$CONV" --half-size "$WORK/in_$name" "$WORK/half.ppm")
  printf "%-24s %9s %9s %9.1f\n" "$name" "$it" "$ht" "$(awk "BEGIN{print ($it>0)?$ht/$it:0}")"
done

# Optional, repeatable on a busy machine: instruction counts under callgrind (one thread each),
# and a pixel comparison of the two outputs. TK_BENCH_CALLGRIND=1 bench/raw_vs_dcraw.sh ...
if [ "${TK_BENCH_CALLGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
  echo
  printf "%-24s %14s %14s %7s %10s %14s %7s\n" file ours_Ir emu_Ir ratio pixels_diff info_Ir half_x
  irefs() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
              sed -n 's/.*refs: *//p' | tr -d ,; }
  for f in "${FILES[@]}"; do
    name="$(basename "$f")"
    [ "$name" = synthetic.dng ] && continue  # 12 megapixels: too slow under callgrind
    in="$WORK/in_$name"
    o=$(OMP_NUM_THREADS=1 irefs "$CONV" "$in" "$WORK/ours.ppm")
    e=$(OMP_NUM_THREADS=1 irefs dcraw_emu -q 0 -o 1 -g 2.222 4.5 -t 0 "$in")
    d=$(/usr/bin/compare -metric AE "$WORK/ours.ppm" "$in.ppm" null: 2>&1 || true)
    i=$(OMP_NUM_THREADS=1 irefs "$CONV" --info "$in")
    h=$(OMP_NUM_THREADS=1 irefs "$CONV" --half-size "$in" "$WORK/half.ppm")
    printf "%-24s %14s %14s %7.3f %10s %14s %7.1f\n" "$name" "$o" "$e" "$(awk "BEGIN{print $o/$e}")" "$d" "$i" \
      "$(awk "BEGIN{print $h/$i}")"
  done
fi
