#!/bin/bash
# check_baseline_code.sh <plug-in.so> <baseline objects and archives> -- <kernel objects>
# The plug-in is loaded, initialized and terminated on every processor, so
# everything but its kernels must be baseline x86-64 code (nothing beyond
# SSE2). Checked twice:
#  1. the baseline objects and archives themselves hold no wider instruction;
#  2. in the linked plug-in, every function that holds one is defined by a
#     kernel object and by no baseline object: the linker cannot have handed
#     a baseline caller a copy of an inline function built for AVX2.
# The kernel objects must hold AVX2 and FMA instructions, to show the check
# sees them.
set -eu
pattern='^(pmovzx|pmovsx|packusdw|pblend|blendp|blendvp|round[sp][sd]|pextr[dbq]|pinsr[dbq]|ptest|pmulld|insertps|extractps|dpp[sd]|pmin[us][dbw]|pmax[us][dbw]|pcmpeqq|pshufb|palignr|phadd|phsub|pabs|psign|v[a-z0-9]+)$'
library=$1
shift
baseline=() kernels=() side=baseline
for argument in "$@"; do  # CMake may hand a list as one ;-joined argument
  IFS=';' read -ra parts <<< "$argument"
  for part in "${parts[@]}"; do
    if [ "$part" = "--" ]; then side=kernels
    elif [ "$side" = baseline ]; then baseline+=("$part")
    else kernels+=("$part"); fi
  done
done
[ ${#baseline[@]} -gt 0 ] && [ ${#kernels[@]} -gt 0 ] || { echo "usage: $0 lib.so baseline... -- kernels..."; exit 2; }

# Functions with wide instructions: "name count" per function of a disassembly.
wide_functions() {
  objdump -d --no-show-raw-insn "$@" | awk -v pattern="$pattern" '
    /^[0-9a-f]+ <.*>:$/ { name = $2; sub(/^</, "", name); sub(/>:$/, "", name); next }
    NF >= 2 && name != "" { n = split($0, parts, "\t"); if (n >= 2) { split(parts[2], w, " "); if (w[1] ~ pattern) wide[name]++ } }
    END { for (f in wide) print f, wide[f] }'
}

bad=0
for object in "${baseline[@]}"; do
  found=$(wide_functions "$object")
  if [ -n "$found" ]; then
    echo "$object: functions with instructions beyond SSE2:"
    echo "$found" | head -20
    bad=1
  fi
done

kernel_wide=$(wide_functions "${kernels[@]}" | awk '{ s += $2 } END { print s + 0 }')
fused=$(objdump -d --no-show-raw-insn "${kernels[@]}" | grep -cE $'\tvfmadd' || true)
echo "kernel objects: $kernel_wide instructions beyond SSE2, $fused fused multiply-adds"
[ "$kernel_wide" -gt 0 ] && [ "$fused" -gt 0 ] || { echo "no AVX2/FMA instruction in the kernels: the check sees nothing"; exit 1; }

symbols() { nm --defined-only "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /[TtWw]/ { print $3 }'; }
report=$(awk '
  FILENAME == ARGV[1] { kernel[$1] = 1; next }
  FILENAME == ARGV[2] { base[$1] = 1; next }
  NF == 2 {
    checked++
    if (!($1 in kernel)) { print "'"$library"': " $1 " holds " $2 " wide instructions but is no kernel function"; bad = 1 }
    else if ($1 in base) { print "'"$library"': " $1 " holds " $2 " wide instructions and is also baseline code"; bad = 1 }
  }
  END { print "functions with wide instructions in the plug-in: " checked + 0 ", all kernel code: " (bad ? "no" : "yes"); exit bad }
' <(symbols "${kernels[@]}") <(symbols "${baseline[@]}") <(wide_functions "$library")) || bad=1
echo "$report"
exit $bad
