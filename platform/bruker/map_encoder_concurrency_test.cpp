// The map encoder's workers: whatever order they take the batches in, every
// line holds the records of its pixels, in column order, as one encoder on
// its own makes them.

#include "platform/bruker/map_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace Norwel::Bruker {
namespace {

// One pixel's column, line, and sparse channels with counts. The encoder under test and the single
// reference encoder read the same arrays.
struct Pixel {
    std::uint32_t x, y;
    std::vector<std::uint32_t> channels, values;
};

TEST(MapEncoder, LinesHoldTheirRecordsInColumnOrder) {
    constexpr std::uint32_t kWidth = 97, kHeight = 23;
    std::mt19937 random(3);
    std::vector<Pixel> pixels;
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            Pixel p{x, y, {}, {}};
            // Channels start at 0 to 6 and step by 1 to 40 while below 600, so every pixel has at
            // least one channel, as Add requires. Each value is either 1 to 3 or 1 to 60000,
            // mixing small and large counts.
            for (std::uint32_t c = random() % 7; c < 600; c += 1 + random() % 40) {
                p.channels.push_back(c);
                p.values.push_back(1 + random() % (random() % 2 ? 3 : 60000));
            }
            pixels.push_back(std::move(p));
        }
    // Columns of every other line arrive backwards.
    std::vector<const Pixel*> order;
    // Odd lines go in reversed, so Finish has to sort those lines.
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t i = 0; i < kWidth; ++i)
            order.push_back(&pixels[y * kWidth + (y % 2 ? kWidth - 1 - i : i)]);

    // Three fresh encoders give differing thread timings several chances to reorder batches.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        // Four workers whatever the machine.
        MapEncoder encoder(kHeight, 4);
        for (const Pixel* p : order)
            encoder.Add(p->x, p->y, p->channels.data(), p->values.data(),
                        std::uint32_t(p->channels.size()));
        ASSERT_TRUE(encoder.Finish());
        // The reference encodes each line in column order with one encoder and concatenates the
        // records. This is compared with the line's joined views.
        PixelEncoder single;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            std::vector<std::uint8_t> expected;
            for (std::uint32_t x = 0; x < kWidth; ++x) {
                const Pixel& p = pixels[y * kWidth + x];
                single.Encode(x, p.channels.data(), p.values.data(),
                              std::uint32_t(p.channels.size()), expected);
            }
            // 97 × 23 = 2231 pixels make 8 full batches of 256 during Add, plus a batch of 183
            // that Finish submits.
            EXPECT_EQ(encoder.LineRecords(y), kWidth);
            ItemBytes line;
            encoder.AppendLine(y, line);
            std::vector<std::uint8_t> got(line.Size());
            line.CopyTo(0, got.data(), got.size());
            EXPECT_EQ(got, expected) << "line " << y;
        }
    }
}

// 10000 pixels submit 39 full batches, often blocking at the 16-batch limit, and leave 16 pixels
// unsubmitted. The encoder is then destroyed without Finish, while batches may still be queued or
// encoding.
TEST(MapEncoder, DestroyedWhileBatchesWaitStopsCleanly) {
    std::vector<std::uint32_t> channels{1, 2, 3}, values{5, 6, 7};
    MapEncoder encoder(10, 4);
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 1000; ++x)
            encoder.Add(x, y, channels.data(), values.data(), 3);
}

}  // namespace
}  // namespace Norwel::Bruker
