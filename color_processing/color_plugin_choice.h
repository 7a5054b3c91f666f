// Which plug-in a color processor runs, from its vector mode, what this
// processor can execute and which plug-ins are usable.
#pragma once

#include <cpu_features.h>

// 2 (AVX2 plug-in) when the mode is 2, the processor runs the AVX2 group
// (AVX2 and FMA, with the OS saving their register state) and that plug-in
// is usable; else 1 (SSE plug-in) when the mode is 1 or more, the processor
// runs SSE, SSE2 and SSE4.1 and that plug-in is usable; else 0, scalar code
// only. A forced mode therefore falls back exactly as the automatic one does
// and never reaches instructions the processor lacks.
inline int choose_color_plugin(int mode, const Cpu_features& features, bool avx2_usable, bool sse_usable) {
    if (mode == 2 && features.avx2_group() && avx2_usable) {
        return 2;
    }
    if (mode >= 1 && features.sse_group() && sse_usable) {
        return 1;
    }
    return 0;
}
