/*
 * Builds the inputs and probes that spectrum image tests share: headers of a map with a fixed
 * calibration, zero-filled or seeded random dense blocks, and images of either storage kind loaded
 * from a block. A test usually makes a header with MapHeader, values with RandomBlock, an image
 * with MakeImage, and then compares AllData or StreamOf with what it expects. ForwardOnlyBuffer
 * gives readers bytes they can only read forward, and ExpectThrowText checks how an error message
 * begins.
 */
#pragma once
// Helpers shared by the stream, sparse-image and event tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "imaging/portable_archive/testing/hex_test_support.h"
#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/spectrum/sparse_spectrum_image.h"
#include "imaging/spectrum/spectrum_stream.h"

namespace Norwel::Imaging::Spectrum::Testing {

using Norwel::Imaging::Testing::FromHex;
using Norwel::Imaging::Testing::Hex;

// Copies the value's bytes in the host's byte order, so on a little-endian host 1 gives 01 00 00
// 00.
inline std::string UInt32Bytes(std::uint32_t v) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &v, 4);
    return out;
}

inline std::string UInt64Bytes(std::uint64_t v) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &v, 8);
    return out;
}

inline SpectrumHeader MapHeader(SpectrumEncoding encoding, int width, int height, int bins) {
    SpectrumHeader h;
    h.size = {width, height};
    h.bin_count = bins;
    h.encoding = encoding;
    h.info.offset = -12.5;
    h.info.dispersion = 10;
    // The end energy is the offset plus dispersion times bins; for 4 bins it is -12.5 + 40 = 27.5.
    h.info.end_energy = -12.5 + 10.0 * bins;
    h.info.acquisition.quantity_a = 200000;
    EdxSpectrumAcquisitionInfo edx;
    edx.acquisition_time = 3.25;
    h.info.acquisition.edx.set_value(edx);
    h.kind = SpectrumKind::Map;
    return h;
}

// A zero-filled dense block of the encoding, with its own storage.
inline dynamic_spectrum_image_ref DenseBlock(SpectrumEncoding encoding, int width, int height,
                                             int bins) {
    dynamic_spectrum_image_ref block = PrepareDataBlock({0, 0, width, height}, {0, bins}, nullptr,
                                                        encoding, {}, {width, height}, bins);
    // The first factor is a size_t, so the whole product is taken in size_t and does not overflow
    // int; for example, 2x3 pixels of 4 bins of 2-byte samples clears 48 bytes.
    std::memset(block.data, 0, std::size_t(width) * height * bins * block.sample_size);
    return block;
}

// Small random values, exact in every element type, at the given density.
inline dynamic_spectrum_image_ref RandomBlock(SpectrumEncoding encoding, int width, int height,
                                              int bins, double density, unsigned seed) {
    dynamic_spectrum_image_ref block = DenseBlock(encoding, width, height, bins);
    // A fixed seed gives the same block on every run, so a failure can be reproduced.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    DispatchEncoding(encoding, [&](auto tag) {
        using T = typename decltype(tag)::type;
        auto view = block.get_spectrum_image_data<T>();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int b = 0; b < bins; ++b)
                    view.at(x, y, b) = u(rng) < density ? T(1 + rng() % 200) : T(0);
    });
    return block;
}

inline std::string BlockBytes(const dynamic_spectrum_image_ref& block) {
    // Reads width*height*bins samples from data as one contiguous run, the same layout that
    // DenseBlock clears.
    return std::string(reinterpret_cast<const char*>(block.data),
                       std::size_t(block.width) * block.height * block.bins * block.sample_size);
}

inline std::string AllData(SpectrumImageView& image) {
    const size_2d<int> s = image.GetSize();
    // Reads the whole image, every pixel and every bin, so two images can be compared byte for
    // byte.
    return BlockBytes(image.GetData({0, 0, s.width, s.height}, {0, image.GetBinCount()}, nullptr));
}

inline std::string StreamOf(SpectrumImageView& image) {
    std::ostringstream os;
    image.Write(os);
    return std::move(os).str();
}

// An image of either kind holding the block's values.
inline std::unique_ptr<SpectrumImageView>
MakeImage(bool sparse, const SpectrumHeader& h,
          const dynamic_spectrum_image_ref* values = nullptr) {
    Thread::SingleThreadedPool pool;
    std::unique_ptr<SpectrumImageView> image;
    if (sparse)
        image = LoadSparseSpectrumImage(h.encoding, h.bin_count, h.size, h.info, nullptr);
    else
        image = std::make_unique<CompressedSpectrumImage>(pool, h.encoding, h.bin_count, h.size,
                                                          h.info, nullptr);
    // Without values the image keeps whatever its constructor gave it.
    if (values) image->SetSlice({0, 0, h.size.width, h.size.height}, {0, h.bin_count}, *values);
    return image;
}

// A stream buffer over bytes that cannot seek, as a pipe or a socket.
class ForwardOnlyBuffer : public std::streambuf {
public:
    explicit ForwardOnlyBuffer(const std::string& bytes) : bytes_(bytes) {
        // Only the get area is set and seekoff is not overridden, so a seek gets std::streambuf's
        // failing position, as it would on a pipe.
        setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
    }

private:
    // The buffer keeps its own copy so the get pointers stay valid for as long as the buffer
    // lives.
    std::string bytes_;
};

template <class F>
void ExpectThrowText(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const std::exception& e) {
        // Only the start of what() is compared, so a message may carry further detail after text;
        // a shorter message does not match.
        EXPECT_EQ(std::string(e.what()).substr(0, text.size()), text);
    }
}

}  // namespace Norwel::Imaging::Spectrum::Testing
