// Spectrum images of the server through their COM interfaces: blocks and the
// byte stream against a dense reference for every encoding, the argument
// checks, and the row fast path.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/com/atl.h"
#include "platform/com/testing/leak_check.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"
#include "platform/norwel_spectrum/spectrum_image_rows.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace SpectrumLib {
namespace {

using ATL::CComPtr;
using ATL::CComQIPtr;
using Bytes = std::vector<std::uint8_t>;

// Each test runs in a multithreaded COM apartment. SetUp accepts any non-negative HRESULT, so
// S_FALSE from an apartment that is already initialised also passes, and TearDown balances that
// initialisation.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), 0); }
    void TearDown() override { CoUninitialize(); }
};

// A failed creation only records a nonfatal failure, and the caller still receives the empty
// pointer.
template <class I>
CComPtr<I> Make(const CLSID& clsid) {
    CComPtr<I> object;
    EXPECT_EQ(object.CoCreateInstance(clsid), S_OK);
    return object;
}

// Right and bottom are exclusive. Rect(0, 1, 4, 2) covers row 1 only, four pixels wide.
CComPtr<IRectangleInt> Rect(int left, int top, int right, int bottom) {
    auto r = Make<IRectangleInt>(CLSID_RectangleInt);
    r->put_Left(left), r->put_Top(top), r->put_Right(right), r->put_Bottom(bottom);
    return r;
}

CComPtr<IRangeInt> Range(int begin, int end) {
    auto r = Make<IRangeInt>(CLSID_RangeInt);
    r->put_Begin(begin), r->put_End(end);
    return r;
}

// Releases any earlier image first, so on a refusal the caller is left with a null pointer. It
// returns the factory's HRESULT for the caller to check.
HRESULT CreateImage(SpectrumEncoding encoding, int bins, int width, int height,
                    CComPtr<ISpectrumImage>& image) {
    auto factory = Make<ISpectrumImageFactory>(CLSID_SpectrumImageFactory);
    auto infos = Make<ISpectrumInfoFactory>(CLSID_SpectrumInfoFactory);
    CComPtr<ISpectrumInfo> info;
    EXPECT_EQ(infos->CreateSpectrumInfo(10, 0, 40960, nullptr, &info), S_OK);
    auto size = Make<ISize2DInt>(CLSID_Size2DInt);
    size->put_Width(width), size->put_Height(height);
    image.Release();
    return factory->CreateSpectrumImage(encoding, bins, size, info, 0, &image);
}

// Returns the raw bytes of the block. Callers treat them as pixel-major, x running fastest within
// y, with each pixel's bins contiguous.
BYTE* DataOf(ISpectrumImageBlock* block) {
    CComPtr<ISpectrumData> data;
    BYTE* address = nullptr;
    EXPECT_EQ(block->get_Data(&data), S_OK);
    EXPECT_EQ(data->GetBuffer(0, &address), S_OK);
    return address;
}

// A half-open pixel rectangle together with a half-open bin range. Values() counts elements: {0,
// 0, 2, 3, 4, 9} gives 2 * 3 * 5 = 30.
struct Region {
    int left, top, right, bottom, begin, end;
    size_t Values() const {
        return size_t(right - left) * size_t(bottom - top) * size_t(end - begin);
    }
};

// ---------------------------------------------------------------- round trips

struct Case {
    const char* name;
    SpectrumEncoding encoding;
    int bins, width, height;
};

// One case per encoding, with bin counts, widths and heights of different sizes, plus a 1x1 image
// with a single bin.
const Case kCases[] = {
    {"UInt8", SpectrumEncoding_UInt8, 300, 7, 5},   {"UInt16", SpectrumEncoding_UInt16, 4096, 6, 3},
    {"UInt32", SpectrumEncoding_UInt32, 33, 9, 8},  {"Float", SpectrumEncoding_Float, 64, 5, 4},
    {"Double", SpectrumEncoding_Double, 17, 3, 11}, {"OnePixel", SpectrumEncoding_UInt16, 1, 1, 1},
};

class RoundTripTest : public ServerTest, public ::testing::WithParamInterface<Case> {};

TEST_P(RoundTripTest, BlocksAndStreamGiveBackWhatWasWritten) {
    const Case& c = GetParam();
    // Bytes per element. Float and UInt32 both fall through to 4.
    const size_t element = c.encoding == SpectrumEncoding_UInt8    ? 1
                           : c.encoding == SpectrumEncoding_UInt16 ? 2
                           : c.encoding == SpectrumEncoding_Double ? 8
                                                                   : 4;
    CComPtr<ISpectrumImage> image;
    ASSERT_EQ(CreateImage(c.encoding, c.bins, c.width, c.height, image), S_OK);
    // A zero-filled reference, so regions never written must read back as zeros. at(1, 2, 3) in
    // the UInt16 case is ((2 * 6 + 1) * 4096 + 3) * 2 = 106502.
    Bytes dense(size_t(c.bins) * c.width * c.height * element, 0);
    auto at = [&](int x, int y, int bin) {
        return dense.data() + ((size_t(y) * c.width + x) * c.bins + bin) * element;
    };
    // Seeded from the case, so every run of a case draws the same regions.
    std::mt19937 random(unsigned(c.bins + c.width));
    // Picks a non-empty half-open [lo, hi) inside [0, size). With size 5 and lo 3, hi is 4 +
    // random % 2, so either 4 or 5.
    auto span = [&](int size, int& lo, int& hi) {
        lo = int(random() % unsigned(size));
        hi = lo + 1 + int(random() % unsigned(size - lo));
    };
    for (int round = 0; round < 30; ++round) {
        Region r{};
        span(c.width, r.left, r.right);
        span(c.height, r.top, r.bottom);
        span(c.bins, r.begin, r.end);
        CComPtr<ISpectrumImageBlock> block;
        ASSERT_EQ(
            image->ReadBlock(Rect(r.left, r.top, r.right, r.bottom), Range(r.begin, r.end), &block),
            S_OK);
        // The block is read first, so its buffer already has the region's size. Every byte of it
        // is overwritten below.
        BYTE* values = DataOf(block);
        // Each third block only zeros, over whatever was there.
        for (size_t i = 0; i < r.Values() * element; ++i)
            values[i] = round % 3 == 2 || random() % 6 != 0 ? 0 : std::uint8_t(random());
        ASSERT_EQ(
            image->WriteBlock(Rect(r.left, r.top, r.right, r.bottom), Range(r.begin, r.end), block),
            S_OK);
        // Mirrors the write into the reference, n bytes per pixel, walking the block's pixels in
        // the same x-within-y order.
        const size_t n = size_t(r.end - r.begin) * element;
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x, values += n)
                std::memcpy(at(x, y, r.begin), values, n);

        // A second, independent region, so reads that span several earlier writes and unwritten
        // space are checked too.
        Region q{};
        span(c.width, q.left, q.right);
        span(c.height, q.top, q.bottom);
        span(c.bins, q.begin, q.end);
        CComPtr<ISpectrumImageBlock> back;
        ASSERT_EQ(
            image->ReadBlock(Rect(q.left, q.top, q.right, q.bottom), Range(q.begin, q.end), &back),
            S_OK);
        const BYTE* got = DataOf(back);
        const size_t m = size_t(q.end - q.begin) * element;
        for (int y = q.top; y < q.bottom; ++y)
            for (int x = q.left; x < q.right; ++x, got += m)
                ASSERT_EQ(0, std::memcmp(got, at(x, y, q.begin), m))
                    << "round " << round << " x " << x << " y " << y;
    }
    // The reported size is the whole dense byte count for this image.
    LONGLONG size = 0;
    ASSERT_EQ(image->get_DataSize(&size), S_OK);
    ASSERT_EQ(size_t(size), dense.size());
    // The stream in reads of odd sizes, then the end.
    CComQIPtr<ISequentialStream> stream(image.p);
    ASSERT_TRUE(stream);
    Bytes streamed(dense.size() + 8, 0xAA);
    size_t done = 0;
    // Reads of 1 to 37 bytes. Only a read that returns fewer bytes than asked may give S_FALSE.
    while (done < dense.size()) {
        ULONG read = 0;
        const ULONG want = ULONG(1 + random() % 37);
        const HRESULT hr = stream->Read(streamed.data() + done, want, &read);
        ASSERT_EQ(hr, read == want ? S_OK : S_FALSE);
        done += read;
    }
    EXPECT_EQ(done, dense.size());
    EXPECT_EQ(0, std::memcmp(streamed.data(), dense.data(), dense.size()));
    // Preset to a nonzero value to show that a read at the end sets it to 0.
    ULONG read = 5;
    EXPECT_EQ(stream->Read(streamed.data(), 4, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
}

INSTANTIATE_TEST_SUITE_P(Encodings, RoundTripTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- checks

TEST_F(ServerTest, BadArgumentsAreRefusedAndChangeNothing) {
    CComPtr<ISpectrumImage> image;
    ASSERT_EQ(CreateImage(SpectrumEncoding_UInt16, 8, 4, 3, image), S_OK);
    CComPtr<ISpectrumImageBlock> block;
    // Fills row 1 with 0x11 before the refusals, so the stream check at the end shows the refused
    // calls changed nothing.
    ASSERT_EQ(image->ReadBlock(Rect(0, 1, 4, 2), Range(0, 8), &block), S_OK);
    std::memset(DataOf(block), 0x11, 4 * 8 * 2);
    ASSERT_EQ(image->WriteBlock(Rect(0, 1, 4, 2), Range(0, 8), block), S_OK);

    // Each region breaks one rule: negative left, right past width 4, left after right, bottom
    // past height 3, end past 8 bins, and begin after end.
    const Region outside[] = {{-1, 0, 1, 1, 0, 8}, {0, 0, 5, 1, 0, 8}, {2, 0, 1, 1, 0, 8},
                              {0, 2, 1, 4, 0, 8},  {0, 0, 1, 1, 0, 9}, {0, 0, 1, 1, 5, 4}};
    for (const Region& r : outside) {
        CComPtr<ISpectrumImageBlock> none;
        EXPECT_EQ(
            image->ReadBlock(Rect(r.left, r.top, r.right, r.bottom), Range(r.begin, r.end), &none),
            E_INVALIDARG);
        // A refused read leaves the out pointer null.
        EXPECT_FALSE(none);
        EXPECT_EQ(
            image->WriteBlock(Rect(r.left, r.top, r.right, r.bottom), Range(r.begin, r.end), block),
            E_INVALIDARG);
    }
    // A block of another size, bin range or encoding.
    EXPECT_EQ(image->WriteBlock(Rect(0, 0, 3, 1), Range(0, 8), block), E_INVALIDARG);
    EXPECT_EQ(image->WriteBlock(Rect(0, 0, 4, 1), Range(0, 7), block), E_INVALIDARG);
    CComPtr<ISpectrumImage> bytes;
    ASSERT_EQ(CreateImage(SpectrumEncoding_UInt8, 16, 4, 3, bytes), S_OK);
    // The UInt8 target has the same byte count (4 * 16 * 1 = 64 against 4 * 8 * 2), so only the
    // encoding differs.
    EXPECT_EQ(bytes->WriteBlock(Rect(0, 1, 4, 2), Range(0, 16), block), E_INVALIDARG);
    EXPECT_EQ(image->WriteBlock(Rect(0, 1, 4, 2), Range(0, 8), nullptr), E_POINTER);
    CComPtr<ISpectrumImageBlock> unread;
    EXPECT_EQ(image->ReadBlock(nullptr, Range(0, 8), &unread), E_POINTER);
    EXPECT_EQ(image->ReadBlock(Rect(0, 1, 4, 2), Range(0, 8), nullptr), E_POINTER);

    // Row 1 still holds what was written, rows 0 and 2 zeros.
    CComQIPtr<ISequentialStream> stream(image.p);
    // 4 * 3 * 8 * 2 = 192 bytes with a row stride of 64, so i / 64 == 1 selects row 1.
    Bytes all(4 * 3 * 8 * 2, 0xFF);
    ULONG read = 0;
    ASSERT_EQ(stream->Read(all.data(), ULONG(all.size()), &read), S_OK);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i / 64 == 1 ? 0x11 : 0) << i;
    EXPECT_EQ(stream->Read(nullptr, 1, &read), E_POINTER);
    ULONG written = 9;
    // The stream is read-only. Write is refused and reports zero bytes, although written was
    // preset to 9.
    EXPECT_EQ(stream->Write(all.data(), 1, &written), E_NOTIMPL);
    EXPECT_EQ(written, 0u);
}

TEST_F(ServerTest, FactoryRefusesImpossibleImages) {
    CComPtr<ISpectrumImage> image;
    // 5 is outside the encodings, and zero bins and zero width are both refused.
    EXPECT_EQ(CreateImage(SpectrumEncoding(5), 8, 2, 2, image), E_INVALIDARG);
    EXPECT_EQ(CreateImage(SpectrumEncoding_UInt8, 0, 2, 2, image), E_INVALIDARG);
    EXPECT_EQ(CreateImage(SpectrumEncoding_UInt8, 8, 0, 2, image), E_INVALIDARG);
    // 2^20 * 2^20 * 2^30 * 8 bytes is 2^73, beyond 64 bits, so creation reports E_OUTOFMEMORY.
    EXPECT_EQ(CreateImage(SpectrumEncoding_Double, 1 << 30, 1 << 20, 1 << 20, image),
              E_OUTOFMEMORY);
    EXPECT_FALSE(image);
    // Large but nearly empty: costs nothing until written.
    ASSERT_EQ(CreateImage(SpectrumEncoding_UInt32, 4096, 2048, 2048, image), S_OK);
    LONGLONG size = 0;
    image->get_DataSize(&size);
    // 2^11 * 2^11 * 2^12 * 4 = 2^36 bytes reported, even though nothing has been written.
    EXPECT_EQ(size, 2048LL * 2048 * 4096 * 4);
}

// ---------------------------------------------------------------- rows

TEST_F(ServerTest, RowsGoInWholeAndOnlyInTheirShape) {
    CComPtr<ISpectrumImage> image;
    ASSERT_EQ(CreateImage(SpectrumEncoding_UInt16, 4096, 3, 2, image), S_OK);
    CComQIPtr<ISpectrumImageRows> rows(image.p);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->CanReplaceRows(), S_OK);

    std::vector<std::uint16_t> pixel(4096, 0);
    pixel[7] = 700;
    pixel[4095] = 1;
    // Builds a band of the given width in which only the last pixel has values: 700 at bin 7 and 1
    // at bin 4095.
    auto rowOf = [&](size_t width) {
        NorwelSpectrumServer::BandBuilder<std::uint16_t> band(width, 4096);
        band.BeginPixel(width - 1);
        band.AddValues(0, 4096, pixel.data());
        return band.Finish();
    };
    auto narrow = rowOf(2);
    // A band two pixels wide is refused for a three-pixel row, and row 2 is refused because the
    // image height is 2.
    EXPECT_EQ(rows->ReplaceRow(0, &narrow), E_INVALIDARG);
    auto row = rowOf(3);
    EXPECT_EQ(rows->ReplaceRow(2, &row), E_INVALIDARG);
    EXPECT_EQ(rows->ReplaceRow(-1, &row), E_INVALIDARG);
    EXPECT_EQ(rows->ReplaceRow(0, nullptr), E_POINTER);
    ASSERT_EQ(rows->ReplaceRow(1, &row), S_OK);

    CComPtr<ISpectrumImageBlock> block;
    ASSERT_EQ(image->ReadBlock(Rect(2, 1, 3, 2), Range(0, 4096), &block), S_OK);
    EXPECT_EQ(0, std::memcmp(DataOf(block), pixel.data(), 4096 * 2));
    CComPtr<ISpectrumImageBlock> other;
    // Bin 7 of all six pixels in y-major order. Only (2, 1) holds 700, and row 0 stays zero.
    ASSERT_EQ(image->ReadBlock(Rect(0, 0, 3, 2), Range(7, 8), &other), S_OK);
    const auto* values = reinterpret_cast<const std::uint16_t*>(DataOf(other));
    EXPECT_EQ(std::vector<std::uint16_t>(values, values + 6),
              (std::vector<std::uint16_t>{0, 0, 0, 0, 0, 700}));

    // Rows that share a band cannot be replaced one by one.
    CComPtr<ISpectrumImage> small;
    ASSERT_EQ(CreateImage(SpectrumEncoding_UInt8, 5, 3, 40, small), S_OK);
    CComQIPtr<ISpectrumImageRows> smallRows(small.p);
    // A 3x40 image with 5 bins answers S_FALSE, and ReplaceRow is refused with E_NOTIMPL even for
    // a band of matching width.
    EXPECT_EQ(smallRows->CanReplaceRows(), S_FALSE);
    NorwelSpectrumServer::BandBuilder<std::uint8_t> tiny(3, 5);
    auto band = tiny.Finish();
    EXPECT_EQ(smallRows->ReplaceRow(0, &band), E_NOTIMPL);
}

}  // namespace
}  // namespace SpectrumLib
