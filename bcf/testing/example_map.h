/*
 * Builds a fixed 24 x 16 map of 4096-bin spectra and three matching images, using a seeded
 * generator so every run gives the same counts. MakeExampleMap fills in the calibration and EDX
 * acquisition data and the scan geometry first. It then fills the counts of each pixel and the
 * bytes of each image. Last, it adds plane descriptions that take the data pointers of those image
 * buffers, so images must not be changed afterwards, and a copy of an ExampleMap keeps planes that
 * point at the original's buffers.
 */
#pragma once
// The repository's example map: a small spectrum image with a few STEM
// images, made the same way by the tool that writes examples/ and by the test
// that reads it back.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bcf/bcf_writer.h"
#include "imaging/spectrum/spectrum_header.h"

namespace Norwel::Imaging::Spectrum::Testing {

struct ExampleMap {
    static constexpr int kWidth = 24;
    static constexpr int kHeight = 16;
    static constexpr int kBins = 4096;

    std::vector<unsigned short> counts;  // x fastest, kBins per pixel
    spectrum_info info;
    ScanGeometry geometry;
    std::vector<std::vector<std::uint8_t>> images;
    std::vector<BcfImagePlane> planes;
    // One name per image, in the order of images and planes.
    std::vector<std::u16string> names{u"HAADF", u"BF", u"DF4"};
};

// Peaks of a few elements over a falling background, brighter towards the
// middle of the scan; the images follow the same pattern.
inline ExampleMap MakeExampleMap() {
    ExampleMap m;
    // Bin b is centred at offset + (b + 0.5) * dispersion, so bin 0 is centred at -475, and
    // end_energy is -480 + 4096 * 10 = 40480, in the same unit as the peak positions below.
    m.info.dispersion = 10;
    m.info.offset = -480;
    m.info.end_energy = m.info.offset + ExampleMap::kBins * m.info.dispersion;
    m.info.acquisition.quantity_a = 200000;
    EdxSpectrumAcquisitionInfo edx;
    edx.resolution_sigma = 130;
    edx.acquisition_time = 19.2;
    edx.detector_locations = {{0.35, 0.78, 0.1, 0.012, 0}};
    m.info.acquisition.edx.set_value(edx);
    m.geometry.fieldOfViewX = 2.4e-6;
    m.geometry.fieldOfViewY = 1.6e-6;
    // 0.1 divided by the 2.4e-6 field width, about 41667.
    m.geometry.magnification = 0.1 / 2.4e-6;

    // Each row is {centre energy, height}; every peak has width 55 in the Gaussian below.
    const double peaks[][2] = {{525, 40},  {1487, 25}, {1740, 60},
                               {6404, 30}, {7058, 8},  {8048, 12}};
    // A linear congruential generator with a fixed seed; each call keeps the top 24 of the 32 bits
    // and scales them into [0, 1).
    std::uint32_t seed = 12345;
    auto random = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24);
    };
    const int w = ExampleMap::kWidth, h = ExampleMap::kHeight, n = ExampleMap::kBins;
    m.counts.assign(std::size_t(w) * h * n, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // dx and dy run from -0.5 at the first column or row to just under 0.5, so brightness
            // is 1 at pixel (12, 8) and exp(-8 * 0.5), about 0.018, at the corner (0, 0).
            const double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / h;
            const double brightness = std::exp(-8 * (dx * dx + dy * dy));
            unsigned short* pixel = &m.counts[(std::size_t(y) * w + x) * n];
            // Only the first 1200 bins are filled, up to -480 + 1200 * 10 = 11520; the rest stay 0
            // from the assign above.
            for (int b = 0; b < 1200; ++b) {
                const double e = m.info.offset + (b + 0.5) * m.info.dispersion;
                // The background starts above 200 and falls by a factor of e every 2500.
                double mean = e > 200 ? 6.0 * std::exp(-e / 2500) * brightness : 0;
                for (const auto& p : peaks)
                    mean += p[1] * brightness * std::exp(-0.5 * std::pow((e - p[0]) / 55, 2));
                // Adds uniform noise of up to plus or minus sqrt(mean); results at or below 0.7
                // become 0, so no count is negative and weak bins stay empty.
                const double v = mean + std::sqrt(mean) * (random() - 0.5) * 2;
                pixel[b] = v > 0.7 ? static_cast<unsigned short>(std::lround(v)) : 0;
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Image 1 is 16-bit with its low byte first; images 0 and 2 are 8-bit.
        const int bytes = i == 1 ? 2 : 1;
        std::vector<std::uint8_t> image(std::size_t(w) * h * bytes);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double dx = (x - w / 2.0) / w, dy = (y - h / 2.0) / h;
                double v = std::exp(-8 * (dx * dx + dy * dy));
                // Image 1 is the inverse of the brightness (0.2 at the centre). Image 2 is a
                // sine-cosine pattern between 0 and 1.
                if (i == 1) v = 1 - 0.8 * v;
                if (i == 2) v = 0.5 + 0.5 * std::sin(x * 0.8) * std::cos(y * 0.6);
                const std::size_t at = (std::size_t(y) * w + x) * bytes;
                if (bytes == 1) {
                    // v in [0, 1] maps to 1..251 here and to 1..60001 in the 16-bit image, so no
                    // pixel is 0.
                    image[at] = std::uint8_t(1 + 250 * v);
                } else {
                    const unsigned value = unsigned(1 + 60000 * v);
                    image[at] = std::uint8_t(value);
                    image[at + 1] = std::uint8_t(value >> 8);
                }
            }
        m.images.push_back(std::move(image));
    }
    for (int i = 0; i < 3; ++i) {
        const int bytes = i == 1 ? 2 : 1;
        // The first value is 1 only for the 16-bit image, and the sixth is a row's byte count: 24
        // for the 8-bit images and 48 for the 16-bit one.
        m.planes.push_back(BcfImagePlane{i == 1 ? 1 : 0, w, h, 0, bytes, std::int64_t(w) * bytes,
                                         m.images[std::size_t(i)].data(),
                                         m.images[std::size_t(i)].size()});
    }
    return m;
}

}  // namespace Norwel::Imaging::Spectrum::Testing
