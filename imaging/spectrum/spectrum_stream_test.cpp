/*
 * Checks the spectrum stream from both sides: the envelope that WriteSpectrumStreamHeader writes
 * and ReadSpectrumStreamHeader reads, loading of compressed, sparse and legacy payloads, and
 * hand-written golden byte streams that tie writers and readers to an exact layout. MalformedCases
 * lists broken streams with the error text each must raise. FuzzSeeds builds well-formed streams
 * that the seed test stores and loads again. Both lists also feed the final test, which requires a
 * seekable stream, a MemoryReadBuffer and a whole in-memory vector to give the same outcome for
 * the same bytes. Headers, random blocks, images and hex conversion come from the shared stream
 * test support.
 */
#include "imaging/spectrum/spectrum_stream.h"

#include <gtest/gtest.h>

#include <boost/archive/binary_oarchive.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/spectrum_header_serialization.h"
#include "imaging/spectrum/testing/compressed_spectrum_image_test_access.h"
#include "imaging/spectrum/testing/stream_test_support.h"
#include "imaging/thread/multi_threaded_pool.h"

namespace {

using namespace Norwel::Imaging;
using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;
using Norwel::Imaging::Thread::SingleThreadedPool;

// Reference loader for most tests: a seekable std::istringstream over the bytes and a fresh
// single-threaded pool.
std::unique_ptr<SpectrumImageView> Load(const std::string& bytes) {
    SingleThreadedPool pool;
    std::istringstream is(bytes);
    return LoadSpectrumImage(pool, is);
}

// The envelope is the 8-byte magic, the 8-byte length L and the archive, in that order. Reading it
// back must leave the stream at the first payload byte, which is why `is >> rest` sees exactly
// "payload".
TEST(SpectrumStreamEnvelope, WritesMagicLengthAndArchive) {
    const SpectrumHeader h = MapHeader(SpectrumEncoding::UInt16, 3, 2, 8);
    std::ostringstream os;
    const std::int64_t written = WriteSpectrumStreamHeader(os, h);
    const std::string bytes = os.str();
    ASSERT_EQ(written, static_cast<std::int64_t>(bytes.size()));
    // The compressed magic's eight bytes, least significant first, as the little-endian layout
    // requires.
    EXPECT_EQ(Hex(bytes.substr(0, 8)), "8C 46 96 A3 48 B4 D7 18");
    // L counts only the archive, so it equals the written size less the 16 envelope bytes.
    EXPECT_EQ(bytes.substr(8, 8), UInt64Bytes(bytes.size() - 16));
    EXPECT_EQ(bytes.substr(16), SpectrumHeaderArchive(h));
    // The archive opens with the same three bytes as the golden portable header further down.
    EXPECT_EQ(Hex(bytes.substr(16, 3)), "7F 01 11");

    std::istringstream is(bytes + "payload");
    const SpectrumStreamHeader back = ReadSpectrumStreamHeader(is);
    EXPECT_EQ(back.magic, kCompressedStreamMagic);
    EXPECT_EQ(back.header, h);
    std::string rest;
    is >> rest;
    EXPECT_EQ(rest, "payload");
}

// L is declared five bytes longer than the archive, so the loader must skip the five filler bytes
// and take the cells after them. The expected data shows the filler was not read as cells.
TEST(SpectrumStreamEnvelope, LengthBeyondTheArchiveIsSkipped) {
    const SpectrumHeader h = MapHeader(SpectrumEncoding::UInt8, 2, 1, 2);
    const std::string archive = SpectrumHeaderArchive(h);
    const std::string padded = UInt64Bytes(kCompressedStreamMagic) +
                               UInt64Bytes(archive.size() + 5) + archive + "XXXXX" +
                               FromHex("00 00 02 00 07 09");
    auto image = Load(padded);
    EXPECT_EQ(Hex(AllData(*image)), "00 07 00 09");  // cell 1 is bin 1 of both pixels
}

// An image built with no cell data still streams a payload, and for 2 bins that payload is four
// zero bytes after the envelope.
TEST(SpectrumStreamEnvelope, EmptyCompressedImagePayload) {
    SingleThreadedPool pool;
    CompressedSpectrumImage image(pool, SpectrumEncoding::UInt8, 2, {2, 1}, {}, nullptr);
    const std::string bytes = StreamOf(image);
    const std::string envelope = SpectrumStreamEnvelope(image.GetHeader(), kCompressedStreamMagic);
    EXPECT_EQ(bytes, envelope + FromHex("00 00 00 00"));
}

// One round-trip configuration: an encoding, and whether MakeImage builds a sparse image or a
// compressed one.
struct RoundTripCase {
    SpectrumEncoding encoding;
    bool sparse;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << int(c.encoding) << (c.sparse ? "Sparse" : "Compressed");
}

class SpectrumStreamRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Builds a 7 x 5 map of 33 bins filled at density 0.15 from seed 11. GetSerializedSize and
// Write(ostream) must both equal the streamed length. Loading must restore the kind, the metadata
// and the values, and writing the loaded image again must reproduce the same bytes.
TEST_P(SpectrumStreamRoundTrip, LoadGivesBackDataHeaderAndSize) {
    const auto [encoding, sparse] = GetParam();
    const SpectrumHeader h = MapHeader(encoding, 7, 5, 33);
    const dynamic_spectrum_image_ref values = RandomBlock(encoding, 7, 5, 33, 0.15, 11);
    auto image = MakeImage(sparse, h, &values);
    const std::string bytes = StreamOf(*image);
    EXPECT_EQ(image->GetSerializedSize(), static_cast<std::int64_t>(bytes.size()));
    std::ostringstream again;
    EXPECT_EQ(image->Write(again), static_cast<std::int64_t>(bytes.size()));

    auto back = Load(bytes);
    // Both image kinds answer IsSparse with true, so the kind is told apart by the cast on the
    // next line.
    EXPECT_EQ(back->IsSparse(), true);
    // A compressed stream comes back as a CompressedSpectrumImage, and a sparse stream as some
    // other image type.
    EXPECT_EQ(dynamic_cast<CompressedSpectrumImage*>(back.get()) == nullptr, sparse);
    EXPECT_EQ(back->GetEncoding(), encoding);
    EXPECT_EQ(back->GetSize(), h.size);
    EXPECT_EQ(back->GetBinCount(), h.bin_count);
    EXPECT_EQ(back->GetSpectrumInfo(), h.info);
    EXPECT_EQ(AllData(*back), BlockBytes(values));
    EXPECT_EQ(StreamOf(*back), bytes);
}

// Five encodings, each once as a compressed image and once as a sparse image: ten cases.
const RoundTripCase round_trip_cases[] = {
    {SpectrumEncoding::UInt8, false},  {SpectrumEncoding::UInt16, false},
    {SpectrumEncoding::UInt32, false}, {SpectrumEncoding::Float, false},
    {SpectrumEncoding::Double, false}, {SpectrumEncoding::UInt8, true},
    {SpectrumEncoding::UInt16, true},  {SpectrumEncoding::UInt32, true},
    {SpectrumEncoding::Float, true},   {SpectrumEncoding::Double, true},
};

// Test names read like "Sparse3", giving the kind and the encoding's enum number instead of the
// raw bytes.
INSTANTIATE_TEST_SUITE_P(AllEncodings, SpectrumStreamRoundTrip,
                         ::testing::ValuesIn(round_trip_cases), [](const auto& info) {
                             return std::string(info.param.sparse ? "Sparse" : "Compressed") +
                                    std::to_string(static_cast<int>(info.param.encoding));
                         });

// Write(buffer, size) hands out the stream one piece at a time and returns how many bytes it
// filled. Piece sizes run from 1 byte to 100 bytes more than the whole stream.
TEST(SpectrumStreamRoundTrip, PiecewiseWriteConcatenatesToTheStreamAndStartsAgain) {
    const SpectrumHeader h = MapHeader(SpectrumEncoding::UInt16, 9, 4, 6);
    const dynamic_spectrum_image_ref values =
        RandomBlock(SpectrumEncoding::UInt16, 9, 4, 6, 0.3, 5);
    auto image = MakeImage(false, h, &values);
    const std::string whole = StreamOf(*image);
    for (std::size_t piece :
         {std::size_t(1), std::size_t(3), std::size_t(17), std::size_t(64), whole.size() + 100}) {
        // The second round must yield the whole stream again, so once the writer has handed out
        // the end it starts over from the first byte. With the largest piece, each round is a
        // single call.
        for (int round = 0; round < 2; ++round) {
            std::string joined;
            std::string buffer(piece, '\0');
            for (;;) {
                const std::int64_t got = image->Write(buffer.data(), buffer.size());
                ASSERT_GE(got, 0);
                joined.append(buffer.data(), static_cast<std::size_t>(got));
                // Stops once the whole stream has been gathered or the writer returns 0. The size
                // check keeps the loop from asking for more after the end, which would begin the
                // next pass.
                if (joined.size() >= whole.size() || got == 0) break;
            }
            ASSERT_EQ(joined, whole) << "pieces of " << piece << ", round " << round;
        }
    }
    // A null buffer or a zero size yields 0 bytes.
    EXPECT_EQ(image->Write(nullptr, 10), 0);
    char one = 0;
    EXPECT_EQ(image->Write(&one, 0), 0);
}

// Writes the header with boost's native binary_oarchive, the format the legacy magic selects.
std::string LegacyArchive(const SpectrumHeader& h) {
    std::ostringstream archive;
    {
        boost::archive::binary_oarchive oa(archive);
        oa << h;
    }
    std::string bytes = archive.str();
    // Index 33 is the long-size byte of the archive preamble: 8 bytes of signature length, the
    // 22-byte signature, 2 bytes of library version, then the int size at 32. Patching it makes
    // the archive claim a 4-byte long on any build.
    bytes[33] = 4;  // written where long has 4 bytes
    return bytes;
}

// L is 3 here, yet the payload still starts where the binary archive ends, because the legacy path
// ignores the length field.
TEST(SpectrumStreamLegacy, PayloadFollowsTheBinaryArchiveWhateverLengthSays) {
    const SpectrumHeader h = MapHeader(SpectrumEncoding::UInt8, 2, 1, 2);
    const std::string bytes = UInt64Bytes(kLegacyStreamMagic) + UInt64Bytes(3) + LegacyArchive(h) +
                              FromHex("02 00 05 00 00 00");
    auto image = Load(bytes);
    ASSERT_NE(dynamic_cast<CompressedSpectrumImage*>(image.get()), nullptr);
    EXPECT_EQ(image->GetSpectrumInfo(), h.info);
    EXPECT_EQ(Hex(AllData(*image)), "05 00 00 00");
}

// The first byte at which the header with an EDX part and the header without one differ is the
// optional's flag. Setting it to 22 must be refused rather than read as true.
TEST(SpectrumStreamLegacy, BooleanOtherThanZeroOrOneIsRefused) {
    SpectrumHeader with = MapHeader(SpectrumEncoding::UInt8, 1, 1, 1);
    SpectrumHeader without = with;
    without.info.acquisition.edx.reset();
    std::string bytes = LegacyArchive(with);
    const std::string other = LegacyArchive(without);
    const auto at = std::mismatch(bytes.begin(), bytes.end(), other.begin()).first - bytes.begin();
    ASSERT_EQ(bytes[at], 1);  // the EDX part's initialized flag
    bytes[at] = 22;
    ExpectThrowText(
        [&] { Load(UInt64Bytes(kLegacyStreamMagic) + UInt64Bytes(0) + bytes + FromHex("00 00")); },
        "boolean load failed");
}

// The header is written with kind Profile under the compressed magic, but the loaded compressed
// image reports Map.
TEST(SpectrumStreamLoad, CompressedImageIsAlwaysAMap) {
    SpectrumHeader h = MapHeader(SpectrumEncoding::UInt8, 1, 1, 1);
    h.kind = SpectrumKind::Profile;
    std::ostringstream os;
    WriteSpectrumStreamHeader(os, h);
    auto image = Load(os.str() + FromHex("00 00"));
    EXPECT_EQ(dynamic_cast<CompressedSpectrumImage&>(*image).GetHeader().kind, SpectrumKind::Map);
}

// ForwardOnlyBuffer cannot seek, so the loader cannot learn how many bytes are left. Both payload
// kinds must still load the same values, and a stream short by its last 3 bytes must throw
// std::runtime_error.
TEST(SpectrumStreamLoad, StreamsThatCannotSeekLoadTheSame) {
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "compressed");
        const SpectrumHeader h = MapHeader(SpectrumEncoding::UInt32, 5, 3, 70);
        const dynamic_spectrum_image_ref values = RandomBlock(h.encoding, 5, 3, 70, 0.1, 4);
        auto image = MakeImage(sparse, h, &values);
        const std::string bytes = StreamOf(*image);
        SingleThreadedPool pool;
        ForwardOnlyBuffer buffer(bytes);
        std::istream in(&buffer);
        auto back = LoadSpectrumImage(pool, in);
        EXPECT_EQ(AllData(*back), BlockBytes(values));

        ForwardOnlyBuffer cut(bytes.substr(0, bytes.size() - 3));
        std::istream cut_in(&cut);
        EXPECT_THROW(LoadSpectrumImage(pool, cut_in), std::runtime_error);
    }
    // The padding case again, now without seeking: the five filler bytes after the archive must be
    // skipped by reading them.
    const SpectrumHeader h = MapHeader(SpectrumEncoding::UInt8, 2, 1, 2);
    const std::string archive = SpectrumHeaderArchive(h);
    const std::string head =
        UInt64Bytes(kCompressedStreamMagic) + UInt64Bytes(archive.size() + 5) + archive;
    SingleThreadedPool pool;
    ForwardOnlyBuffer padded(head + "XXXXX" + FromHex("00 00 02 00 07 09"));
    std::istream padded_in(&padded);
    EXPECT_EQ(Hex(AllData(*LoadSpectrumImage(pool, padded_in))), "00 07 00 09");
    // Only two of the five filler bytes that L promises are present. Running out while skipping is
    // reported as the length error, not as a payload error.
    ForwardOnlyBuffer lying(head + "XX");
    std::istream lying_in(&lying);
    ExpectThrowText([&] { LoadSpectrumImage(pool, lying_in); },
                    "Invalid header in stream (length)");
}

// Three detector locations put an 8-byte count of 3 into the legacy archive. The first match of
// those bytes is taken as that count and replaced with 2^60, which no input could back.
TEST(SpectrumStreamLegacy, HugeCollectionCountIsRefused) {
    SpectrumHeader h = MapHeader(SpectrumEncoding::UInt8, 1, 1, 1);
    h.info.acquisition.edx.value().detector_locations.assign(3, {});
    std::string bytes = LegacyArchive(h);
    const std::string count_of_three = UInt64Bytes(3);
    const auto at = bytes.find(count_of_three);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 8, UInt64Bytes(1ull << 60));
    const std::string stream =
        UInt64Bytes(kLegacyStreamMagic) + UInt64Bytes(0) + bytes + FromHex("00 00");
    ExpectThrowText([&] { Load(stream); },
                    "collection count exceeds the bytes left in the archive");
    // The same refusal is expected from a stream that cannot seek, where the remaining byte count
    // is not available up front.
    ForwardOnlyBuffer forward(stream);
    std::istream in(&forward);
    SingleThreadedPool pool;
    ExpectThrowText([&] { LoadSpectrumImage(pool, in); },
                    "collection count exceeds the bytes left in the archive");

    // A count the input could hold is still bounded by what the elements cost.
    bytes.replace(at, 8, UInt64Bytes(5000));
    // 5000 x 40 zero bytes follow the archive. A DetectorLocation's five elements take 40 bytes in
    // the golden legacy table, so the input could hold 5000 of them and only the 4096-element
    // limit can refuse the count.
    const std::string padded =
        UInt64Bytes(kLegacyStreamMagic) + UInt64Bytes(0) + bytes + std::string(5000 * 40, '\0');
    ExpectThrowText([&] { Load(padded); },
                    "collection count 5000 exceeds the limit of 4096 elements");
}

// ---- streams byte for byte -------------------------------------------------
// Written out by hand from the stream, archive and payload layouts: a 2 x 1
// map of 3 unsigned 16-bit bins, pixel 0 holding (5, 0, 0), pixel 1 (0, 0, 258).

std::string Zeros(int n) {
    // Returns n "00 " groups, spaced like the tables so it can be concatenated into them.
    std::string out;
    for (int i = 0; i < n; ++i) out += "00 ";
    return out;
}

// Only the fields spelled out in the golden tables are set, and everything else keeps its default,
// so the hand-written archive bytes match a fresh header with these values.
SpectrumHeader GoldenHeader() {
    SpectrumHeader h;
    h.size = {2, 1};
    h.bin_count = 3;
    h.encoding = SpectrumEncoding::UInt16;
    h.info.offset = -12.5;
    h.info.dispersion = 10;
    h.info.end_energy = 17.5;
    h.kind = SpectrumKind::Map;
    return h;
}

// A dense 2 x 1 x 3 block with two nonzeros, indexed as at(x, y, bin): 5 in bin 0 of pixel 0 and
// 258 in bin 2 of pixel 1.
dynamic_spectrum_image_ref GoldenValues() {
    dynamic_spectrum_image_ref block = DenseBlock(SpectrumEncoding::UInt16, 2, 1, 3);
    block.get_spectrum_image_data<std::uint16_t>().at(0, 0, 0) = 5;
    block.get_spectrum_image_data<std::uint16_t>().at(1, 0, 2) = 258;
    return block;
}

// L = 66, then the portable archive of GoldenHeader().
const std::string kGoldenPortableHeader = "42 00 00 00 00 00 00 00 "  // L
                                          "7F 01 11 "  // archive header, library version 17
                                          "00 01 01 "  // SpectrumHeader: not tracked, version 1
                                          "01 03 "     // bin_count 3
                                          "01 01 "     // encoding 1
                                          "00 01 01 "  // spectrum_info, version 1
                                          "08 00 00 00 00 00 00 29 C0 "  // offset -12.5
                                          "08 00 00 00 00 00 00 24 40 "  // dispersion 10
                                          "08 00 00 00 00 00 80 31 40 "  // end_energy 17.5
                                          "00 01 04 "     // SpectrumAcquisitionInfo, version 4
                                          "00 00 00 00 "  // quantity_a, _e, _f, _c
                                          "00 01 01 00 "  // Optional<Edx>, version 1, not set
                                          "00 01 01 00 "  // Optional<Eels>, version 1, not set
                                          "00 00 00 "     // quantity_d, sample_holder, quantity_b
                                          "00 00 "        // size_2d<int>, version 0
                                          "01 02 01 01 "  // width 2, height 1
                                          "01 02 ";       // kind 2

// Compressed payload: one cell per bin, three in all, after the compressed magic and the shared
// portable header.
const std::string kGoldenCompressedStream =
    "8C 46 96 A3 48 B4 D7 18 " + kGoldenPortableHeader +
    "05 00 05 00 00 00 00 "  // bin 0: 5, then a zero and no more
    "03 00 00 00 01 "        // bin 1: a zero and one more
    "05 00 00 00 00 02 01";  // bin 2: a zero, then 258

// Sparse payload in the same layout SparsePayload builds: R and N as 32-bit counts, R row offsets,
// N bin indices, then N 16-bit values.
const std::string kGoldenSparseStream =
    "EA E5 B1 80 37 4D 64 9E " + kGoldenPortableHeader +
    "02 00 00 00 02 00 00 00 "  // R 2, N 2
    "00 00 00 00 01 00 00 00 "  // outer: pixel 0 from 0, pixel 1 from 1
    "00 00 00 00 02 00 00 00 "  // bins 0 and 2
    "05 00 02 01";              // 5, 258

// boost's stock binary archive as a 64-bit build with a 4-byte long wrote it
// (library version 17), the header with an EDX part of one location; the
// length field is not what the archive holds.
const std::string kGoldenLegacyStream =
    "00 08 E2 C8 6F A1 B0 43 "
    "05 00 00 00 00 00 00 00 "  // L, unused
    "16 00 00 00 00 00 00 00 "  // signature length 22
    "73 65 72 69 61 6C 69 7A 61 74 69 6F 6E 3A 3A 61 72 63 68 69 76 "
    "65 "              // "serialization::archive"
    "11 00 "           // library version 17
    "04 04 04 08 "     // sizes of int, long, float, double
    "01 00 00 00 "     // 1 as an int
    "00 01 00 00 00 "  // SpectrumHeader: not tracked, version 1
    "03 00 00 00 "     // bin_count
    "01 00 00 00 "     // encoding
    "00 01 00 00 00 "  // spectrum_info
    "00 00 00 00 00 00 29 C0 00 00 00 00 00 00 24 40 00 00 00 00 00 "
    "80 31 40 "
    "00 04 00 00 00 " +         // SpectrumAcquisitionInfo
    Zeros(32) +                 // quantity_a, _e, _f, _c
    "00 01 00 00 00 01 "        // Optional<Edx>, set
    "00 07 00 00 00 "           // EdxSpectrumAcquisitionInfo
    "00 00 00 00 00 "           // location vector, version 0
    "01 00 00 00 00 00 00 00 "  // count 1
    "01 00 00 00 "              // item version 1
    "00 01 00 00 00 " +         // DetectorLocation
    Zeros(40) +                 // its five elements
    "9A 99 99 99 99 99 3C 40 " +
    Zeros(8) +                                // resolution_sigma 28.6, quantity_g
    "9A 99 99 99 99 99 E9 3F " + Zeros(40) +  // quantity_h 0.8, integer_b ... acquisition_time
    "79 E9 26 31 08 AC BC 3F " + Zeros(4) +
    Zeros(40) +                 // fano_factor 0.112, preset, quantity_f ... _d
    "00 01 00 00 00 00 " +      // Optional<Eels>, not set
    Zeros(20) +                 // quantity_d, sample_holder, quantity_b
    "00 00 00 00 00 "           // size_2d<int>
    "02 00 00 00 01 00 00 00 "  // width, height
    "02 00 00 00 "              // kind
    "05 00 05 00 00 00 00 03 00 00 00 01 05 00 00 00 00 02 01";

// Both image kinds must write their golden stream exactly, and GetSerializedSize must equal its
// decoded length.
TEST(SpectrumStreamGolden, WritersProduceTheStreamsByteForByte) {
    const SpectrumHeader h = GoldenHeader();
    const dynamic_spectrum_image_ref values = GoldenValues();
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse" : "compressed");
        auto image = MakeImage(sparse, h, &values);
        const std::string& expected = sparse ? kGoldenSparseStream : kGoldenCompressedStream;
        EXPECT_EQ(Hex(StreamOf(*image)), expected);
        EXPECT_EQ(image->GetSerializedSize(), static_cast<std::int64_t>(FromHex(expected).size()));
    }
    std::ostringstream os;
    EXPECT_EQ(WriteSpectrumStreamHeader(os, h), 16 + 66);
    // The envelope alone is the magic plus the first 8 + 66 bytes of the portable table. At 3
    // characters per byte, without the final space, that is 74 × 3 − 1 = 221 characters.
    EXPECT_EQ(Hex(os.str()),
              "8C 46 96 A3 48 B4 D7 18 " + kGoldenPortableHeader.substr(0, 66 * 3 + 8 * 3 - 1));
}

// Reads the three golden streams, one for each magic, through both ReadSpectrumStreamHeader and
// the full loader.
TEST(SpectrumStreamGolden, ReadersTakeTheStreamsOfEveryMagic) {
    // An optional read as not set keeps no detector locations.
    SpectrumHeader portable_header = GoldenHeader();
    // The portable tables write Optional<Edx> as not set, so the expected header has no EDX part.
    portable_header.info.acquisition.edx.reset();
    SpectrumHeader legacy_header = GoldenHeader();
    // The legacy table sets Optional<Edx>, so the expected header holds an EDX part built from
    // EdxSpectrumAcquisitionInfo's defaults.
    legacy_header.info.acquisition.edx.set_value(EdxSpectrumAcquisitionInfo{});
    const struct {
        const char* name;
        std::string stream;
        std::uint64_t magic;
        SpectrumHeader header;
        bool compressed;
    } cases[] = {
        {"compressed", kGoldenCompressedStream, kCompressedStreamMagic, portable_header, true},
        {"sparse", kGoldenSparseStream, kSparseStreamMagic, portable_header, false},
        {"legacy", kGoldenLegacyStream, kLegacyStreamMagic, legacy_header, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = FromHex(c.stream);
        std::istringstream is(bytes);
        const SpectrumStreamHeader envelope = ReadSpectrumStreamHeader(is);
        EXPECT_EQ(envelope.magic, c.magic);
        EXPECT_EQ(envelope.header, c.header);
        // After the envelope, the stream must sit exactly at the payload. That leaves 19 bytes for
        // the compressed cells (7 + 5 + 7, as in the legacy stream) and 28 bytes for the sparse
        // payload (8 + 8 + 8 + 4).
        EXPECT_EQ(bytes.size() - static_cast<std::size_t>(is.tellg()), c.compressed ? 19u : 28u);

        auto image = Load(bytes);
        // The compressed and legacy magics both give a CompressedSpectrumImage, while the sparse
        // magic gives the 16-bit typed sparse image.
        EXPECT_EQ(dynamic_cast<CompressedSpectrumImage*>(image.get()) != nullptr, c.compressed);
        EXPECT_EQ(dynamic_cast<SparseSpectrumImageTyped<std::uint16_t>*>(image.get()) != nullptr,
                  !c.compressed);
        EXPECT_EQ(image->GetSpectrumInfo(), c.header.info);
        EXPECT_EQ(AllData(*image), BlockBytes(GoldenValues()));
    }
}

// ---- malformed streams ----------------------------------------------------

std::string Envelope(const SpectrumHeader& h, std::uint64_t magic) {
    return SpectrumStreamEnvelope(h, magic);
}

// Writes R and N as 32-bit values, each outer entry and each inner entry as 32 bits, then appends
// the value bytes as given. Nothing is checked against R or N, so inconsistent payloads can be
// built on purpose.
std::string SparsePayload(std::uint32_t r, std::uint32_t n,
                          std::initializer_list<std::uint32_t> outer,
                          std::initializer_list<std::uint32_t> inner, const std::string& values) {
    std::string out = UInt32Bytes(r) + UInt32Bytes(n);
    for (std::uint32_t o : outer) out += UInt32Bytes(o);
    for (std::uint32_t i : inner) out += UInt32Bytes(i);
    return out + values;
}

// One broken stream, a name for the trace, and the text its error must carry.
struct MalformedCase {
    const char* name;
    std::string bytes;
    std::string message;
};

// The base header is a 2 x 1 UInt8 map of 4 bins. A sparse payload therefore needs R = 2 row
// offsets, bin indices 0 to 3, and one byte per value, so "A" and "B" are single values.
std::vector<MalformedCase> MalformedCases() {
    const SpectrumHeader small = MapHeader(SpectrumEncoding::UInt8, 2, 1, 4);  // R = 2, 4 bins
    const std::string sparse = Envelope(small, kSparseStreamMagic);
    const std::string compressed = Envelope(small, kCompressedStreamMagic);
    const std::string archive = SpectrumHeaderArchive(small);
    SpectrumHeader bad_encoding = small;
    // An encoding number that the encoding switch does not handle.
    bad_encoding.encoding = SpectrumEncoding(7);
    SpectrumHeader huge = small;
    // Each dimension fits an int, but the shape as a whole must still be refused.
    huge.size = {65535, 65535};
    huge.bin_count = 65536;
    SpectrumHeader negative = small;
    negative.size.width = -1;
    const std::string sparse_error = "SparseSpectrumImage: invalid payload: ";
    // Length errors cover an L past the end of the stream and an archive cut before L bytes. An L
    // four bytes short of the archive shows up instead as the archive's own input stream error.
    // The sparse checks require the first row offset to be 0, offsets never to fall or pass N, and
    // bin indices to stay below the bin count and rise strictly within a pixel. N = 2^31 is
    // refused outright, while a large N the stream cannot hold fails when the indices run out.
    return {
        {"empty", "", "Invalid header in stream (magic)"},
        {"eight zero bytes", std::string(8, '\0'), "Invalid header in stream (magic)"},
        {"magic cut short", compressed.substr(0, 5), "Invalid header in stream (magic)"},
        {"unknown magic", UInt64Bytes(0x18D7B448A396468Dull) + compressed.substr(8),
         "Invalid header in stream (magic)"},
        {"length cut short", compressed.substr(0, 12), "Invalid header in stream (length)"},
        {"length beyond the stream",
         UInt64Bytes(kCompressedStreamMagic) + UInt64Bytes(1ull << 40) + archive,
         "Invalid header in stream (length)"},
        {"length short of the archive",
         UInt64Bytes(kCompressedStreamMagic) + UInt64Bytes(archive.size() - 4) + archive +
             std::string(64, '\0'),
         "input stream error"},
        {"archive cut short", compressed.substr(0, 40), "Invalid header in stream (length)"},
        {"bad archive signature",
         UInt64Bytes(kSparseStreamMagic) + UInt64Bytes(3) + FromHex("7E 01 11"),
         "invalid signature"},
        {"bad encoding", Envelope(bad_encoding, kCompressedStreamMagic),
         "SWITCH_SPECTRUMENCODING: Encoding not implemented"},
        {"bad sparse encoding", Envelope(bad_encoding, kSparseStreamMagic),
         "SWITCH_SPECTRUMENCODING: Encoding not implemented"},
        {"huge shape", Envelope(huge, kCompressedStreamMagic), "Invalid spectrum image shape"},
        {"negative width", Envelope(negative, kSparseStreamMagic), "Invalid spectrum image shape"},
        {"no cells", compressed, "CompressedSpectrumImage: Could not read all data from file"},
        {"cell cut short", compressed + FromHex("00 00 05 00 01 02"),
         "CompressedSpectrumImage: Could not read all data from file"},
        {"cell length cut short", compressed + FromHex("00"),
         "CompressedSpectrumImage: Could not read all data from file"},
        {"sparse counts missing", sparse + FromHex("02 00 00"),
         sparse_error + "cut short in its counts"},
        {"sparse R differs", sparse + SparsePayload(3, 0, {0, 0, 0}, {}, ""),
         sparse_error + "R=3 differs"},
        {"sparse N beyond the stream", sparse + SparsePayload(2, 0x7FFFFFF0u, {0, 0}, {1, 2}, ""),
         sparse_error + "cut short in the bin indices"},
        {"sparse N beyond any matrix", sparse + SparsePayload(2, 0x80000000u, {0, 0}, {}, ""),
         sparse_error + "N=2147483648"},
        {"sparse first offset not zero", sparse + SparsePayload(2, 1, {1, 1}, {0}, "A"),
         sparse_error + "row offset 0"},
        {"sparse offsets fall", sparse + SparsePayload(2, 2, {0, 3}, {0, 1}, "AB"),
         sparse_error + "row offset 1"},
        {"sparse offset beyond N", sparse + SparsePayload(2, 1, {0, 2}, {0}, "A"),
         sparse_error + "row offset 1"},
        {"sparse bin index at bin count", sparse + SparsePayload(2, 1, {0, 0}, {4}, "A"),
         sparse_error + "bin index 4"},
        {"sparse negative bin index", sparse + SparsePayload(2, 1, {0, 1}, {0xFFFFFFFFu}, "A"),
         sparse_error + "bin index -1"},
        {"sparse bins out of order", sparse + SparsePayload(2, 2, {0, 0}, {2, 1}, "AB"),
         sparse_error + "bin index 1"},
        {"sparse repeated bin", sparse + SparsePayload(2, 2, {0, 0}, {2, 2}, "AB"),
         sparse_error + "bin index 2"},
        {"sparse offsets cut short", sparse + SparsePayload(2, 1, {0}, {}, ""),
         sparse_error + "cut short in the row offsets"},
        {"sparse values cut short", sparse + SparsePayload(2, 2, {0, 1}, {0, 3}, "A"),
         sparse_error + "cut short in the values"},
    };
}

// Every case goes through the seekable reference loader.
TEST(SpectrumStreamLoad, MalformedStreamsAreRefusedWithAClearError) {
    for (const MalformedCase& c : MalformedCases()) {
        SCOPED_TRACE(c.name);
        ExpectThrowText([&] { Load(c.bytes); }, c.message);
    }
}

// The matrix is indexed (pixel, bin): pixel 0 holds 1.5 in bin 3 and pixel 1 holds -2.0 in bin 0,
// two stored entries in all. The float bytes are copied from host memory.
TEST(SpectrumStreamLoad, SparseStreamYieldsTheTypedImage) {
    const SpectrumHeader h = MapHeader(SpectrumEncoding::Float, 2, 1, 4);
    float values[] = {1.5f, -2.0f};
    std::string payload =
        SparsePayload(2, 2, {0, 1}, {3, 0}, std::string(reinterpret_cast<char*>(values), 8));
    auto image = Load(Envelope(h, kSparseStreamMagic) + payload);
    auto* typed = dynamic_cast<SparseSpectrumImageTyped<float>*>(image.get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->GetMatrix().coeff(0, 3), 1.5f);
    EXPECT_EQ(typed->GetMatrix().coeff(1, 0), -2.0f);
    EXPECT_EQ(typed->GetMatrix().nonZeros(), 2);
}

// ---- fuzz seeds ------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> FuzzSeeds() {
    // Four written images, 4 x 3 maps of 6 bins at density 0.2 from seed 2, plus two legacy
    // streams. The first element of each pair is also the seed's file name.
    std::vector<std::pair<std::string, std::string>> seeds;
    struct Kind {
        const char* name;
        SpectrumEncoding encoding;
        bool sparse;
    } kinds[] = {{"compressed_u8", SpectrumEncoding::UInt8, false},
                 {"compressed_float", SpectrumEncoding::Float, false},
                 {"sparse_u16", SpectrumEncoding::UInt16, true},
                 {"sparse_double", SpectrumEncoding::Double, true}};
    for (const Kind& k : kinds) {
        const dynamic_spectrum_image_ref values = RandomBlock(k.encoding, 4, 3, 6, 0.2, 2);
        auto image = MakeImage(k.sparse, MapHeader(k.encoding, 4, 3, 6), &values);
        seeds.emplace_back(k.name, StreamOf(*image));
    }
    // The legacy seed's L is 0, which the legacy path ignores.
    seeds.emplace_back("legacy_u8", UInt64Bytes(kLegacyStreamMagic) + UInt64Bytes(0) +
                                        LegacyArchive(MapHeader(SpectrumEncoding::UInt8, 2, 1, 2)) +
                                        FromHex("02 00 05 00 03 00 00 01 09"));
    seeds.emplace_back("legacy_u16_edx", FromHex(kGoldenLegacyStream));
    return seeds;
}

// The fuzzer's seed files come from here: NORWEL_WRITE_FUZZ_SEEDS=1 rewrites them.
TEST(SpectrumStreamFuzzSeeds, SeedsLoad) {
    const std::filesystem::path dir = NORWEL_STREAM_SEED_DIR;
    // Only the variable's presence is tested, so any value turns on writing the seed files.
    const bool write = std::getenv("NORWEL_WRITE_FUZZ_SEEDS") != nullptr;
    if (write) std::filesystem::create_directories(dir);
    for (const auto& [name, bytes] : FuzzSeeds()) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(Load(bytes));
        if (write) {
            std::ofstream(dir / name, std::ios::binary) << bytes;
        } else if (std::filesystem::exists(dir / name)) {
            std::ifstream in(dir / name, std::ios::binary);
            const std::string stored((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
            EXPECT_NO_THROW(Load(stored));
        }
    }
}

// What a load gives, or why it refused.
template <class F>
std::string Outcome(F&& load) {
    // Turns a load into one comparable string, either the data bytes or "refused: " followed by
    // the message, so success and failure are compared by plain equality.
    try {
        return AllData(*load());
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
}

// Bytes in memory load as the same bytes through any stream: read through a
// MemoryReadBuffer, or handed over whole (compressed cells then keep the
// stream's own bytes, no copy), whole or cut, well formed or not.
TEST(SpectrumStreamLoad, StreamsInMemoryLoadAsThroughAnyStream) {
    // Each seed is used whole, one byte short, five bytes short and cut in half, and every
    // malformed case is added. The seekable loader's outcome is the expected one for each.
    std::vector<std::string> streams;
    for (const auto& seed : FuzzSeeds())
        for (const std::size_t size : {seed.second.size(), seed.second.size() - 1,
                                       seed.second.size() - 5, seed.second.size() / 2})
            streams.push_back(seed.second.substr(0, size));
    for (const MalformedCase& c : MalformedCases()) streams.push_back(c.bytes);
    SingleThreadedPool pool;
    for (const std::string& bytes : streams) {
        SCOPED_TRACE(Hex(bytes.substr(0, 24)));
        const std::string expected = Outcome([&] { return Load(bytes); });
        EXPECT_EQ(Outcome([&] {
                      MemoryReadBuffer buffer(bytes.data(), bytes.size());
                      std::istream in(&buffer);
                      return LoadSpectrumImage(pool, in);
                  }),
                  expected);
        EXPECT_EQ(
            Outcome([&] {
                auto image = LoadSpectrumImage(pool, std::vector<char>(bytes.begin(), bytes.end()));
                // An image built from a whole vector must report zero from LoadBlockCount.
                if (auto* cells = dynamic_cast<CompressedSpectrumImage*>(image.get())) {
                    EXPECT_EQ(CompressedSpectrumImageTestAccess::Cells(*cells).LoadBlockCount(),
                              0u);
                }
                return image;
            }),
            expected);
    }
}

}  // namespace
