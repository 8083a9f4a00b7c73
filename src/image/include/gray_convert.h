// Conversion of stored 24-bit BMP pixels to the oriented 8-bit gray picture the
// panel takes. Every kernel gives, for every colour, the byte of the
// double-precision formula (0.3 r + 0.587 g) + 0.114 b with each operation
// rounded on its own, truncated toward zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx3260::image {

// Conversion kernels. All give the same bytes; which ones run depends on the
// CPU and on the architecture the program was built for.
enum class GrayKernel { Scalar, Avx2, Avx512, Neon };

// True when `k` is built in and the CPU can run it.
bool gray_kernel_available(GrayKernel k);
// The fastest available kernel, chosen once at run time.
GrayKernel gray_kernel_best();
// Short lower-case name of the kernel, for benchmarks and test names.
const char* gray_kernel_name(GrayKernel k);

// Gray value of one colour by the double-precision formula, one operation at a
// time, whatever the compiler's contraction setting.
std::uint8_t gray_of(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Converts `bgr`, h stored rows of w pixels (blue, green, red; rows of exactly
// 3 w bytes, bottom row of the picture first), into `gray`, w x h bytes, top
// row first, stride w:
//   flip 0, mirror 0: upright, low four bits cleared (gray & 0xF0);
//   flip 0, mirror 1: upright, mirrored left to right;
//   flip 1, mirror 0: upside down (stored row order kept);
//   flip 1, mirror 1: turned by 180 degrees.
// The two buffers must not overlap.
void bgr_to_gray(const std::uint8_t* bgr, std::uint8_t* gray, std::size_t w, std::size_t h,
                 bool mirror, bool flip);
// The same with a chosen kernel; `k` must be available.
void bgr_to_gray(GrayKernel k, const std::uint8_t* bgr, std::uint8_t* gray, std::size_t w,
                 std::size_t h, bool mirror, bool flip);

} // namespace vx3260::image
