#include "imaging/spectrum/zero_run.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Norwel::Imaging::Spectrum {

namespace {

// Bits that make a value non-zero, for an 8-byte word of values: all of them
// for integers, all but the sign bits for floating values (-0.0 is zero).
template <typename T>
constexpr std::uint64_t NonZeroMask() {
    if constexpr (std::is_same_v<T, float>)
        return 0x7FFFFFFF7FFFFFFFull;
    else if constexpr (std::is_same_v<T, double>)
        return 0x7FFFFFFFFFFFFFFFull;
    else
        return ~std::uint64_t(0);
}

// Number of zeros at p[0], p[stride], ..., at most limit.
template <typename T>
inline std::size_t ZeroRunLength(const T* p, std::size_t stride, std::size_t limit) {
    std::size_t n = 0;
    if (stride == 1) {
        constexpr std::size_t per_word = 8 / sizeof(T);
        while (n + per_word <= limit) {
            std::uint64_t word;
            std::memcpy(&word, p + n, 8);
            if (word & NonZeroMask<T>()) break;
            n += per_word;
        }
        while (n < limit && p[n] == T(0)) ++n;
        return n;
    }
    while (n < limit && p[n * stride] == T(0)) ++n;
    return n;
}

}  // namespace

template <typename T>
std::size_t ZreCompress(const T* source, std::size_t stride, std::size_t count,
                        unsigned char* output) {
    unsigned char* out = output;
    std::size_t i = 0;
    while (i < count) {
        const T v = source[i * stride];
        std::memcpy(out, &v, sizeof(T));
        out += sizeof(T);
        ++i;
        if (v == T(0)) {
            const std::size_t left = count - i;
            const std::size_t n =
                ZeroRunLength(source + i * stride, stride, left < 255 ? left : 255);
            *out++ = static_cast<unsigned char>(n);
            i += n;
        }
    }
    return std::size_t(out - output);
}

namespace {

// A run of zeros as ZreCompress writes it: a zero and a count of up to 255
// further zeros, as often as the run needs.
template <typename T>
unsigned char* PutZeroRun(unsigned char* out, std::size_t zeros) {
    while (zeros > 0) {
        std::memset(out, 0, sizeof(T));
        out += sizeof(T);
        const std::size_t more = zeros - 1 < 255 ? zeros - 1 : 255;
        *out++ = static_cast<unsigned char>(more);
        zeros -= 1 + more;
    }
    return out;
}

}  // namespace

template <typename T>
std::size_t ZreCompressSparse(const std::uint32_t* positions, const T* values, std::size_t n,
                              std::size_t count, unsigned char* output) {
    static_assert(std::is_integral_v<T>, "a floating -0.0 is a zero with bits of its own");
    unsigned char* out = output;
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out = PutZeroRun<T>(out, positions[i] - next);
        std::memcpy(out, values + i, sizeof(T));
        out += sizeof(T);
        next = std::size_t(positions[i]) + 1;
    }
    return std::size_t(PutZeroRun<T>(out, count - next) - output);
}

template <typename T>
void ZreDecompress(const unsigned char* source, T* destination, std::size_t count,
                   std::size_t length) {
    if (count == 0) return;
    // Runs are left as they are: every value not written below reads +0.
    std::memset(static_cast<void*>(destination), 0, count * sizeof(T));
    if (source == nullptr) return;
    const unsigned char* s = source;
    const unsigned char* const end = source + length;
    std::size_t i = 0;
    // While a whole zero symbol fits, the byte after a value can be read
    // without looking at the value first: no branch on the data.
    while (i < count && std::size_t(end - s) > sizeof(T)) {
        T v;
        std::memcpy(&v, s, sizeof(T));
        const bool zero = v == T(0);
        const std::size_t n = s[sizeof(T)];
        destination[i] = v;
        i += zero ? 1 + n : 1;
        s += sizeof(T) + (zero ? 1 : 0);
    }
    // The last value of the stream, when it is not a zero (a zero would need
    // its count byte).
    if (i < count && std::size_t(end - s) == sizeof(T)) {
        T v;
        std::memcpy(&v, s, sizeof(T));
        if (v != T(0)) destination[i++] = v;
    }
    if (i != count)
        throw std::runtime_error("ZreDecompress(): decompressed " + std::to_string(i) +
                                 " instead of " + std::to_string(count) + " symbols\n");
}

#define NORWEL_ZRE_INSTANCE(T)                                                                     \
    template std::size_t ZreCompress<T>(const T*, std::size_t, std::size_t, unsigned char*);       \
    template void ZreDecompress<T>(const unsigned char*, T*, std::size_t, std::size_t);

#define NORWEL_ZRE_SPARSE_INSTANCE(T)                                                              \
    template std::size_t ZreCompressSparse<T>(const std::uint32_t*, const T*, std::size_t,         \
                                              std::size_t, unsigned char*);

NORWEL_ZRE_SPARSE_INSTANCE(unsigned char)
NORWEL_ZRE_SPARSE_INSTANCE(unsigned short)
NORWEL_ZRE_SPARSE_INSTANCE(unsigned int)

#undef NORWEL_ZRE_SPARSE_INSTANCE

NORWEL_ZRE_INSTANCE(unsigned char)
NORWEL_ZRE_INSTANCE(unsigned short)
NORWEL_ZRE_INSTANCE(unsigned int)
NORWEL_ZRE_INSTANCE(float)
NORWEL_ZRE_INSTANCE(double)

#undef NORWEL_ZRE_INSTANCE

}  // namespace Norwel::Imaging::Spectrum
