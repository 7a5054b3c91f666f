// A sample of scalar kernel instances compiled into this test, so that the
// sanitizer build checks every memory access they make: exact-size buffers
// and tables, samples up to 65535, clamp bounds at the output table's end.
#include "color_reference.h"

#include <scalar_color_kernel.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <memory>
#include <random>

namespace {

// Runs one kernel instance on pixels start to n - 1 and compares the whole output with the
// reference model, the values outside that range included. With start == n the range is empty and
// both buffers must still hold their fill value.
template <class T, bool FOURTH, QV_COLOR_FORMAT IN, QV_COLOR_FORMAT OUT, SINGLE_CHANNEL_SHIFTER_STATE SHIFT>
void check_instance(int n, int start) {
    // The seed depends on both arguments, so each pair gets its own data and a failure can be
    // repeated: n = 17, start = 1 gives 528.
    std::mt19937 rng(n * 31 + start);
    // Exact sizes on the heap: any access past them is reported by the sanitizer.
    auto input = std::make_unique<uint16_t[]>(3 * n);
    // Every fifth sample is 65535, the largest index a 16-bit sample can form, so even n = 1 reads
    // the far end of an input table.
    for (int i = 0; i < 3 * n; ++i) input[i] = i % 5 == 0 ? 65535 : static_cast<uint16_t>(rng());
    auto in_table = std::make_unique<int32_t[]>(COLOR_INPUT_LUT_ENTRIES);
    // The output table has just 256 entries, so the clamp maxima passed below may not exceed 255.
    // A larger bound would let the kernel index past the table.
    auto out_table = std::make_unique<int32_t[]>(256);
    for (unsigned i = 0; i < COLOR_INPUT_LUT_ENTRIES; ++i) in_table[i] = static_cast<int32_t>(rng());
    for (int i = 0; i < 256; ++i) out_table[i] = static_cast<int32_t>(rng());
    // The fourth channel adds n values: n = 17 gives 68 values with it and 51 without.
    const int values = (FOURTH ? 4 : 3) * n;
    auto output = std::make_unique<T[]>(values);
    auto expected = std::make_unique<T[]>(values);
    // Both buffers start from the same fill, so a value that the kernel should have left alone but
    // wrote shows up as a difference.
    for (int i = 0; i < values; ++i) output[i] = expected[i] = static_cast<T>(0x77);
    const float matrix[9] = {1.5f, -0.25f, 0.1f, 0.2f, 0.9f, 0.3f, -0.4f, 0.6f, 2.0f};
    // The sign of the distance carries the direction, positive for left and negative for right. It
    // must agree with SHIFT, because the instance is called directly and no dispatch derives one
    // from the other.
    const int distance = SHIFT == LEFT_SHIFT ? 3 : SHIFT == RIGHT_SHIFT ? -3 : 0;

    const Transform_arguments<T> a{input.get(), IN, in_table.get(), true, in_table.get(), true, in_table.get(), true,
                                   matrix, 0, 255, 10, 200, 0, 255, out_table.get(), true, out_table.get(), true,
                                   out_table.get(), true, distance, distance, distance, output.get(), OUT, FOURTH, n};
    // The template arguments repeat what the record says: six enabled tables, the shift state, the
    // fourth channel and both formats. Change them together.
    scalar_process_impl<IN, true, true, true, true, true, true, SHIFT, SHIFT, SHIFT, FOURTH, OUT, T>(a, start);

    Reference_options o;
    o.input_format = IN, o.output_format = OUT, o.fourth_channel = FOURTH;
    for (int c = 0; c < 3; ++c) {
        o.input_LUT[c] = o.output_LUT[c] = true;
        o.shift[c] = distance;
    }
    // The model needs the same clamp windows as the record above, in the order blue, green, red;
    // only green has the narrower 10 to 200.
    o.min[0] = 0, o.max[0] = 255, o.min[1] = 10, o.max[1] = 200, o.min[2] = 0, o.max[2] = 255;
    Reference_tables t;
    for (int c = 0; c < 3; ++c) t.input[c] = in_table.get(), t.output[c] = out_table.get();
    reference_transform<T>(o, t, matrix, input.get(), n, expected.get(), start);
    // A failed assertion leaves this helper only, so the calling test goes on with its next
    // instance.
    for (int i = 0; i < values; ++i) {
        ASSERT_EQ(output[i], expected[i]) << "value " << i << " of " << values << ", start " << start;
    }
}

TEST(ColorKernelInstrumentedTest, SampleInstancesStayInsideTheirBuffers) {
    std::printf("path: scalar kernel instances compiled into this test\n");
    // The starts cover a full run, a run that skips the first pixel and an empty one. For n = 1
    // the last two are the same.
    for (int n : {1, 2, 17}) {
        for (int start : {0, 1, n}) {
            // Five instances together cover both output widths, the three shift states, the fourth
            // channel on and off, and each format as input and as output.
            check_instance<uint8_t, true, QV_COLOR_FORMAT(0), QV_COLOR_FORMAT(0), LEFT_SHIFT>(n, start);
            check_instance<uint8_t, false, QV_COLOR_FORMAT(1), QV_COLOR_FORMAT(2), RIGHT_SHIFT>(n, start);
            check_instance<uint16_t, true, QV_COLOR_FORMAT(2), QV_COLOR_FORMAT(1), NO_SHIFT>(n, start);
            check_instance<uint16_t, false, QV_COLOR_FORMAT(0), QV_COLOR_FORMAT(1), RIGHT_SHIFT>(n, start);
            check_instance<uint16_t, true, QV_COLOR_FORMAT(1), QV_COLOR_FORMAT(0), LEFT_SHIFT>(n, start);
        }
    }
}

// A frame of 800 million pixels: the fourth plane starts at 3n = 2.4e9,
// beyond int. Only the last pixels are computed (start = n - 4); the
// buffers are reserved address space, touched only where those pixels live.
// With int offsets the sanitizer build reports a signed overflow here.
TEST(ColorKernelInstrumentedTest, OffsetsOfLargeFramesDoNotOverflow) {
    std::printf("path: scalar kernel instance compiled into this test\n");
    const int n = 800000000;
    // The ull suffix makes the product 64 bits wide: 3 x 800000000 x 2 = 4.8e9 bytes, which 32-bit
    // arithmetic could not hold.
    const size_t input_bytes = 3ull * n * sizeof(uint16_t);
    const size_t output_bytes = 4ull * n;
    void* in = mmap(nullptr, input_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* out = mmap(nullptr, output_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // One mapping may have succeeded while the other failed, so the good one is released before
    // the test is skipped.
    if (in == MAP_FAILED || out == MAP_FAILED) {
        if (in != MAP_FAILED) munmap(in, input_bytes);
        if (out != MAP_FAILED) munmap(out, output_bytes);
        GTEST_SKIP() << "cannot reserve " << (input_bytes + output_bytes) / (1 << 20) << " MiB of address space";
    }
    auto* input = static_cast<uint16_t*>(in);
    auto* output = static_cast<uint8_t*>(out);
    const int start = n - 4;
    for (int i = start; i < n; ++i) {
        input[i] = static_cast<uint16_t>(10 + i - start);                       // blue
        input[static_cast<size_t>(n) + i] = static_cast<uint16_t>(20 + i - start);  // green
        input[2 * static_cast<size_t>(n) + i] = static_cast<uint16_t>(30 + i - start);
        // Fresh anonymous pages read as zero. Without this fill, the check for a zero fourth plane
        // would pass even if the kernel wrote nothing there.
        output[3 * static_cast<size_t>(n) + i] = 0x55;
    }
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The table pointers may be null because the six enable flags are false, here and in the
    // instance called below.
    const Transform_arguments<uint8_t> a{input, QV_COLOR_FORMAT(0), nullptr, false, nullptr, false, nullptr, false,
                                         identity, 0, 255, 0, 255, 0, 255, nullptr, false, nullptr, false, nullptr,
                                         false, 0, 0, 0, output, QV_COLOR_FORMAT(0), true, n};
    scalar_process_impl<QV_COLOR_FORMAT(0), false, false, false, false, false, false, NO_SHIFT, NO_SHIFT, NO_SHIFT,
                        true, QV_COLOR_FORMAT(0), uint8_t>(a, start);
    for (int i = start; i < n; ++i) {
        EXPECT_EQ(output[i], 10 + i - start);
        EXPECT_EQ(output[static_cast<size_t>(n) + i], 20 + i - start);
        EXPECT_EQ(output[2 * static_cast<size_t>(n) + i], 30 + i - start);
        EXPECT_EQ(output[3 * static_cast<size_t>(n) + i], 0) << "fourth plane";
    }
    munmap(in, input_bytes);
    munmap(out, output_bytes);
}

}  // namespace
