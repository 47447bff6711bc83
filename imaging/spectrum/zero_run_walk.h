#pragma once
// Walks a zero-run stream symbol by symbol without decoding it into a buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Norwel::Imaging::Spectrum {

struct ZeroRunWalk {
    std::int64_t values;  // values passed: the pixel index where the walk stopped
    bool consumed;        // every byte of the stream was taken
};

// Calls put(p, v) for every non-zero value v at index p < limit, in order.
// Stops at limit, at the end of the bytes, or before a symbol that does not
// fit in them whole.
template <typename T, typename Put>
inline ZeroRunWalk WalkZeroRun(const unsigned char* s, std::size_t length, std::int64_t limit,
                               Put&& put) {
    const unsigned char* const end = s + length;
    std::int64_t p = 0;
    while (p < limit && std::size_t(end - s) >= sizeof(T)) {
        T v;
        std::memcpy(&v, s, sizeof(T));
        if (v == T(0)) {
            if (std::size_t(end - s) == sizeof(T)) break;
            p += 1 + s[sizeof(T)];
            s += sizeof(T) + 1;
        } else {
            put(p, v);
            ++p;
            s += sizeof(T);
        }
    }
    return {p, s == end};
}

}  // namespace Norwel::Imaging::Spectrum
