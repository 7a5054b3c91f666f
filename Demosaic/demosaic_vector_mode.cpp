/*
 * Tests the AVX2 path first, so when both paths qualify the result is 2.
 */
#include "demosaic_vector_mode.h"

int choose_demosaic_vector_mode(const Cpu_features& features, bool avx2_plugin_usable, bool sse_plugin_usable) {
    if (features.avx2_group() && avx2_plugin_usable) {
        return 2;
    }
    if (features.sse_group() && sse_plugin_usable) {
        return 1;
    }
    return 0;
}
