// Kernel file of the test: the plug-in build's vector stores behind a plain
// function (see vector_store_probe.h).
#include "vector_store_probe.h"

#include "demosaic_vector_stores.h"

namespace {

// Loads one vector from each colour array and hands the three to the store. The arrays must hold
// at least Vector_isa::lanes values each; the unit of index depends on the store, so the caller
// converts it.
template <typename Store>
void store_block(const Store& store, std::size_t index, const uint16_t* blue, const uint16_t* green,
                 const uint16_t* red) {
    store.store_vector_data(index, Vector_isa::load(blue), Vector_isa::load(green), Vector_isa::load(red));
}

void probe(int format, const uint16_t* blue, const uint16_t* green, const uint16_t* red, uint16_t* output,
           std::size_t pixel_count, std::size_t pixel) {
    switch (format) {
        case 0:
            store_block(Store_bgr_16_separate_vector_demosaic_data(output, pixel_count), pixel, blue, green, red);
            break;
        case 1:
            // An interleaved index counts values, not pixels, so it is three times the pixel:
            // pixel 16 starts at value 48. The planar store above takes the pixel itself.
            store_block(Interleaved_vector<true>(output), 3 * pixel, blue, green, red);
            break;
        case 2:
            store_block(Interleaved_vector<false>(output), 3 * pixel, blue, green, red);
            break;
        default:
            break;
    }
    // Placed after the switch so that streaming stores of any format are ordered before whatever
    // the test does next.
    _mm_sfence();
}

}  // namespace

#if defined(__AVX2__)
void probe_store_block_avx2(int format, const uint16_t* blue, const uint16_t* green, const uint16_t* red,
                            uint16_t* output, std::size_t pixel_count, std::size_t pixel) {
    // Stops the build if the compiler flags gave Vector_isa another width than the tests assume.
    static_assert(Vector_isa::lanes == PROBE_AVX2_LANES, "AVX2 build");
    probe(format, blue, green, red, output, pixel_count, pixel);
}
#else
void probe_store_block_sse(int format, const uint16_t* blue, const uint16_t* green, const uint16_t* red,
                           uint16_t* output, std::size_t pixel_count, std::size_t pixel) {
    static_assert(Vector_isa::lanes == PROBE_SSE_LANES, "SSE build");
    probe(format, blue, green, red, output, pixel_count, pixel);
}
#endif
