// The 12-bit unpack kernels: the plain loop against the pixel formulas, and
// every vector kernel bit-identical to the plain loop for every group count
// and alignment, reading and writing exactly the bytes it is given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "unpack_12_bit.h"

namespace {

// The pixel formulas in bytes: b0 b1 b2 give b0 + 256 (b1 & 15) and
// (b1 >> 4) + 16 b2.
std::vector<uint16_t> byte_model(const std::vector<unsigned char>& in, size_t groups) {
    std::vector<uint16_t> out;
    for (size_t i = 0; i < groups * 6; i += 3) {
        out.push_back(static_cast<uint16_t>(in[i] + 256 * (in[i + 1] & 0x0F)));
        out.push_back(static_cast<uint16_t>((in[i + 1] >> 4) + 16 * in[i + 2]));
    }
    return out;
}

std::vector<unsigned char> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) {
        b = static_cast<unsigned char>(rng());
    }
    return v;
}

TEST(Unpack12Bit, GroupFormulaOnKnownWords) {
    struct Case {
        uint16_t a, b, c;
        uint16_t p[4];
    };
    const Case cases[] = {
        {0x0000, 0x0000, 0x0000, {0x000, 0x000, 0x000, 0x000}},
        {0xFFFF, 0xFFFF, 0xFFFF, {0xFFF, 0xFFF, 0xFFF, 0xFFF}},
        {0x4321, 0x8765, 0xCBA9, {0x321, 0x654, 0x987, 0xCBA}},
        {0xF000, 0x0000, 0x0000, {0x000, 0x00F, 0x000, 0x000}},
        {0x0000, 0x00FF, 0x0000, {0x000, 0xFF0, 0x000, 0x000}},
        {0x0000, 0xFF00, 0x000F, {0x000, 0x000, 0xFFF, 0x000}},
        {0x0000, 0x0000, 0xFFF0, {0x000, 0x000, 0x000, 0xFFF}},
    };
    for (const Case& c : cases) {
        unsigned short out[6] = {0xDEAD, 0, 0, 0, 0, 0xBEEF};
        unpack_12_bit_data(out, 1, c.a, c.b, c.c);
        EXPECT_EQ(out[0], 0xDEAD);
        EXPECT_EQ(out[5], 0xBEEF);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[1 + i], c.p[i]) << std::hex << c.a << " " << c.b << " " << c.c << " pixel " << i;
        }
    }
}

TEST(Unpack12Bit, ScalarMatchesByteFormula) {
    const auto in = random_bytes(6 * 1000, 7);
    std::vector<uint16_t> out(4 * 1000);
    unpack_12_bit_scalar(in.data(), 1000, reinterpret_cast<unsigned char*>(out.data()));
    EXPECT_EQ(out, byte_model(in, 1000));
}

TEST(Unpack12Bit, SelectedPathIsTheBestSupported) {
    size_t count = 0;
    const Unpack_12_bit_path* paths = unpack_12_bit_paths(&count);
    ASSERT_GE(count, 1u);
    EXPECT_STREQ(paths[count - 1].name, "scalar");
    EXPECT_TRUE(unpack_12_bit_path_supported(paths[count - 1]));
    const Unpack_12_bit_path* best = nullptr;
    for (size_t i = 0; i < count && !best; ++i) {
        if (unpack_12_bit_path_supported(paths[i])) {
            best = &paths[i];
        }
    }
    EXPECT_EQ(&unpack_12_bit_selected_path(), best);
    std::printf("selected unpack path: %s\n", unpack_12_bit_selected_path().name);
}

class Unpack12BitPath : public ::testing::TestWithParam<size_t> {
protected:
    const Unpack_12_bit_path& path() {
        size_t count = 0;
        return unpack_12_bit_paths(&count)[GetParam()];
    }
    void SetUp() override {
        if (!unpack_12_bit_path_supported(path())) {
            GTEST_SKIP() << "this processor lacks the instructions of the " << path().name << " kernel";
        }
        std::printf("unpack path: %s\n", path().name);
    }
};

// Every group count from 0 to 200 (all vector steps and tails), at every
// input and output misalignment; the input ends exactly at the last group and
// the output is bordered by guard bytes.
TEST_P(Unpack12BitPath, BitIdenticalToScalarForEveryLengthAndAlignment) {
    const auto source = random_bytes(6 * 200 + 64, 11 + static_cast<uint32_t>(GetParam()));
    for (size_t groups = 0; groups <= 200; ++groups) {
        for (size_t in_off = 0; in_off < 4; ++in_off) {
            for (size_t out_off = 0; out_off < 3; ++out_off) {
                // A heap block of exactly the input: the sanitizer sees any over-read.
                std::vector<unsigned char> in(source.begin() + static_cast<long>(in_off),
                                              source.begin() + static_cast<long>(in_off + 6 * groups));
                std::vector<unsigned char> expected(8 * groups + 64, 0x5A), got(8 * groups + 64, 0x5A);
                unpack_12_bit_scalar(in.data(), groups, expected.data() + 32);
                path().kernel(in.data(), groups, got.data() + 32 + out_off);
                ASSERT_EQ(std::memcmp(got.data() + 32 + out_off, expected.data() + 32, 8 * groups), 0)
                    << path().name << " groups " << groups << " in_off " << in_off << " out_off " << out_off;
                for (size_t i = 0; i < 32 + out_off; ++i) {
                    ASSERT_EQ(got[i], 0x5A) << "wrote before the output";
                }
                for (size_t i = 32 + out_off + 8 * groups; i < got.size(); ++i) {
                    ASSERT_EQ(got[i], 0x5A) << "wrote past the output";
                }
            }
        }
    }
}

TEST_P(Unpack12BitPath, EveryWordPatternOfOneGroupAtEachLane) {
    // Each of the 16 groups of a 96-byte block gets, in turn, every value of
    // one byte position while the others are random: every shuffle lane and
    // bit of the kernel is exercised against the byte formula.
    auto in = random_bytes(96, 3);
    std::vector<uint16_t> out(64);
    for (size_t pos = 0; pos < 96; ++pos) {
        for (int v = 0; v < 256; ++v) {
            in[pos] = static_cast<unsigned char>(v);
            path().kernel(in.data(), 16, reinterpret_cast<unsigned char*>(out.data()));
            ASSERT_EQ(out, byte_model(in, 16)) << path().name << " byte " << pos << " value " << v;
        }
    }
}

size_t path_count() {
    size_t count = 0;
    unpack_12_bit_paths(&count);
    return count;
}

INSTANTIATE_TEST_SUITE_P(Paths, Unpack12BitPath, ::testing::Range<size_t>(0, path_count()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             size_t count = 0;
                             std::string name = unpack_12_bit_paths(&count)[info.param].name;
                             for (char& ch : name) {
                                 if (ch == '.') {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
