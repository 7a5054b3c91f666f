// Records and constants shared by the polarization library, its kernels and
// its AVX2 plug-in: the polarizer pattern, the calibration matrices, the
// argument record of one transform and the kernels' buffer views.
//
// The library hands Polarization_computation_arguments and Calibration_matrices
// to the plug-in across a library boundary, so their layouts are part of the
// plug-in contract: change them only together with the plug-in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The helpers below are compiled into kernel files of several instruction
// sets; forced inline, none of them leaves an out-of-line copy that a
// baseline caller could be linked against.
#define QV_POLARIZATION_RECORDS_INLINE inline __attribute__((always_inline))

// The sensor repeats a 2x2 pattern of polarizers. The phase of an image is the
// angle over its first pixel: 0 = 0 deg, 1 = 45 deg, 2 = 90 deg, 3 = 135 deg.
//
//   phase | (0,0)  (0,1)  (1,0)  (1,1)
//     0   |   0    135     45     90
//     1   |  45     90      0    135
//     2   |  90     45    135      0
//     3   | 135      0     90     45

// 16 weights, row-major: row 0 weighs the quartet (pixel, right, below,
// diagonal) for S0 (the sum is then halved), row 1 for S1, row 2 for S2.
// Row 3 is stored and copied but never read by a kernel.
using Calibration_matrix = std::array<float, 16>;

// Default matrices, by the angle over the window's first pixel (0, 45, 90,
// 135 deg): S0 = half the sum, S1 = I(0) - I(90), S2 = I(45) - I(135).
inline constexpr Calibration_matrix default_calibration_matrices[4] = {
    {1, 1, 1, 1, 1, 0, 0, -1, 0, -1, 1, 0, 0, 0, 0, 0},
    {1, 1, 1, 1, 0, -1, 1, 0, 1, 0, 0, -1, 0, 0, 0, 0},
    {1, 1, 1, 1, -1, 0, 0, 1, 0, 1, -1, 0, 0, 0, 0, 0},
    {1, 1, 1, 1, 0, 1, -1, 0, -1, 0, 0, 1, 0, 0, 0, 0},
};

// The four matrices that serve one phase, indexed by the parity class of the
// window's first pixel (r, c): 2 * (r % 2) + (c % 2).
struct Calibration_matrices {
    const Calibration_matrix* matrix[4];
    QV_POLARIZATION_RECORDS_INLINE const Calibration_matrix& operator[](size_t k) const { return *matrix[k]; }
};

// matrix_of_parity_class[phase][k]: which of the four angle matrices the
// pattern puts at parity class k for that phase.
inline constexpr int matrix_of_parity_class[4][4] = {
    {0, 3, 1, 2},
    {1, 2, 0, 3},
    {2, 1, 3, 0},
    {3, 0, 2, 1},
};

// The argument record of one transform; lives on the caller's stack for the
// call only. cols is also the row stride of the input and of every output.
struct Polarization_computation_arguments {
    size_t rows;               // at least 2
    size_t cols;               // at least 2
    int phase;                 // after the origin remap; not 1, 2 or 3 means 0
    const uint16_t* input;     // rows x cols samples
    int bit_depth;             // 0 to 16
    float max_in;              // 2^bit_depth - 1
    float max_out;             // maximum output value
    int max_out_int;           // the same, 1 to 65535
    float* out0;               // (S1/S0, S2/S0) pairs, or null
    uint16_t* out1;            // total intensity S0, or null
    uint16_t* out2;            // S1, or null
    uint16_t* out3;            // S2, or null
    uint16_t* out4;            // azimuth, or null
    uint16_t* out5;            // degree of linear polarization, or null
};

// One view of a frame buffer; element (r, c) is at r * cols + c.
template <class T>
struct Image_buffer_overlay {
    T* data;
    size_t rows;
    size_t cols;
    QV_POLARIZATION_RECORDS_INLINE T& operator()(size_t r, size_t c) const { return data[r * cols + c]; }
};

// The kernels' views of the 16-bit buffers; a view of an output that is not
// requested holds a null address and is never used. Output 0 has no view.
struct Image_buffer_overlays {
    Image_buffer_overlay<const uint16_t> input;
    Image_buffer_overlay<uint16_t> out1;
    Image_buffer_overlay<uint16_t> out2;
    Image_buffer_overlay<uint16_t> out3;
    Image_buffer_overlay<uint16_t> out4;
    Image_buffer_overlay<uint16_t> out5;

    QV_POLARIZATION_RECORDS_INLINE explicit Image_buffer_overlays(const Polarization_computation_arguments& a)
        : input{a.input, a.rows, a.cols},
          out1{a.out1, a.rows, a.cols},
          out2{a.out2, a.rows, a.cols},
          out3{a.out3, a.rows, a.cols},
          out4{a.out4, a.rows, a.cols},
          out5{a.out5, a.rows, a.cols} {}
};

// Index lists of the library's interior kernel, one per phase: which of the
// six 4-lane sample vectors of a block (rows r, r+1, r+2; even-column and
// odd-column patterns) hold which polarizer angle. Slots 0-3 and 4-7 are the
// S0 terms of rows r and r+1, slots 8/9 and 10/11 the S1 differences (0 deg
// minus 90 deg), slots 12/13 and 14/15 the S2 differences (45 minus 135 deg).
template <int... I>
struct Vector_data_indices {
    static constexpr int size = sizeof...(I);
    static constexpr int values[sizeof...(I)] = {I...};
};

using Vector_data_indices_phase_0 = Vector_data_indices<2, 1, 3, 0, 2, 5, 3, 4, 0, 3, 4, 3, 2, 1, 2, 5>;
using Vector_data_indices_phase_1 = Vector_data_indices<0, 3, 1, 2, 4, 3, 5, 2, 2, 1, 2, 5, 0, 3, 4, 3>;
using Vector_data_indices_phase_2 = Vector_data_indices<1, 2, 0, 3, 5, 2, 3, 4, 3, 0, 3, 4, 1, 2, 5, 2>;
using Vector_data_indices_phase_3 = Vector_data_indices<3, 0, 2, 1, 3, 4, 2, 5, 1, 2, 5, 2, 3, 0, 3, 4>;

// Phase values other than 1, 2 and 3 count as phase 0 everywhere.
QV_POLARIZATION_RECORDS_INLINE int normalized_polarization_phase(int phase) {
    return (phase == 1 || phase == 2 || phase == 3) ? phase : 0;
}
