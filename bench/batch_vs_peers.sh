#!/usr/bin/env bash
# Batch conversion side by side in one run: 20 camera files (four copies of a generated
# 24-megapixel DNG and four of each real sample LibRaw decodes) to JPEG quality 90 with
#   ours   tarnwick-convert --jobs 2 (and --jobs 1 for the scaling ratio)
#   pipe   dcraw_emu -Z - | cjpeg -quality 90, two at a time under xargs -P2
#   dt     darktable-cli on the folder (its own threads), fresh configuration folder
#   rt     rawtherapee-cli on the folder (its own threads), fresh configuration folder
# and the per-file cost of our load against dcraw_emu on the 24-megapixel file (PPM out).
# Prints wall time, processor time (user + sys) and peak resident memory of the largest single
# process, and the ratios. The peers are Debian packages needed only here (not in setup.sh):
#   apt-get install libraw-bin libjpeg-turbo-progs darktable rawtherapee
# A missing peer is reported and left out.
#
# Usage: bench/batch_vs_peers.sh [build-dir] [runs]
# Targets: ours <= pipe time; jobs 2 >= 1.7 x the throughput of jobs 1 on two processors; our
# load <= 1.05 x dcraw_emu processor time and <= 1.10 x its peak memory.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
RUNS="${2:-1}"
BIN="$BUILD/bin"
SAMPLES="${TK_SHARED_DIR:-$ROOT/../shared}/samples/raw"
CONV="$BIN/tarnwick-convert"
[ -x "$CONV" ] || { echo "build $CONV first"; exit 1; }
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export TZ=UTC LC_ALL=C

IN="$WORK/in"
mkdir -p "$IN"
"$BIN/tk-mkdng" "$WORK/big.dng" --size 6000x4000 --preview 1600x1067 >/dev/null
for i in 1 2 3 4; do
  cp "$WORK/big.dng" "$IN/big$i.dng"
  for f in Canon_CRW_0305.CRW Nikon_sample.nef Kodak_P003908.KDC Kodak_DC0008L.KDC; do
    [ -f "$SAMPLES/$f" ] && cp "$SAMPLES/$f" "$IN/${f%.*}_$i.${f##*.}"
  done
done
NFILES=$(ls "$IN" | wc -l)

# best of $RUNS: "WALL CPU KIB" (CPU = user + sys of the process and its children)
measure() {
  local best="" cpu="" mem=""
  for _ in $(seq "$RUNS"); do
    [ -n "${PREP:-}" ] && eval "$PREP"
    # a peer that cannot read some files exits non-zero; its time still counts (see outputs)
    /usr/bin/time -f "%e %U %S %M" -o "$WORK/t" "$@" >/dev/null 2>"$WORK/err" || true
    read -r t u s m < <(tail -1 "$WORK/t")
    [[ "$t" =~ ^[0-9.]+$ ]] || { echo "FAIL"; tail -3 "$WORK/err" >&2; return; }
    if [ -z "$best" ] || awk "BEGIN{exit !($t < $best)}"; then
      best=$t; cpu=$(awk "BEGIN{print $u+$s}"); mem=$m
    fi
  done
  echo "$best $cpu $mem"
}
ratio() { awk "BEGIN{ if ($2 > 0) printf \"%.2f\", $1/$2; else print \"-\" }"; }

declare -A W C M O
run() { # name outdir command...
  local name=$1 out=$2; shift 2
  local r; r=$(measure "$@")
  if [ "$r" = FAIL ]; then echo "$name: failed"; return; fi
  read -r W[$name] C[$name] M[$name] <<<"$r"
  O[$name]=$(find "$out" -name '*.jpg' 2>/dev/null | wc -l)
}

echo "$NFILES files, $(nproc) processors, $RUNS run(s) each"
PREP='rm -rf "$WORK/o1"' run ours2 "$WORK/o1" "$CONV" --jobs 2 --quiet --set JPEG_Quality=90 --output-dir "$WORK/o1" "$IN"
PREP='rm -rf "$WORK/o1"' run ours1 "$WORK/o1" "$CONV" --jobs 1 --quiet --set JPEG_Quality=90 --output-dir "$WORK/o1" "$IN"
if command -v dcraw_emu >/dev/null && command -v cjpeg >/dev/null; then
  PREP='rm -rf "$WORK/o2"; mkdir -p "$WORK/o2"' run pipe "$WORK/o2" sh -c \
    "ls '$IN' | xargs -P2 -I{} sh -c 'dcraw_emu -w -q 0 -g 2.222 4.5 -Z - \"$IN/{}\" | cjpeg -quality 90 > \"$WORK/o2/{}.jpg\"'"
else
  echo "pipe: dcraw_emu or cjpeg missing"
fi
if command -v darktable-cli >/dev/null; then
  PREP='rm -rf "$WORK/o3" "$WORK/dtconf"; mkdir -p "$WORK/o3" "$WORK/dtconf"' run dt "$WORK/o3" \
    darktable-cli "$IN" "$WORK/o3/\$(FILE_NAME)" --out-ext jpg --apply-custom-presets false \
    --core --configdir "$WORK/dtconf" --library :memory: --conf plugins/imageio/format/jpeg/quality=90
else
  echo "dt: darktable-cli missing"
fi
if command -v rawtherapee-cli >/dev/null; then
  PREP='rm -rf "$WORK/o4" "$WORK/rtconf"; mkdir -p "$WORK/o4" "$WORK/rtconf"' run rt "$WORK/o4" \
    env XDG_CONFIG_HOME="$WORK/rtconf" XDG_CACHE_HOME="$WORK/rtconf" \
    rawtherapee-cli -q -Y -d -j90 -o "$WORK/o4" -c "$IN"
else
  echo "rt: rawtherapee-cli missing"
fi

echo
printf "%-8s %7s %8s %8s %10s %9s %8s %8s\n" run outputs wall_s cpu_s peak_KiB files/s time_x mem_x
for n in ours2 ours1 pipe dt rt; do
  [ -n "${W[$n]:-}" ] || continue
  printf "%-8s %7s %8s %8s %10s %9s %8s %8s\n" "$n" "${O[$n]}" "${W[$n]}" "${C[$n]}" "${M[$n]}" \
    "$(awk "BEGIN{printf \"%.2f\", $NFILES/${W[$n]}}")" "$(ratio "${W[$n]}" "${W[ours2]}")" \
    "$(ratio "${M[$n]}" "${M[ours2]}")"
done
echo "(time_x, mem_x: the run against ours2; above 1 means ours is faster / smaller. A peer that"
echo " cannot read some of the files writes fewer outputs: see the outputs column.)"
echo
echo "jobs 2 throughput / jobs 1: $(ratio "${W[ours1]}" "${W[ours2]}")   (target >= 1.7 on two processors)"
[ -n "${W[pipe]:-}" ] && echo "ours2 time / pipe time:     $(ratio "${W[ours2]}" "${W[pipe]}")   (target <= 1.00)"

# Per-file cost of our load against dcraw_emu, same settings, PPM out, one file.
if command -v dcraw_emu >/dev/null; then
  cp "$WORK/big.dng" "$WORK/one.dng"
  run load_ours "$WORK" "$CONV" --no-orientation "$WORK/one.dng" "$WORK/one_ours.ppm"
  run load_emu "$WORK" dcraw_emu -w -q 0 -o 1 -g 2.222 4.5 -t 0 "$WORK/one.dng"
  echo
  echo "one 24-megapixel file to PPM: ours ${C[load_ours]} s cpu ${M[load_ours]} KiB," \
    "dcraw_emu ${C[load_emu]} s cpu ${M[load_emu]} KiB"
  echo "load cpu ratio $(ratio "${C[load_ours]}" "${C[load_emu]}") (target <= 1.05)," \
    "peak memory ratio $(ratio "${M[load_ours]}" "${M[load_emu]}") (target <= 1.10)"
fi
