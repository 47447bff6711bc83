#include "imaging/spectrum/zero_run.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace Norwel::Imaging::Spectrum {

template <typename T>
std::size_t ZreCompress(const T* source, std::size_t stride, std::size_t count,
                        unsigned char* output) {
    if (count == 0)
        return 0;
    unsigned char* out = output;
    const T* p = source;
    const T* const end = source + count * stride;
    for (;;) {
        const T v = *p;
        std::memcpy(out, &v, sizeof(T));
        out += sizeof(T);
        p += stride;
        if (v == T(0)) {
            // Count the zeros that follow, at most 255 per symbol.
            unsigned n = 0;
            while (p != end && n < 255 && *p == T(0)) {
                ++n;
                p += stride;
            }
            *out++ = static_cast<unsigned char>(n);
        }
        if (p == end)
            break;
    }
    return std::size_t(out - output);
}

template <typename T>
void ZreDecompress(const unsigned char* source, T* destination, std::size_t count,
                   std::size_t length) {
    if (count == 0)
        return;
    if (source == nullptr) {
        std::memset(static_cast<void*>(destination), 0, count * sizeof(T));
        return;
    }
    const unsigned char* s = source;
    const unsigned char* const end = source + length;
    std::size_t i = 0;
    while (i < count && std::size_t(end - s) >= sizeof(T)) {
        T v;
        std::memcpy(&v, s, sizeof(T));
        s += sizeof(T);
        if (v == T(0)) {
            if (s == end)
                break;  // the count byte is missing
            const std::size_t n = *s++;
            destination[i] = v;
            const std::size_t room = count - i - 1;
            std::memset(static_cast<void*>(destination + i + 1), 0,
                        (n < room ? n : room) * sizeof(T));
            i += 1 + n;
        } else {
            destination[i++] = v;
        }
    }
    if (i != count)
        throw std::runtime_error("ZreDecompress(): decompressed " + std::to_string(i) +
                                 " instead of " + std::to_string(count) + " symbols\n");
}

#define NORWEL_ZRE_INSTANCE(T)                                                                 \
    template std::size_t ZreCompress<T>(const T*, std::size_t, std::size_t, unsigned char*);   \
    template void ZreDecompress<T>(const unsigned char*, T*, std::size_t, std::size_t);

NORWEL_ZRE_INSTANCE(unsigned char)
NORWEL_ZRE_INSTANCE(unsigned short)
NORWEL_ZRE_INSTANCE(unsigned int)
NORWEL_ZRE_INSTANCE(float)
NORWEL_ZRE_INSTANCE(double)

#undef NORWEL_ZRE_INSTANCE

} // namespace Norwel::Imaging::Spectrum
