#!/usr/bin/env bash
# Full-size cycle benchmark (not part of the test suite).
#
# Builds the release, writes with the cycle fixture tool a global identical-
# twin cycle (default: 40 members on the full 192 x 94 x 28 grid and 1.7
# million observations: 5% surface pressure, 35% temperature, 30% each wind
# component), runs lokan with its default settings and sigbuild on its output,
# the same with a vertical localization file, and the same cycle as N strip
# runs in parallel followed by sigbuild reassembling the strips.  Prints one
# table: seconds and peak memory per phase, points per second, wall times.
#
#   bash bench/cycle/run.sh [options]
#     --out DIR       cycle and run folders (default build/perf/cycle)
#     --bin DIR       take lokan, sigbuild, cycle_fixture, cycle_phases and
#                     cycle_split from DIR instead of building them
#     --members K     ensemble size (40)
#     --obs N         observations (1700000)
#     --lons L        analyse longitudes 1..L only (192: every point)
#     --strips N      parallel strip runs (default: the number of cores)
#     --skip-single, --skip-z, --skip-strips
#                     leave those runs out; the table then shows what an
#                     earlier call left in the same --out folder
#     --before DIR    also show, beside each figure, the one of an earlier
#                     call whose --out folder was DIR (e.g. another build's)
#
# lokan's own lines give the loop's cpu time ("assimilation processing time")
# and the start-up's ("initialization time"); cycle_phases runs the start-up
# and output phases one by one through the library to split them (it skips
# the loop); of the writing, the time spent waiting for the outputs to reach
# the disk (fsync of each file and its folder) is shown on its own.  Peak memory: /usr/bin/time -v for whole runs, getrusage after
# each phase in cycle_phases.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

out=build/perf/cycle
bin=""
members=40
nobs=1700000
lons=192
strips=$(nproc)
skip_single=0
skip_z=0
skip_strips=0
before=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift ;;
    --bin) bin=$2; shift ;;
    --members) members=$2; shift ;;
    --obs) nobs=$2; shift ;;
    --lons) lons=$2; shift ;;
    --strips) strips=$2; shift ;;
    --skip-single) skip_single=1 ;;
    --skip-z) skip_z=1 ;;
    --skip-strips) skip_strips=1 ;;
    --before) before=$(cd "$2" && pwd); shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 1 ;;
  esac
  shift
done

if [ -z "$bin" ]; then
  cmake -S . -B build/perf -G Ninja -DCMAKE_BUILD_TYPE=Release -DWITH_BENCH=ON >/dev/null
  cmake --build build/perf --target lokan sigbuild cycle_fixture cycle_phases cycle_split >/dev/null
  bin=$root/build/perf/bin
  mkdir -p "$bin"
  cp build/perf/driver/lokan build/perf/sigbuild/sigbuild build/perf/tests/fixtures/cycle_fixture \
     build/perf/bench/cycle/cycle_phases build/perf/bench/cycle/cycle_split "$bin"/
fi
bin=$(cd "$bin" && pwd)

mkdir -p "$out"
out=$(cd "$out" && pwd)
cd "$out"

# The cycle, written once per set of sizes.
types=PTTTTTTTUVUVUVUVUVUV
stamp="members=$members obs=$nobs types=$types seed=2024"
if [ ! -f cycle.stamp ] || [ "$(cat cycle.stamp)" != "$stamp" ]; then
  echo "== writing the cycle ($stamp)" >&2
  rm -f cycle.stamp
  "$bin/cycle_fixture" make . --members "$members" --obs "$nobs" --seed 2024 --types "$types" >/dev/null
  echo "$stamp" > cycle.stamp
fi

# Vertical localization: a window of up to 3 levels either side (as far as
# the column allows), the default inflation.
{
  echo "# benchmark: vertical radius min(k-1, 28-k, 3)"
  echo "1 94"
  for k in $(seq 1 28); do
    r=$(( k - 1 < 28 - k ? k - 1 : 28 - k )); [ $r -gt 3 ] && r=3
    echo "$k $r 0.04 0.0 0.0"
  done
} > zrad.dat

cat > box.nml <<NML
&nlvars
  idxgrid = 1, $lons, 0, 0, 1, 28
/
NML
box=()
[ "$lons" -lt 192 ] && box=(-N "$out/box.nml")
npoints=$(( lons * 94 * 28 ))

# field FILE "text": the number after text in FILE (first match).
field() { grep -m1 -F "$2" "$1" | sed 's/.*://' | awk '{print $1}'; }
wall_of() { grep -m1 "Elapsed (wall clock)" "$1" | awk '{print $NF}' | awk -F: '{ if (NF==3) print $1*3600+$2*60+$3; else print $1*60+$2 }'; }
rss_of() { grep -m1 "Maximum resident set size" "$1" | awk '{printf "%.0f", $NF/1024}'; }
phase_of() { grep -m1 "^PHASE $2" "$1" | awk '{print $(NF-'"$3"')}'; }

# run_single NAME [lokan options]: one global run and its sigbuild.
run_single() {
  local name=$1; shift
  rm -rf "$name"; mkdir -p "$name"
  (cd "$name"
   for f in egrid yobs sigref zrad.dat box.nml; do ln -sf "$out/$f" .; done
   echo "== lokan $name" >&2
   /usr/bin/time -v -o lokan.time "$bin/lokan" -g -n "$members" "${box[@]}" "$@" > lokan.log 2> lokan.err || {
     echo "lokan failed, see $out/$name/lokan.err" >&2; exit 1; }
   echo "== phases $name" >&2
   "$bin/cycle_phases" -g -n "$members" "$@" > phases.log 2> phases.err
   rm -f phases.out phases.diag
   echo "== sigbuild $name" >&2
   /usr/bin/time -v -o sigbuild.time "$bin/sigbuild" -f sigref -n "$members" -d 2024010100 \
     -s 'sigma.%n' egrid.out > sigbuild.log 2> sigbuild.err)
}

[ $skip_single -eq 0 ] && run_single single
[ $skip_z -eq 0 ] && run_single zloc -z zrad.dat

if [ $skip_strips -eq 0 ]; then
  rm -rf strips; mkdir -p strips
  (cd strips
   echo "== splitting into $strips strips" >&2
   "$bin/cycle_split" "$out" "$strips" > split.log
   for f in sigref box.nml; do ln -sf "$out/$f" .; done
   echo "== $strips strip runs in parallel" >&2
   start=$(date +%s.%N)
   pids=()
   for s in $(seq 1 "$strips"); do
     mv "$out/egrid.$s" "$out/yobs.$s" .
     /usr/bin/time -v -o "lokan.$s.time" "$bin/lokan" -n "$members" "${box[@]}" -b "egrid.$s" -o "yobs.$s" \
       -a "aout.$s" -d "diag.$s" > "lokan.$s.log" 2> "lokan.$s.err" &
     pids+=($!)
   done
   for p in "${pids[@]}"; do wait "$p" || { echo "a strip run failed" >&2; exit 1; }; done
   mid=$(date +%s.%N)
   /usr/bin/time -v -o sigbuild.time "$bin/sigbuild" -f sigref -n "$members" -d 2024010100 \
     -p "$strips" -s 'sigma.%n' 'aout.%n' > sigbuild.log 2> sigbuild.err
   end=$(date +%s.%N)
   echo "$start $mid $end" > wall.times)
fi

# ---- the table
# With --before, each figure reads "before -> now".
get() {  # get RUN what: the figure of this call's folder RUN
  local d=$1 w=$2
  [ -d "$d" ] || { echo "-"; return; }
  case $w in
    bg) phase_of "$d/phases.err" "background read" 2 ;;
    bgm) phase_of "$d/phases.err" "background read" 0 ;;
    ob) phase_of "$d/phases.err" "observation start-up" 2 ;;
    obm) phase_of "$d/phases.err" "observation start-up" 0 ;;
    loop) field "$d/lokan.log" "assimilation processing time" ;;
    wr) phase_of "$d/phases.err" "writing" 2 ;;
    wrm) phase_of "$d/phases.err" "writing" 0 ;;
    sync) phase_of "$d/phases.err" "flushing to disk" 2 ;;
    init) field "$d/lokan.log" "initialization time" ;;
    cpu) field "$d/lokan.log" "total cpu time" ;;
    wall) wall_of "$d/lokan.time" ;;
    rss) rss_of "$d/lokan.time" ;;
    pps) awk -v n=$npoints -v t="$(field "$d/lokan.log" "assimilation processing time")" 'BEGIN{ if (t>0) printf "%.0f", n/t; else print "-" }' ;;
    sbw) wall_of "$d/sigbuild.time" ;;
    sbm) rss_of "$d/sigbuild.time" ;;
    # background read + observation start-up + writing (cpu) over the loop (cpu)
    ratio) awk -v a="$(phase_of "$d/phases.err" "background read" 1)" \
               -v b="$(phase_of "$d/phases.err" "observation start-up" 1)" \
               -v c="$(phase_of "$d/phases.err" "writing" 1)" \
               -v l="$(field "$d/lokan.log" "assimilation processing time")" \
               'BEGIN{ if (l>0) printf "%.3f", (a+b+c)/l; else print "-" }' ;;
  esac
}
fig() {  # fig RUN what
  local now; now=$(get "$1" "$2")
  if [ -n "$before" ]; then echo "$(cd "$before" && get "$1" "$2") -> $now"; else echo "$now"; fi
}
strip_figs() {  # strip_figs FOLDER: strips-wall sigbuild-wall total-wall maxrss single+sigbuild speed-up
  local d=$1 s m e maxrss=0 r single_total
  [ -f "$d/strips/wall.times" ] || { echo "- - - - - -"; return; }
  read -r s m e < "$d/strips/wall.times"
  for f in "$d"/strips/lokan.*.time; do r=$(rss_of "$f"); [ "$r" -gt "$maxrss" ] && maxrss=$r; done
  single_total=$(cd "$d" && awk -v a="$(get single wall)" -v b="$(get single sbw)" 'BEGIN{printf "%.2f", a+b}')
  awk -v s="$s" -v m="$m" -v e="$e" -v r="$maxrss" -v t="$single_total" \
    'BEGIN{printf "%.2f %.2f %.2f %s %.2f %.2f\n", m-s, e-m, e-s, r, t, t/(e-s)}'
}
w=14
[ -n "$before" ] && w=22
row() { printf "%-40s %${w}s %${w}s %${w}s %${w}s\n" "$@"; }
echo
echo "cycle: $members members, $nobs observations ($types), grid 192x94x28, points analysed: $npoints"
[ -n "$before" ] && echo "figures: before ($before) -> now"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
row "" "single" "" "vertical loc." ""
row "phase" "seconds" "peak MB" "seconds" "peak MB"
row "background read (wall)" "$(fig single bg)" "$(fig single bgm)" "$(fig zloc bg)" "$(fig zloc bgm)"
row "observation start-up (wall)" "$(fig single ob)" "$(fig single obm)" "$(fig zloc ob)" "$(fig zloc obm)"
row "lokan initialization (cpu, own)" "$(fig single init)" "" "$(fig zloc init)" ""
row "loop over $npoints points (cpu)" "$(fig single loop)" "$(fig single rss)" "$(fig zloc loop)" "$(fig zloc rss)"
row "writing (wall)" "$(fig single wr)" "$(fig single wrm)" "$(fig zloc wr)" "$(fig zloc wrm)"
row "  of which flushing to disk (wall)" "$(fig single sync)" "" "$(fig zloc sync)" ""
row "read + start-up + writing / loop (cpu)" "$(fig single ratio)" "" "$(fig zloc ratio)" ""
row "lokan total (cpu, own)" "$(fig single cpu)" "" "$(fig zloc cpu)" ""
row "lokan total (wall, time -v)" "$(fig single wall)" "$(fig single rss)" "$(fig zloc wall)" "$(fig zloc rss)"
row "points per second (loop)" "$(fig single pps)" "" "$(fig zloc pps)" ""
row "sigbuild (wall)" "$(fig single sbw)" "$(fig single sbm)" "$(fig zloc sbw)" "$(fig zloc sbm)"
if [ -f strips/wall.times ]; then
  read -r sw sbw tw rss st sp <<< "$(strip_figs "$out")"
  if [ -n "$before" ]; then
    read -r bsw bsbw btw brss bst bsp <<< "$(strip_figs "$before")"
    sw="$bsw -> $sw"; sbw="$bsbw -> $sbw"; tw="$btw -> $tw"; rss="$brss -> $rss"; st="$bst -> $st"; sp="$bsp -> $sp"
  fi
  echo
  row "$strips strip runs in parallel" "wall s" "peak MB/run" "" ""
  row "lokan strips (wall)" "$sw" "$rss" "" ""
  row "sigbuild reassembling (wall)" "$sbw" "" "" ""
  row "strips + sigbuild (wall)" "$tw" "" "" ""
  row "single run + sigbuild (wall)" "$st" "" "" ""
  row "speed-up" "$sp" "" "" ""
fi
