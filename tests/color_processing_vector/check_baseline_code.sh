#!/bin/bash
# check_baseline_code.sh <library> <kernel-name>
# Every function of the library whose name does not contain <kernel-name>
# (the kernel stages and instances) must use baseline x86-64 instructions
# only: the plug-in is loaded, initialized and terminated on any processor.
# The kernel functions must use the vector instructions (else the check
# proves nothing).
set -eu
lib=$1 kernel=$2
# SSE3 and later: SSSE3, SSE4.1/4.2 and every VEX-encoded (AVX, AVX2, FMA) form.
beyond='^(v[a-z0-9]+|pshufb|palignr|phadd[a-z]*|phsub[a-z]*|pabs[bwd]|psign[bwd]|pmaddubsw|pmulhrsw|pblend[a-z]*|blendv?p[sd]|pmin[su][bdw]|pmax[su][bdw]|packusdw|pinsr[bdq]|pextr[bdq]|extractps|insertps|pmov[sz]x[a-z]*|ptest|round[ps][sd]|dpp[sd]|pmulld|pmuldq|pcmpeqq|pcmpgtq|movntdqa|mpsadbw|phminposuw|haddp[sd]|hsubp[sd]|addsubp[sd]|movs[lh]dup|movddup|lddqu)$'
objdump -d --no-show-raw-insn -C "$lib" | awk -v kernel="$kernel" -v beyond="$beyond" '
  /^[0-9a-f]+ <.*>:$/ { name = $0; sub(/^[0-9a-f]+ </, "", name); sub(/>:$/, "", name); in_kernel = index(name, kernel) > 0; next }
  /^ +[0-9a-f]+:\t/ {
    split($0, parts, "\t"); insn = parts[2]; split(insn, words, " "); m = words[1]
    if (m ~ beyond) {
      if (in_kernel) { kernel_vector++ } else if (!(name in bad)) { bad[name] = m; nbad++ }
    }
  }
  END {
    for (n in bad) print "baseline function uses " bad[n] ": " n
    printf "kernel instructions beyond baseline: %d; other functions beyond baseline: %d\n", kernel_vector, nbad
    exit (nbad > 0 || kernel_vector == 0) ? 1 : 0
  }'
