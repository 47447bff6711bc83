/*
 * Tests the event and serialization calls of CompressedSpectrumImage through its public interface.
 * It covers the exact bytes of a tiny image before and after one event, and piecewise Write one
 * byte at a time and with a large buffer. It also covers a piecewise stream starting again after a
 * change shrinks the item being delivered, counts wrapping in each element type, a large random
 * batch checked against a plain count, refusal of out-of-range events, and a stream round trip
 * after slices and events. The fixture builds images on a single-threaded pool with no input
 * stream, so they start all zero.
 */
#include "imaging/spectrum/compressed_spectrum_image.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "imaging/spectrum/testing/stream_test_support.h"

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;
using Norwel::Imaging::Thread::SingleThreadedPool;

class CompressedEvents : public ::testing::Test {
protected:
    SingleThreadedPool pool;

    std::unique_ptr<CompressedSpectrumImage> Image(SpectrumEncoding encoding, int width, int height,
                                                   int bins) {
        return std::make_unique<CompressedSpectrumImage>(
            pool, encoding, bins, size_2d<int>{width, height}, spectrum_info{}, nullptr);
    }
};

TEST_F(CompressedEvents, GoldenPayloadsOfATinyImage) {
    auto image = Image(SpectrumEncoding::UInt8, 2, 1, 2);
    const std::string envelope = SpectrumStreamEnvelope(image->GetHeader(), kCompressedStreamMagic);
    // 2 pixels, 1 row and 2 bins give two cells, each written as a zero two-byte length after the
    // envelope.
    EXPECT_EQ(StreamOf(*image), envelope + FromHex("00 00 00 00"));
    const std::int64_t before = image->GetSerializedSize();
    // The envelope plus 2 length bytes for each of the two cells.
    EXPECT_EQ(before, static_cast<std::int64_t>(envelope.size() + 4));

    const SpectrumEvent event{1, 0, 1};
    image->AddEvents(&event, 1);
    // Only the event's cell changes: its length now counts three payload bytes, and the size grows
    // by those three.
    EXPECT_EQ(StreamOf(*image), envelope + FromHex("00 00 03 00 00 00 01"));
    EXPECT_EQ(image->GetSerializedSize(), before + 3);

    // One byte per call delivers the same stream; the call after the last starts again.
    const std::string whole = StreamOf(*image);
    std::string joined;
    char byte = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // Each call gives exactly one byte and crosses from the envelope into the cells without a
        // short return.
        ASSERT_EQ(image->Write(&byte, 1), 1);
        joined.push_back(byte);
    }
    EXPECT_EQ(joined, whole);
    // The previous call finished the stream, so this one starts again with its first byte.
    ASSERT_EQ(image->Write(&byte, 1), 1);
    EXPECT_EQ(byte, whole[0]);

    std::string large(whole.size() + 50, '\0');
    // A fresh image has no piecewise position, so the large buffer receives the whole stream, and
    // the return value counts only the stream's bytes.
    image = Image(SpectrumEncoding::UInt8, 2, 1, 2);
    image->AddEvents(&event, 1);
    EXPECT_EQ(image->Write(large.data(), large.size()), static_cast<std::int64_t>(whole.size()));
    EXPECT_EQ(large.substr(0, whole.size()), whole);
}

// The image changes between two piecewise calls so that the item being
// delivered becomes shorter than the bytes of it already delivered: the next
// call starts the stream again, and the calls from there on deliver the
// changed image's whole stream.
TEST_F(CompressedEvents, PiecesAfterAShrinkingChangeStartTheStreamAgain) {
    spectrum_info wide;
    EdxSpectrumAcquisitionInfo edx;
    // Forty detector locations make the envelope long enough to stop inside it and then shrink it.
    edx.detector_locations.assign(40, {1.5, 2.5, 3.5, 4.5, 5.5});
    wide.acquisition.edx.set_value(edx);
    std::vector<SpectrumEvent> events;
    // 100 events at even x in row 0, bin 1, which make cell 1 nonzero; removing them empties it
    // again.
    for (std::uint16_t x = 0; x < 200; x += 2) events.push_back({x, 0, 1});

    struct Case {
        const char* name;
        bool wideHeader;
        std::function<void(CompressedSpectrumImage&)> change;
    };
    const Case cases[] = {
        {"a smaller header", true,
         [](CompressedSpectrumImage& image) { image.SetSpectrumInfo(spectrum_info{}); }},
        {"a cell emptied by RemoveEvents", false,
         [&](CompressedSpectrumImage& image) { image.RemoveEvents(events.data(), events.size()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = Image(SpectrumEncoding::UInt8, 200, 1, 2);
        if (c.wideHeader) image->SetSpectrumInfo(wide);
        image->AddEvents(events.data(), events.size());
        const std::string before = StreamOf(*image);
        const std::string envelope =
            SpectrumStreamEnvelope(image->GetHeader(), kCompressedStreamMagic);
        // Stop near the end of the header or of cell 1, the last item, far
        // past where the change ends them.
        const std::size_t stop = c.wideHeader ? envelope.size() - 3 : before.size() - 1;
        ASSERT_LT(stop, before.size());
        std::string first(stop, '\0');
        ASSERT_EQ(image->Write(first.data(), first.size()), std::int64_t(stop));
        EXPECT_EQ(first, before.substr(0, stop));

        c.change(*image);
        const std::string after = StreamOf(*image);
        ASSERT_LT(after.size(), before.size());
        std::string joined;
        std::string piece(7, '\0');
        // Pieces of 7 bytes cross item boundaries; ASSERT_GT stops the loop if a call makes no
        // progress.
        while (joined.size() < after.size()) {
            const std::int64_t got = image->Write(piece.data(), piece.size());
            ASSERT_GT(got, 0);
            joined.append(piece.data(), std::size_t(got));
        }
        // The joined pieces equal the changed stream from its first byte, so the old position was
        // dropped.
        EXPECT_EQ(joined, after);
    }
}

TEST_F(CompressedEvents, CountingWrapsInTheElementType) {
    struct Case {
        SpectrumEncoding encoding;
        int removes;
        int adds;
        std::string value;  // bytes of pixel 0, bin 0 afterwards
    } cases[] = {
        {SpectrumEncoding::UInt8, 1, 0, "FF"},
        {SpectrumEncoding::UInt8, 1, 1, "00"},
        {SpectrumEncoding::UInt16, 1, 0, "FF FF"},
        {SpectrumEncoding::UInt32, 0, 3, "03 00 00 00"},
        {SpectrumEncoding::Float, 2, 0, "00 00 00 C0"},
        {SpectrumEncoding::Double, 0, 1, "00 00 00 00 00 00 F0 3F"},
    };
    const SpectrumEvent e{0, 0, 0};
    for (const Case& c : cases) {
        auto image = Image(c.encoding, 1, 1, 1);
        // Removes run first, so UInt8 and UInt16 wrap from zero to their maximum, and one add
        // afterwards brings the value back to 0. The bytes are little-endian.
        for (int i = 0; i < c.removes; ++i) image->RemoveEvents(&e, 1);
        for (int i = 0; i < c.adds; ++i) image->AddEvents(&e, 1);
        EXPECT_EQ(Hex(AllData(*image)), c.value) << static_cast<int>(c.encoding);
    }
}

TEST_F(CompressedEvents, ManyEventsInAnyOrderMatchAPlainCount) {
    const int width = 13, height = 7, bins = 21;
    auto image = Image(SpectrumEncoding::UInt16, width, height, bins);
    std::vector<SpectrumEvent> events;
    std::mt19937 rng(17);
    for (int i = 0; i < 3000; ++i)
        events.push_back({static_cast<std::uint16_t>(rng() % width),
                          static_cast<std::uint16_t>(rng() % height),
                          static_cast<std::uint16_t>(rng() % bins)});
    // A plain reference count in AllData's layout: pixel index y * width + x, with bins innermost.
    std::vector<std::uint16_t> expected(std::size_t(width) * height * bins, 0);
    for (const SpectrumEvent& e : events)
        ++expected[(std::size_t(e.y) * width + e.x) * bins + e.bin];

    image->AddEvents(events.data(), events.size());
    EXPECT_EQ(AllData(*image),
              std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 2));
    // The same events removed in two calls of other sizes undo it; count 0 changes nothing.
    image->RemoveEvents(events.data(), 1000);
    image->RemoveEvents(events.data() + 1000, 2000);
    // Count 0 returns before any check.
    image->AddEvents(events.data(), 0);
    EXPECT_EQ(AllData(*image), std::string(expected.size() * 2, '\0'));
}

TEST_F(CompressedEvents, EventsOutsideTheImageChangeNothing) {
    auto image = Image(SpectrumEncoding::UInt8, 3, 2, 4);
    const SpectrumEvent inside{0, 0, 0};
    const SpectrumEvent outside[] = {{3, 0, 0}, {0, 2, 0}, {0, 0, 4}};
    for (const SpectrumEvent& bad : outside) {
        // The valid event comes first; because the whole batch is checked before any change, it is
        // not counted either.
        const SpectrumEvent batch[] = {inside, bad};
        EXPECT_THROW(image->AddEvents(batch, 2), std::invalid_argument);
        EXPECT_THROW(image->RemoveEvents(&bad, 1), std::invalid_argument);
    }
    // Still all zero after every refused call.
    EXPECT_EQ(AllData(*image), std::string(3 * 2 * 4, '\0'));
}

TEST_F(CompressedEvents, StreamReadBackAfterEventsAndSlices) {
    const SpectrumHeader h = MapHeader(SpectrumEncoding::Float, 6, 5, 12);
    auto image = Image(h.encoding, 6, 5, 12);
    image->SetSpectrumInfo(h.info);
    image->SetSlice({0, 0, 6, 5}, {0, 12}, RandomBlock(h.encoding, 6, 5, 12, 0.2, 8));
    // The repeated event adds 2 at pixel (5, 4), bin 11, on top of the random slice.
    const SpectrumEvent events[] = {{5, 4, 11}, {0, 0, 0}, {5, 4, 11}};
    image->AddEvents(events, 3);
    const std::string bytes = StreamOf(*image);
    // GetSerializedSize must match the number of bytes Write actually produced.
    EXPECT_EQ(image->GetSerializedSize(), static_cast<std::int64_t>(bytes.size()));
    std::istringstream is(bytes);
    auto back = LoadSpectrumImage(pool, is);
    EXPECT_EQ(AllData(*back), AllData(*image));
    EXPECT_EQ(back->GetSpectrumInfo(), h.info);
}

}  // namespace
