#!/bin/sh
# check_plugin_code.sh <plug-in library> <sse|avx2>
# The plug-in's code as the processor sees it:
#  - the interior export executes a store fence (it orders the non-temporal
#    stores of the interleaved AVX2 output before the caller's next store);
#  - instructions beyond baseline x86-64 (VEX-encoded ones for AVX2, SSSE3
#    and SSE4.1 ones for SSE) occur only in the kernels: the format kernels
#    and the engine code they inline, which has internal linkage. Exports,
#    the logger holder and static initialization stay baseline, so loading
#    and initializing the plug-in works on every x86-64 processor.
set -eu
lib=$1
isa=$2
if [ "$isa" = avx2 ]; then
  pattern='^v|%ymm'
else
  pattern='^(pblendw|pblendvb|blendp|blendvp|pshufb|palignr|pmovzx|pmovsx|ptest|pmulld|pminu[wd]|pmaxu[wd]|pmins[bd]|pmaxs[bd]|packusdw|pextr[bdq]|pinsr[bdq]|round[ps]|dpp|mpsadbw|phminposuw|pcmpeqq|movntdqa)'
fi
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
  }'
echo "$lib: store fence in the interior export; $isa instructions only in the kernels"
