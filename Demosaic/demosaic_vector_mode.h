// Choice of the demosaic interior path from the processor and the plug-ins.
#pragma once

#include "cpu_features.h"

// 2 when the processor runs AVX2 and FMA (with the OS saving their register
// state) and the AVX2 plug-in is usable; else 1 when it runs SSE, SSE2 and
// SSE4.1 and the SSE plug-in is usable; else 0, the scalar interior.
int choose_demosaic_vector_mode(const Cpu_features& features, bool avx2_plugin_usable, bool sse_plugin_usable);
