#!/bin/bash
# check_baseline_objects.sh <object>...
# The objects given must hold no instruction beyond SSE2: they run on
# processors without SSE4.1 (the library's exported functions, its dispatch,
# and the kernel instances built for such processors). Objects whose names
# end in _sse41.cpp.o are the SSE4.1 instances and are only counted, to show
# the check can see such instructions; they must define no weak symbol of
# ours but their kernel instances (the standard library's aside): an
# out-of-line copy of a shared inline helper (unoptimized builds emit them)
# compiled with SSE4.1 could be what the linker hands the baseline code.
set -eu
pattern='^(pmovzx|pmovsx|packusdw|pblend|blendp|blendvp|round[sp][sd]|pextr[dbq]|pinsr[dbq]|ptest|pmulld|insertps|extractps|dpp[sd]|pmin[us][dbw]|pmax[us][dbw]|pcmpeqq|pshufb|palignr|phadd|phsub|pabs|psign|v[a-z0-9]+)$'
bad=0 wide=0 checked=0
objects=()
for argument in "$@"; do  # CMake may hand the object list as one ;-joined argument
  IFS=';' read -ra parts <<< "$argument"
  objects+=("${parts[@]}")
done
for object in "${objects[@]}"; do
  count=$(objdump -d --no-show-raw-insn "$object" | awk -F'\t' 'NF >= 2 {split($2, w, " "); print w[1]}' | grep -cE "$pattern" || true)
  case "$object" in
    *_sse41.cpp.o)
      wide=$((wide + count))
      weak=$(nm --defined-only "$object" | awk '$2 == "W" || $2 == "V" { print $3 }' |
        grep -Ev '^_ZN?K?S[tabsiod]|^_ZN?K?9__gnu_cxx|^DW\.ref\.|generate_polarization_output_data_impl' || true)
      if [ -n "$weak" ]; then
        echo "$object: weak copies outside its kernel instances:"
        echo "$weak" | c++filt | sed 's/^/  /'
        bad=1
      fi ;;
    *)
      checked=$((checked + 1))
      if [ "$count" != 0 ]; then
        echo "$object: $count instructions beyond SSE2"
        bad=1
      fi ;;
  esac
done
echo "baseline objects checked: $checked; SSE4.1 instructions in the SSE4.1 instances: $wide"
[ "$wide" -gt 0 ] || { echo "no SSE4.1 instruction found in the SSE4.1 instances: the check sees nothing"; exit 1; }
exit $bad
