#pragma once
// Which of 64 values hold something, as one 64-bit mask, so that a loop over
// mostly empty spectra visits only the bins with counts.

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace Norwel::Imaging::Spectrum {

// Bit k set where the bits of values[k] are not all zero, for 64 values of
// 1, 2 or 4 bytes (no alignment needed).
template <class T>
std::uint64_t NonZeroMask64(const T* values) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const auto* p = reinterpret_cast<const __m128i*>(values);
    std::uint64_t zeros = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i bytes;
        if constexpr (sizeof(T) == 1) {
            bytes = _mm_cmpeq_epi8(_mm_loadu_si128(p + k), zero);
        } else if constexpr (sizeof(T) == 2) {
            bytes = _mm_packs_epi16(_mm_cmpeq_epi16(_mm_loadu_si128(p + 2 * k), zero),
                                    _mm_cmpeq_epi16(_mm_loadu_si128(p + 2 * k + 1), zero));
        } else {
            const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k), zero);
            const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k + 1), zero);
            const __m128i c = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k + 2), zero);
            const __m128i d = _mm_cmpeq_epi32(_mm_loadu_si128(p + 4 * k + 3), zero);
            bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        }
        zeros |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(bytes))) << (16 * k);
    }
    return ~zeros;
#else
    std::uint64_t mask = 0;
    for (int k = 0; k < 64; ++k) {
        std::uint64_t bits = 0;
        __builtin_memcpy(&bits, values + k, sizeof(T));
        mask |= std::uint64_t(bits != 0) << k;
    }
    return mask;
#endif
}

}  // namespace Norwel::Imaging::Spectrum
