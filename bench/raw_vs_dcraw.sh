#!/usr/bin/env bash
# Side by side in one run, interleaved, medians: tarnwick-convert against LibRaw's own tools with
# equivalent settings, on generated DNGs of 6, 24 and 50 megapixels and the camera samples that
# LibRaw decodes:
#   1. decode to an 8-bit PPM     against  dcraw_emu -q 0 -t 0 -w        (bilinear, camera WB,
#                                                                           BT.709 gamma, sRGB)
#   2. decode to a 16-bit TIFF    against  dcraw_emu -q 0 -t 0 -w -6 -T
#   3. parameters with the EXIF thumbnail (--info)  against  simple_dcraw -e (thumbnail out)
# Each table prints wall and processor time (user + system) and peak resident memory of both
# programs and the ratios ours / peer (bench/tk_measure.py: microsecond timing, peak memory from
# /usr/bin/time). Processor-time ratios are the steadier figure on a busy machine.
#
# Usage: bench/raw_vs_dcraw.sh [build-dir] [runs]
# Targets: decode time and memory <= 1.05 x (16-bit memory <= 1.10 x); parameters within 2 x of
# simple_dcraw's time, and the 24 MP file's peak memory at most 8 MiB above the 1 MB file's.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-5}"
BIN="$BUILD/bin"
SAMPLES="${TK_SHARED_DIR:-$ROOT/../shared}/samples/raw"
CONV="$BIN/tarnwick-convert"
MEASURE="$ROOT/bench/tk_measure.py"
for t in dcraw_emu simple_dcraw; do
  command -v $t >/dev/null || { echo "$t missing (Debian package libraw-bin)"; exit 1; }
done
[ -x "$CONV" ] || { echo "build $CONV first"; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export TZ=UTC LC_ALL=C

FILES=()
for s in 1:700x500 6:3000x2000 24:6000x4000 50:8660x5774; do
  "$BIN/tk-mkdng" "$WORK/synthetic_${s%%:*}MP.dng" --size "${s#*:}" --preview 1600x1067 >/dev/null
  FILES+=("$WORK/synthetic_${s%%:*}MP.dng")
done
for f in Canon_CRW_0305.CRW Nikon_sample.nef Kodak_P003908.KDC Kodak_DC0008L.KDC Apple_TEST100.QTK; do
  [ -f "$SAMPLES/$f" ] && cp "$SAMPLES/$f" "$WORK/$f" && FILES+=("$WORK/$f")
done

# Two commands separated by "::": one line "wall_ours wall_peer cpu_ours cpu_peer kib_ours
# kib_peer" from the medians.
# A failed command gives zeros (tk_measure names it on standard error).
pair() {
  "$MEASURE" "$RUNS" "$@" | paste -sd' ' | awk 'NF == 6 {print $1, $4, $2, $5, $3, $6; next}
                                               {print "0 0 0 0 0 0"}'
}
ratio() { awk "BEGIN{printf \"%.2f\", (${2:-0} > 0) ? ${1:-0} / ${2:-0} : 0}"; }

table() { # title, ours-args-template, peer-args-template (@IN@ and @OUT@ replaced)
  local title="$1" ours="$2" peer="$3"
  echo "$title"
  printf "%-22s %8s %8s %6s %8s %8s %6s %9s %9s %6s\n" file ours_s peer_s wall_x ours_cpu \
    peer_cpu cpu_x ours_KiB peer_KiB mem_x
  for f in "${FILES[@]}"; do
    local o="${ours//@IN@/$f}" p="${peer//@IN@/$f}"
    o="${o//@OUT@/$WORK/ours}"
    p="${p//@OUT@/$WORK/peer}"
    # shellcheck disable=SC2086
    read -r wo wp co cp mo mp < <(pair $o :: $p)
    printf "%-22s %8.3f %8.3f %6s %8.3f %8.3f %6s %9s %9s %6s\n" "$(basename "$f")" "$wo" "$wp" \
      "$(ratio "$wo" "$wp")" "$co" "$cp" "$(ratio "$co" "$cp")" "$mo" "$mp" "$(ratio "$mo" "$mp")"
  done
  echo
}

table "8-bit decode (PPM) against dcraw_emu -q 0 -t 0 -w" \
  "$CONV --gamma 2.222 --no-orientation @IN@ @OUT@.ppm" "dcraw_emu -q 0 -t 0 -w -Z @OUT@.ppm @IN@"
table "16-bit decode (TIFF) against dcraw_emu -q 0 -t 0 -w -6 -T" \
  "$CONV --16bit --gamma 2.222 --no-orientation @IN@ @OUT@.tif" \
  "dcraw_emu -q 0 -t 0 -w -6 -T -Z @OUT@.tif @IN@"
table "Parameters and EXIF thumbnail (--info) against simple_dcraw -e" \
  "$CONV --info @IN@" "simple_dcraw -e @IN@"

# Optional, repeatable on a busy machine: instruction counts under callgrind (one thread each),
# and a pixel comparison of the two outputs. TK_BENCH_CALLGRIND=1 bench/raw_vs_dcraw.sh ...
if [ "${TK_BENCH_CALLGRIND:-0}" = 1 ] && command -v valgrind >/dev/null; then
  printf "%-22s %14s %14s %7s %10s\n" file ours_Ir emu_Ir ratio pixels_diff
  irefs() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
              sed -n 's/.*refs: *//p' | tr -d ,; }
  for f in "${FILES[@]}"; do
    case "$(basename "$f")" in synthetic_24MP.dng | synthetic_50MP.dng) continue ;; esac
    o=$(OMP_NUM_THREADS=1 irefs "$CONV" --gamma 2.222 --no-orientation "$f" "$WORK/ours.ppm")
    e=$(OMP_NUM_THREADS=1 irefs dcraw_emu -q 0 -t 0 -w -Z "$WORK/peer.ppm" "$f")
    d=$(/usr/bin/compare -metric AE "$WORK/ours.ppm" "$WORK/peer.ppm" null: 2>&1 || true)
    printf "%-22s %14s %14s %7.3f %10s\n" "$(basename "$f")" "$o" "$e" "$(awk "BEGIN{print $o/$e}")" "$d"
  done
fi
