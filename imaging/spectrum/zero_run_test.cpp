/*
 * Tests the zero-run codec against hand-made streams, edge cases and random data. Golden tables
 * fix the exact bytes for each element type, including runs that need several count bytes, -0.0
 * and NaN. Error cases check the decoder's exact messages and that it writes nothing past its
 * destination. Typed suites round-trip random data of each instantiated type within
 * ZreCompressBound and check that ZreCompressSparse gives the same bytes as ZreCompress on the
 * dense cell, with Encode as the reference.
 */
#include "imaging/spectrum/zero_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Norwel::Imaging::Spectrum;
using Bytes = std::vector<unsigned char>;

template <typename T>
Bytes Encode(const std::vector<T>& values) {
    // 2*n*size+1 is never below ZreCompressBound; for 3 one-byte values it is 7 against a bound of
    // 5. The vector is then cut to the bytes actually written.
    Bytes out(2 * values.size() * sizeof(T) + 1);
    out.resize(ZreCompress(values.data(), 1, values.size(), out.data()));
    return out;
}

template <typename T>
Bytes BytesOf(T v) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ZeroRun, GoldenVectors8Bit) {
    struct Case {
        std::vector<unsigned char> values;
        Bytes stream;
    };
    // One symbol covers at most 1+255 zeros, so 256 zeros need one count byte, 257 need a second
    // symbol with count 0, and 300 need 256 + (1+0x2B=44).
    const Case cases[] = {
        {{5, 0, 0, 7}, {0x05, 0x00, 0x01, 0x07}},
        {{0}, {0x00, 0x00}},
        {{0, 0, 5}, {0x00, 0x01, 0x05}},
        {std::vector<unsigned char>(300, 0), {0x00, 0xFF, 0x00, 0x2B}},
        {std::vector<unsigned char>(256, 0), {0x00, 0xFF}},
        {std::vector<unsigned char>(257, 0), {0x00, 0xFF, 0x00, 0x00}},
        {{}, {}},
        {{1, 2, 3}, {0x01, 0x02, 0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values.size());
        EXPECT_EQ(Encode(c.values), c.stream);
        // Filling with 0xAA shows that the decoder writes every element, zeros included.
        std::vector<unsigned char> back(c.values.size(), 0xAA);
        ZreDecompress(c.stream.data(), back.data(), back.size(), c.stream.size());
        EXPECT_EQ(back, c.values);
    }
}

TEST(ZeroRun, GoldenVectorsWiderTypes) {
    // Bytes are low first: 258 is 02 01, and the two zeros become one zero value with count 01.
    EXPECT_EQ(Encode(std::vector<unsigned short>{258, 0, 0}),
              (Bytes{0x02, 0x01, 0x00, 0x00, 0x01}));
    EXPECT_EQ(Encode(std::vector<unsigned int>{0x01020304u, 0}),
              (Bytes{0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0x00}));
    // -0.0 starts a run and its own bits, sign included, are stored; the second -0.0 is only
    // counted.
    EXPECT_EQ(Encode(std::vector<float>{-0.0f, -0.0f, 1.0f}),
              Cat({BytesOf(-0.0f), {0x01}, BytesOf(1.0f)}));
    EXPECT_EQ(Encode(std::vector<double>{0.0, 2.5}), Cat({BytesOf(0.0), {0x00}, BytesOf(2.5)}));
}

TEST(ZeroRun, NegativeZeroStartsRunAndDecodesRestAsPositiveZero) {
    const Bytes stream = Cat({BytesOf(-0.0f), {0x01}, BytesOf(1.0f)});
    std::vector<float> back(3, 9.0f);
    ZreDecompress(stream.data(), back.data(), 3, stream.size());
    EXPECT_TRUE(std::signbit(back[0]));
    // The first zero keeps its stored sign; the run's other zeros come from the decoder's clearing
    // of the buffer and read +0.
    EXPECT_EQ(back[0], 0.0f);
    EXPECT_FALSE(std::signbit(back[1]));
    EXPECT_EQ(back[1], 0.0f);
    EXPECT_EQ(back[2], 1.0f);
}

TEST(ZeroRun, NaNIsAValueNotARun) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Bytes stream = Encode(std::vector<double>{nan, nan, 0.0});
    // NaN never compares equal to zero, so each NaN is stored as a value; the trailing 0.0 gets
    // count 0.
    EXPECT_EQ(stream, Cat({BytesOf(nan), BytesOf(nan), BytesOf(0.0), {0x00}}));
}

TEST(ZeroRun, StrideSkipsValues) {
    const unsigned short values[] = {7, 1, 0, 1, 0, 1, 9, 1};
    Bytes out(32);
    out.resize(ZreCompress(values, 2, 4, out.data()));
    // Stride 2 takes indices 0, 2, 4 and 6, that is 7, 0, 0, 9: 07 00, then 00 00 with count 01,
    // then 09 00.
    EXPECT_EQ(out, (Bytes{0x07, 0x00, 0x00, 0x00, 0x01, 0x09, 0x00}));
}

struct DecodeError {
    Bytes stream;
    std::size_t count;
    const char* message;
};

TEST(ZeroRun, DecoderRefusesMismatchedStreams) {
    // Traces: 00 05 claims 6 values; a lone 07 is kept by the tail step; in 07 00 the final zero
    // lacks its count byte and is dropped; a lone 00 yields nothing.
    const DecodeError cases[] = {
        {{0x00, 0x05}, 3, "ZreDecompress(): decompressed 6 instead of 3 symbols\n"},
        {{0x07}, 2, "ZreDecompress(): decompressed 1 instead of 2 symbols\n"},
        {{0x07, 0x00}, 3, "ZreDecompress(): decompressed 1 instead of 3 symbols\n"},
        {{0x00}, 1, "ZreDecompress(): decompressed 0 instead of 1 symbols\n"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> out(c.count, 0xAA);
        try {
            ZreDecompress(c.stream.data(), out.data(), c.count, c.stream.size());
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // A run past the end is stored only up to the end.
    unsigned char guarded[4] = {0xAA, 0xAA, 0xAA, 0xEE};
    const Bytes run = {0x00, 0x05};
    EXPECT_THROW(ZreDecompress(run.data(), guarded, 3, run.size()), std::runtime_error);
    EXPECT_EQ(guarded[0], 0);
    EXPECT_EQ(guarded[2], 0);
    EXPECT_EQ(guarded[3], 0xEE);
}

TEST(ZeroRun, NullSourceAndEmptyCounts) {
    std::vector<unsigned short> out(4, 77);
    ZreDecompress<unsigned short>(nullptr, out.data(), 4, 0);
    EXPECT_EQ(out, (std::vector<unsigned short>(4, 0)));
    const Bytes any = {0x05, 0x06};
    // With a count of 0 the decoder returns before touching the null destination.
    ZreDecompress<unsigned short>(any.data(), nullptr, 0, any.size());
    EXPECT_EQ(ZreCompress<double>(nullptr, 1, 0, nullptr), 0u);
}

template <typename T>
class ZeroRunRoundTrip : public ::testing::Test {};
using ElementTypes = ::testing::Types<unsigned char, unsigned short, unsigned int, float, double>;
TYPED_TEST_SUITE(ZeroRunRoundTrip, ElementTypes);

template <typename T>
T RandomValue(std::mt19937& rng) {
    if constexpr (std::is_floating_point_v<T>) {
        switch (rng() % 8) {
        case 0:
            return -T(0);
        case 1:
            return std::numeric_limits<T>::quiet_NaN();
        case 2:
            return std::numeric_limits<T>::infinity();
        default:
            return T(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
        }
    } else {
        T v;
        do {
            v = T(rng());
        } while (v == 0);
        return v;
    }
}

template <typename T>
bool SameValue(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        // NaN never equals itself, so two NaNs count as the same value.
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
        return a == b;  // -0.0 may come back as +0.0
    } else {
        return a == b;
    }
}

TYPED_TEST(ZeroRunRoundTrip, RandomDataWithinBound) {
    using T = TypeParam;
    std::mt19937 rng(1234);
    // Density 0 and 1 give all zeros and no zeros; lengths 255 to 257 cross the 256 zeros that one
    // symbol can hold.
    for (double density : {0.0, 0.01, 0.05, 0.5, 1.0}) {
        for (std::size_t length : {0u, 1u, 255u, 256u, 257u, 513u}) {
            for (int repeat = 0; repeat < 4; ++repeat) {
                std::vector<T> values(length, T(0));
                for (auto& v : values)
                    if (std::uniform_real_distribution<double>(0, 1)(rng) < density)
                        v = RandomValue<T>(rng);
                // The extra 0xCD byte shows any write past the returned length.
                Bytes stream(ZreCompressBound(length, sizeof(T)) + 1, 0xCD);
                const std::size_t n = ZreCompress(values.data(), 1, length, stream.data());
                ASSERT_LE(n, ZreCompressBound(length, sizeof(T)));
                EXPECT_EQ(stream[n], 0xCD);
                // The element after length is a sentinel that the decoder must leave alone.
                std::vector<T> back(length + 1, T(42));
                ZreDecompress(stream.data(), back.data(), length, n);
                EXPECT_EQ(back[length], T(42));
                for (std::size_t i = 0; i < length; ++i)
                    ASSERT_TRUE(SameValue(values[i], back[i]))
                        << "density " << density << " length " << length << " index " << i;
            }
        }
    }
}

TYPED_TEST(ZeroRunRoundTrip, AlternatingZerosReachTheBound) {
    using T = TypeParam;
    for (std::size_t length : {1u, 2u, 255u, 513u}) {
        std::vector<T> values(length);
        // With 0, 1, 0, 1... there are (n+1)/2 zeros, each costing one count byte, which is
        // exactly the bound; for 255 unsigned shorts that is 510 + 128 = 638.
        for (std::size_t i = 0; i < length; ++i) values[i] = (i % 2) ? T(1) : T(0);
        Bytes stream(ZreCompressBound(length, sizeof(T)));
        EXPECT_EQ(ZreCompress(values.data(), 1, length, stream.data()),
                  ZreCompressBound(length, sizeof(T)));
    }
}

template <typename T>
class ZeroRunFromPositions : public ::testing::Test {};
using IntegerTypes = ::testing::Types<unsigned char, unsigned short, unsigned int>;
TYPED_TEST_SUITE(ZeroRunFromPositions, IntegerTypes);

// Runs of 255, 256 and 257 zeros (one, two count bytes) before, between and
// after the values, as well as random cells.
TYPED_TEST(ZeroRunFromPositions, GivesTheBytesOfTheDenseCell) {
    using T = TypeParam;
    std::vector<std::vector<T>> cells = {{}, {0}, {7}, {0, 0, 7, 0}};
    // For each run the cell grows in steps: zeros only, then a 3 after them, then as many zeros
    // again, then a 9 in front; 600 zeros need three symbols.
    for (std::size_t run : {255u, 256u, 257u, 600u}) {
        std::vector<T> cell(run, T(0));
        cells.push_back(cell);
        cell.push_back(T(3));
        cells.push_back(cell);
        cell.insert(cell.end(), run, T(0));
        cells.push_back(cell);
        cell.insert(cell.begin(), T(9));
        cells.push_back(cell);
    }
    std::mt19937 rng(77);
    for (double density : {0.002, 0.05, 0.5, 1.0})
        for (std::size_t length : {1u, 64u, 513u, 2000u}) {
            std::vector<T> cell(length, T(0));
            for (auto& v : cell)
                if (std::uniform_real_distribution<double>(0, 1)(rng) < density)
                    v = RandomValue<T>(rng);
            cells.push_back(cell);
        }
    for (const std::vector<T>& cell : cells) {
        std::vector<std::uint32_t> positions;
        std::vector<T> values;
        // Positions come out increasing and below the cell size, which ZreCompressSparse requires.
        for (std::size_t i = 0; i < cell.size(); ++i)
            if (cell[i] != T(0)) {
                positions.push_back(std::uint32_t(i));
                values.push_back(cell[i]);
            }
        Bytes stream(ZreCompressBound(cell.size(), sizeof(T)) + 1, 0xCD);
        const std::size_t n = ZreCompressSparse(positions.data(), values.data(), values.size(),
                                                cell.size(), stream.data());
        EXPECT_EQ(stream[n], 0xCD);
        stream.resize(n);
        // Compared with Encode of the dense cell, so both encoders must make the same bytes.
        EXPECT_EQ(stream, Encode(cell)) << cell.size() << " values, " << values.size() << " set";
    }
}

}  // namespace
