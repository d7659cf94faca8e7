#include "platform/accel/VImage.hpp"

#include "platform/coreml/Half.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::vimage {
namespace {

void floatsToHalvesScalar(const float* source, std::uint16_t* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = floatToHalfBits(source[i]);
}

void halvesToFloatsScalar(const std::uint16_t* source, float* destination, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) destination[i] = halfBitsToFloat(source[i]);
}

#if defined(__x86_64__)
// The processor's conversion rounds to nearest even, overflows to infinity and keeps NaN payloads
// as floatToHalfBits does; only eight values at a time, the rest by the scalar code.
bool hasF16C() {
    static const bool supported = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
    return supported;
}

__attribute__((target("avx,f16c"))) std::size_t floatsToHalvesF16C(const float* source, std::uint16_t* destination,
                                                                   std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), halves);
    }
    return i;
}

// The processor sets the quiet bit of a signalling NaN while widening, which halfBitsToFloat does
// not: blocks holding a NaN go through the scalar code.
__attribute__((target("avx,f16c"))) std::size_t halvesToFloatsF16C(const std::uint16_t* source, float* destination,
                                                                   std::size_t count) {
    const __m128i exponent = _mm_set1_epi16(0x7C00);
    const __m128i magnitude = _mm_set1_epi16(0x7FFF);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        // A NaN's magnitude is above that of infinity.
        const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(halves, magnitude), exponent);
        if (_mm_movemask_epi8(nan) != 0) {
            halvesToFloatsScalar(source + i, destination + i, 8);
            continue;
        }
        _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(halves));
    }
    return i;
}
#endif

}  // namespace

void convertPlanarFtoPlanar16F(const float* source, std::uint16_t* destination, std::size_t count) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (hasF16C()) done = floatsToHalvesF16C(source, destination, count);
#endif
    floatsToHalvesScalar(source + done, destination + done, count - done);
}

void convertPlanar16FtoPlanarF(const std::uint16_t* source, float* destination, std::size_t count) {
    std::size_t done = 0;
#if defined(__x86_64__)
    if (hasF16C()) done = halvesToFloatsF16C(source, destination, count);
#endif
    halvesToFloatsScalar(source + done, destination + done, count - done);
}

}  // namespace platform::vimage
