// One spectrum image used from several threads at once: rows written whole
// by blocks and by the row fast path are never seen half-written by block
// reads, and the stream hands every byte out exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_com_types_lib.h"
#include "platform/norwel_spectrum/spectrum_image_rows.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace SpectrumLib {
namespace {

using ATL::CComPtr;
using ATL::CComQIPtr;

constexpr int kBins = 4096, kWidth = 8, kHeight = 6;
constexpr int kGenerations = 20;

struct Apartment {
    Apartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~Apartment() { CoUninitialize(); }
};

template <class I>
CComPtr<I> Make(const CLSID& clsid) {
    CComPtr<I> object;
    EXPECT_EQ(object.CoCreateInstance(clsid), S_OK);
    return object;
}

CComPtr<IRectangleInt> Row(int y) {
    auto r = Make<IRectangleInt>(CLSID_RectangleInt);
    r->put_Left(0), r->put_Top(y), r->put_Right(kWidth), r->put_Bottom(y + 1);
    return r;
}

CComPtr<IRangeInt> AllBins() {
    auto r = Make<IRangeInt>(CLSID_RangeInt);
    r->put_Begin(0), r->put_End(kBins);
    return r;
}

CComPtr<ISpectrumImage> NewImage() {
    auto factory = Make<ISpectrumImageFactory>(CLSID_SpectrumImageFactory);
    auto infos = Make<ISpectrumInfoFactory>(CLSID_SpectrumInfoFactory);
    CComPtr<ISpectrumInfo> info;
    EXPECT_EQ(infos->CreateSpectrumInfo(10, 0, 40960, nullptr, &info), S_OK);
    auto size = Make<ISize2DInt>(CLSID_Size2DInt);
    size->put_Width(kWidth), size->put_Height(kHeight);
    CComPtr<ISpectrumImage> image;
    EXPECT_EQ(factory->CreateSpectrumImage(SpectrumEncoding_UInt16, kBins, size, info, 0, &image),
              S_OK);
    return image;
}

// Replaces row y with the values, through the row fast path.
void ReplaceRow(ISpectrumImageRows* rows, int y, const std::vector<std::uint16_t>& values) {
    NorwelSpectrumServer::BandBuilder<std::uint16_t> band(kWidth, kBins);
    for (int x = 0; x < kWidth; ++x) {
        band.BeginPixel(size_t(x));
        band.AddValues(0, kBins, values.data() + size_t(x) * kBins);
    }
    auto row = band.Finish();
    ASSERT_EQ(rows->ReplaceRow(y, &row), S_OK);
}

// Gives every row of the image the values value(y, k), k counting the row's
// elements, through the row fast path.
template <class Value>
void SetRows(ISpectrumImageRows* rows, Value value) {
    for (int y = 0; y < kHeight; ++y) {
        std::vector<std::uint16_t> values(size_t(kWidth) * kBins);
        for (size_t k = 0; k < values.size(); ++k) values[k] = value(y, k);
        ReplaceRow(rows, y, values);
    }
}

const std::uint16_t* ValuesOf(ISpectrumImageBlock* block, CComPtr<ISpectrumData>& data) {
    BYTE* address = nullptr;
    block->get_Data(&data);
    data->GetBuffer(0, &address);
    return reinterpret_cast<const std::uint16_t*>(address);
}

// Waits, bounded, until the flag is set.
bool WaitFor(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ServerConcurrencyTest, RowsAreReplacedWholeWhileOthersRead) {
    Apartment com;
    CComPtr<ISpectrumImage> image = NewImage();
    std::atomic<bool> started{false};
    std::atomic<int> torn{0};

    // Generation g writes g into every value of every row, even rows by
    // block, odd rows through the fast path.
    std::thread writer([&] {
        Apartment threadCom;
        CComQIPtr<ISpectrumImageRows> rows(image.p);
        auto range = AllBins();
        for (int g = 1; g <= kGenerations; ++g) {
            for (int y = 0; y < kHeight; ++y) {
                std::vector<std::uint16_t> values(size_t(kWidth) * kBins, std::uint16_t(g));
                if (y % 2 == 0) {
                    CComPtr<ISpectrumImageBlock> block;
                    ASSERT_EQ(image->ReadBlock(Row(y), range, &block), S_OK);
                    CComPtr<ISpectrumData> data;
                    std::memcpy(const_cast<std::uint16_t*>(ValuesOf(block, data)), values.data(),
                                values.size() * 2);
                    ASSERT_EQ(image->WriteBlock(Row(y), range, block), S_OK);
                } else {
                    ReplaceRow(rows, y, values);
                }
            }
            started = true;
        }
    });

    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&, t] {
            Apartment threadCom;
            if (!WaitFor(started)) return;
            auto range = AllBins();
            for (int i = 0; i < 60; ++i) {
                const int y = (i + t) % kHeight;
                CComPtr<ISpectrumImageBlock> block;
                if (image->ReadBlock(Row(y), range, &block) != S_OK) {
                    ++torn;
                    continue;
                }
                CComPtr<ISpectrumData> data;
                const std::uint16_t* values = ValuesOf(block, data);
                for (int k = 1; k < kWidth * kBins; ++k)
                    if (values[k] != values[0]) {
                        ++torn;
                        break;
                    }
            }
        });
    writer.join();
    for (auto& r : readers) r.join();
    EXPECT_TRUE(started);
    EXPECT_EQ(torn, 0);
}

TEST(ServerConcurrencyTest, StreamHandsOutEveryByteOnce) {
    Apartment com;
    CComPtr<ISpectrumImage> image = NewImage();
    CComQIPtr<ISpectrumImageRows> rows(image.p);
    // Value v at element k of the image: the low 16 bits of k + 1.
    SetRows(rows, [](int y, size_t k) {
        return std::uint16_t(size_t(y) * size_t(kWidth) * kBins + k + 1);
    });
    CComQIPtr<ISequentialStream> stream(image.p);
    std::atomic<long long> total{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            Apartment threadCom;
            // Whole elements per read, so each chunk can be checked alone.
            std::vector<std::uint16_t> chunk(997);
            for (;;) {
                ULONG read = 0;
                stream->Read(chunk.data(), ULONG(chunk.size() * 2), &read);
                if (read == 0) return;
                total += read;
                for (size_t k = 1; k < read / 2; ++k)
                    if (std::uint16_t(chunk[k] - chunk[k - 1]) != 1) ++wrong;
            }
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(total, 2LL * kWidth * kHeight * kBins);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace SpectrumLib

namespace SpectrumLib {
namespace {

// Threads reading rows of their own while the stream is read too: each gets
// its rows' values, the same bytes the stream hands out there, and the
// stream's position is not moved by them.
TEST(ServerConcurrencyTest, RowsReadOnThreadsOfTheirOwnMatchTheStream) {
    Apartment com;
    CComPtr<ISpectrumImage> image = NewImage();
    CComQIPtr<ISpectrumImageRows> rows(image.p);
    const size_t rowValues = size_t(kWidth) * kBins;
    SetRows(rows, [](int y, size_t k) {
        return k % 7 == 0 ? std::uint16_t(size_t(y) * 1000 + k % 977 + 1) : std::uint16_t(0);
    });
    CComQIPtr<ISequentialStream> stream(image.p);
    std::vector<std::uint16_t> whole(rowValues * kHeight, 0xffff);
    std::vector<std::uint16_t> fromRows(whole.size(), 0xffff);
    std::vector<std::thread> readers;
    for (int t = 0; t < kHeight / 2; ++t)
        readers.emplace_back([&, t] {
            Apartment threadCom;
            for (int repeat = 0; repeat < 5; ++repeat)
                EXPECT_EQ(rows->ReadRows(
                              2 * t, 2 * t + 2,
                              reinterpret_cast<BYTE*>(fromRows.data() + size_t(2 * t) * rowValues)),
                          S_OK);
        });
    ULONG read = 0;
    EXPECT_EQ(stream->Read(whole.data(), ULONG(whole.size() * 2), &read), S_OK);
    for (auto& r : readers) r.join();
    EXPECT_EQ(read, ULONG(whole.size() * 2));
    EXPECT_EQ(fromRows, whole);
    EXPECT_EQ(rows->ReadRows(0, kHeight + 1, reinterpret_cast<BYTE*>(fromRows.data())),
              E_INVALIDARG);
    EXPECT_EQ(rows->ReadRows(3, 2, reinterpret_cast<BYTE*>(fromRows.data())), E_INVALIDARG);
    EXPECT_EQ(rows->ReadRows(-1, 2, reinterpret_cast<BYTE*>(fromRows.data())), E_INVALIDARG);
}

}  // namespace
}  // namespace SpectrumLib
