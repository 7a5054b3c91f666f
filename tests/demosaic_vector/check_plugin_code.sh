#!/bin/bash
# check_plugin_code.sh <plug-in library> <sse|avx2> [<object of the plug-in>...]
# The plug-in's code as the processor sees it:
#  - the interior export executes a store fence (it orders the non-temporal
#    stores of the interleaved AVX2 output before the caller's next store);
#  - instructions beyond baseline x86-64 (VEX-encoded ones for AVX2, SSSE3
#    and SSE4.1 ones for SSE) occur only in the kernels: the format kernels
#    and the engine code they inline, which has internal linkage. Exports,
#    the logger holder and static initialization stay baseline, so loading
#    and initializing the plug-in works on every x86-64 processor;
#  - the kernel objects among the objects given define no weak symbol of
#    ours (the standard library's aside): an out-of-line copy of an inline
#    helper (unoptimized builds emit them) compiled for the kernel's
#    instruction set could be what the linker hands a baseline caller.
set -eu
lib=$1
isa=$2
shift 2
kernels=0
weak_bad=0
for argument in "$@"; do  # CMake may hand the object list as one ;-joined argument
  IFS=';' read -ra objects <<< "$argument"
  for object in "${objects[@]}"; do
    case "$object" in
      *demosaic_vector_kernel_*) ;;
      *) continue ;;
    esac
    kernels=$((kernels + 1))
    weak=$(nm --defined-only "$object" | awk '$2 == "W" || $2 == "V" { print $3 }' |
      grep -Ev '^_ZN?K?S[tabsiod]|^_ZN?K?9__gnu_cxx|^DW\.ref\.' || true)
    if [ -n "$weak" ]; then
      echo "$object: weak copies outside the kernel's own code:"
      echo "$weak" | c++filt | sed 's/^/  /'
      weak_bad=1
    fi
  done
done
if [ $# -gt 0 ] && [ "$kernels" = 0 ]; then
  echo "no kernel object among the objects given: the weak-symbol check sees nothing"
  exit 1
fi
if [ "$isa" = avx2 ]; then
  pattern='^v|%ymm'
else
  pattern='^(pblendw|pblendvb|blendp|blendvp|pshufb|palignr|pmovzx|pmovsx|ptest|pmulld|pminu[wd]|pmaxu[wd]|pmins[bd]|pmaxs[bd]|packusdw|pextr[bdq]|pinsr[bdq]|round[ps]|dpp|mpsadbw|phminposuw|pcmpeqq|movntdqa)'
fi
code_bad=0
objdump -d -C --no-show-raw-insn "$lib" | awk -v pattern="$pattern" -v isa="$isa" '
  /^[0-9a-f]+ <.*>:$/ {
    name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name); next
  }
  /^ +[0-9a-f]+:\t/ {
    split($0, parts, "\t"); insn = parts[2]; sub(/^ +/, "", insn)
    if (name ~ /^qv_demosaic_transform_interior_16_to_48_vector_/ && insn ~ /^sfence/) fenced = 1
    if (insn ~ pattern) {
      if (name ~ /demosaic_interior_vector_impl|\(anonymous namespace\)/) kernel_isa = 1
      else if (!(name in reported)) { reported[name] = 1; print "baseline code with " isa " instruction: " name ": " insn; bad = 1 }
    }
  }
  END {
    if (!fenced) { print "no store fence in the interior export"; bad = 1 }
    if (!kernel_isa) { print "no " isa " instruction in the kernels: the check sees nothing"; bad = 1 }
    exit bad
  }' || code_bad=1
[ "$weak_bad" = 0 ] && [ "$code_bad" = 0 ] || exit 1
echo "$lib: store fence in the interior export; $isa instructions only in the kernels; $kernels kernel objects without weak copies"
