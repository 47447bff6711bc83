#pragma once
// Zero-run streams: values as they are, every run of zeros cut down to one
// zero and a count byte of further zeros (up to 255).  Little-endian, no
// header; +0.0 and -0.0 count as zero, NaN does not.

#include <cstddef>
#include <cstdint>

namespace Norwel::Imaging::Spectrum {

// Worst case of ZreCompress for count values of size bytes each.
constexpr std::size_t ZreCompressBound(std::size_t count, std::size_t size) {
    return count * size + (count + 1) / 2;
}

// Encodes source[0], source[stride], ... (count values); returns the bytes
// written to output, at most ZreCompressBound.
template <typename T>
std::size_t ZreCompress(const T* source, std::size_t stride, std::size_t count,
                        unsigned char* output);

// The same bytes as ZreCompress of count values that are zero except
// values[i] at positions[i], for the n positions (increasing, below count)
// of an integer type's values that are not zero: a cell built from the
// places of its counts without a dense copy of it.
template <typename T>
std::size_t ZreCompressSparse(const std::uint32_t* positions, const T* values, std::size_t n,
                              std::size_t count, unsigned char* output);

// Decodes count values.  A null source gives zeros.  Never writes past
// destination[count - 1] nor reads past source + length; throws
// std::runtime_error "ZreDecompress(): decompressed <i> instead of <count>
// symbols\n" when the stream does not hold exactly count values.
template <typename T>
void ZreDecompress(const unsigned char* source, T* destination, std::size_t count,
                   std::size_t length);

}  // namespace Norwel::Imaging::Spectrum
