/*
 * Tests the spectrum header byte layout through the portable archive: exact bytes for a worked
 * header, round trips, and class information written once per class. Fixture builds older record
 * versions by hand. It writes each value the way the portable archive does, as a count byte
 * followed by the low-order bytes, so tests can feed layouts the writer no longer emits. Save and
 * Load wrap one value in a fresh archive each time. Other tests check that truncated or oversized
 * input fails, that records stay untracked when written through pointers, and that the legacy
 * binary reader accepts what boost's stock reader refuses.
 */
#include "imaging/spectrum/spectrum_header_serialization.h"

#include <gtest/gtest.h>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>

#include "imaging/portable_archive/portable_archive.h"
#include "imaging/portable_archive/testing/hex_test_support.h"
#include "imaging/spectrum/legacy_binary_iarchive.h"

namespace {

using namespace Norwel::Imaging::Spectrum;
using Norwel::Imaging::PortableArchive::portable_iarchive;
using Norwel::Imaging::PortableArchive::portable_oarchive;
using Location = EdxSpectrumAcquisitionInfo::DetectorLocation;
using Norwel::Imaging::Testing::FromHex;
using Norwel::Imaging::Testing::Hex;

// Archive bytes built by hand for record versions the writer no longer produces.
class Fixture {
public:
    // Appends bytes as given, for preambles, flags and other fixed parts.
    Fixture& Raw(const std::string& hex) {
        bytes_ += FromHex(hex);
        return *this;
    }
    // Writes a signed count of significant bytes, then those bytes low first. 1000 gives count 2
    // and bytes E8 03. -5 gives count -1 (FF) and byte FB. Zero is the single byte 00.
    Fixture& Int(std::int64_t v) {
        if (v == 0) return Raw("00");
        int n = 0;
        std::int64_t rest = v;
        do {
            rest >>= 8;
            ++n;
        } while (rest != (v < 0 ? -1 : 0));
        bytes_.push_back(static_cast<char>(v < 0 ? -n : n));
        for (int i = 0; i < n; ++i)
            bytes_.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
        return *this;
    }
    // Writes the raw IEEE bit pattern: a count byte, then the low-order bytes, with high-order
    // zero bytes dropped. 0.0 becomes the single byte 00, and a value whose top byte is nonzero
    // keeps all 8 bytes.
    Fixture& Double(double d) {
        const auto bits = std::bit_cast<std::uint64_t>(d);
        if (bits == 0) return Raw("00");
        int n = 8;
        while ((bits >> (8 * (n - 1))) == 0) --n;
        bytes_.push_back(static_cast<char>(n));
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>(bits >> (8 * i)));
        return *this;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    // Starts with the three archive-header bytes the writer emits, so Load can open a Fixture's
    // bytes directly.
    std::string bytes_ = FromHex("7F 01 11");
};

// The archive lives in an inner scope so that it is destroyed, and has finished writing, before
// os.str() is read.
template <class T>
std::string Save(const T& value) {
    std::ostringstream os;
    {
        portable_oarchive oa(os);
        oa << value;
    }
    return os.str();
}

template <class T>
T Load(const std::string& bytes, T value = T{}) {
    std::istringstream is(bytes);
    portable_iarchive ia(is, boost::archive::no_codecvt);
    ia >> value;
    return value;
}

// EDX is set and EELS is unset, so one header exercises both Optional paths.
SpectrumHeader ExampleHeader() {
    SpectrumHeader h;
    h.bin_count = 4096;
    h.encoding = SpectrumEncoding::UInt16;
    h.info.offset = 0.0;
    h.info.dispersion = 10.0;
    h.info.end_energy = 40960.0;
    SpectrumAcquisitionInfo& a = h.info.acquisition;
    a.quantity_a = 1.0;
    a.quantity_c = -1.0;
    a.quantity_b = 0.5;
    a.sample_holder = SampleHolder::DoubleTilt;
    EdxSpectrumAcquisitionInfo edx;
    // Aggregate order is quantity_a, quantity_b, incident_angle, distance_to_sample, quantity_c.
    // The stream writes quantity_a, incident_angle, quantity_b, so the bytes show 1, 2, -2.
    edx.detector_locations = {Location{1.0, -2.0, 2.0, 0.0, 0.0}};
    edx.quantity_h = 0.25;
    edx.integer_b = 1000;
    edx.integer_c = -5;
    edx.acquisition_time = 0.5;
    edx.fano_factor = 4.0;
    edx.preset = EdxDetectorPreset::Preset3;
    edx.integer_a = 7;
    a.edx.set_value(edx);
    h.size = {256, 128};
    h.kind = SpectrumKind::Map;
    return h;
}

// The expected string spells out the whole current layout. Changing any serialize order, version
// constant or default written here changes these bytes.
TEST(HeaderArchive, WorkedExampleBytes) {
    const std::string expected =
        "7F 01 11 "                    // archive header, library version 17
        "00 01 01 "                    // SpectrumHeader: not tracked, version 1
        "02 00 10 "                    // bin_count 4096
        "01 01 "                       // encoding 1
        "00 01 01 "                    // spectrum_info
        "00 "                          // offset 0
        "08 00 00 00 00 00 00 24 40 "  // dispersion 10
        "08 00 00 00 00 00 00 E4 40 "  // end_energy 40960
        "00 01 04 "                    // SpectrumAcquisitionInfo, version 4
        "08 00 00 00 00 00 00 F0 3F "  // quantity_a 1
        "00 00 "                       // quantity_e, quantity_f
        "08 00 00 00 00 00 00 F0 BF "  // quantity_c -1
        "00 01 01 01 54 "              // Optional<Edx>, initialized
        "00 01 07 "                    // EdxSpectrumAcquisitionInfo, version 7
        "00 00 01 01 01 01 "           // location vector: version 0, count 1, item version 1
        "00 01 01 "                    // DetectorLocation, version 1
        "08 00 00 00 00 00 00 F0 3F "  // element 0: 1
        "08 00 00 00 00 00 00 00 40 "  // element 2 (incident angle): 2
        "08 00 00 00 00 00 00 00 C0 "  // element 1: -2
        "00 00 "                       // elements 3, 4
        "08 9A 99 99 99 99 99 3C 40 "  // resolution_sigma 28.6
        "00 "                          // quantity_g
        "08 00 00 00 00 00 00 D0 3F "  // quantity_h 0.25
        "02 E8 03 "                    // integer_b 1000
        "00 "                          // quantity_a
        "FF FB "                       // integer_c -5
        "00 "                          // quantity_c
        "08 00 00 00 00 00 00 E0 3F "  // acquisition_time 0.5
        "08 00 00 00 00 00 00 10 40 "  // fano_factor 4
        "01 03 "                       // preset 3
        "00 00 "                       // quantity_f, quantity_e
        "01 07 "                       // integer_a 7
        "00 00 "                       // quantity_b, quantity_d
        "00 01 01 00 "                 // Optional<Eels>, not initialized
        "00 "                          // quantity_d
        "01 01 "                       // sample_holder 1
        "08 00 00 00 00 00 00 E0 3F "  // quantity_b 0.5
        "00 00 "                       // size_2d<int>, version 0
        "02 00 01 01 80 "              // width 256, height 128
        "01 02";                       // kind 2
    EXPECT_EQ(Hex(Save(ExampleHeader())), expected);
    EXPECT_EQ(Load<SpectrumHeader>(FromHex(expected)), ExampleHeader());
}

// Loading into a fresh header rebuilds the EDX record as T{}. The unarchived fields therefore come
// back as their defaults, not as the values set here.
TEST(HeaderArchive, RoundTripKeepsEveryStoredFieldAndDropsTheOthers) {
    SpectrumHeader h = ExampleHeader();
    EdxSpectrumAcquisitionInfo& edx = h.info.acquisition.edx.value();
    edx.detector_locations = {Location{0.1, 0.2, 0.3, 0.4, 0.5}, Location{1, 2, 3, 4, 5},
                              Location{-1, -2, -3, -4, -5}};
    edx.quantity_a = 1.5;
    edx.quantity_b = 2.5;
    edx.quantity_c = 3.5;
    edx.quantity_d = 4.5;
    edx.quantity_e = 5.5;
    edx.quantity_f = 6.5;
    edx.quantity_g = 7.5;
    edx.detector_variant = 1;
    edx.family_constant_a = 9;
    edx.family_constant_b = 10;
    edx.family_constant_c = 11;
    h.info.acquisition.eels.set_value({SpectrumEELSDetectorType2, 1.25, 2.25, 3.25});
    h.info.acquisition.quantity_d = -7;
    h.info.acquisition.quantity_e = 0.125;
    h.info.acquisition.quantity_f = 1e300;

    // Only the unarchived fields differ from the saved header; every archived field must match
    // exactly.
    SpectrumHeader expected = h;
    expected.info.acquisition.edx.value().detector_variant = 0;
    expected.info.acquisition.edx.value().family_constant_a = 0;
    expected.info.acquisition.edx.value().family_constant_b = 0;
    expected.info.acquisition.edx.value().family_constant_c = 0;
    EXPECT_EQ(Load<SpectrumHeader>(Save(h)), expected);
}

// Class information is written once per class per archive. Three locations share one preamble, and
// a second header in the same archive reuses the first one's.
TEST(HeaderArchive, PreamblesComeOnceAndOnlyForWrittenClasses) {
    SpectrumHeader h = ExampleHeader();
    h.info.acquisition.edx.value().detector_locations.assign(3, Location{});
    const std::string three = Hex(Save(h));
    // One location preamble before three all-zero locations.
    EXPECT_NE(three.find("01 03 01 01 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 08"),
              std::string::npos)
        << three;

    SpectrumHeader no_edx = ExampleHeader();
    no_edx.info.acquisition.edx.reset();
    const std::string bytes = Hex(Save(no_edx));
    // Each unset Optional still writes its own preamble and a false flag. Since no EDX record is
    // written, its preamble bytes never appear.
    EXPECT_NE(bytes.find("00 01 01 00 00 01 01 00"), std::string::npos)
        << bytes;  // both optionals unset
    EXPECT_EQ(bytes.find("00 01 07"), std::string::npos);

    // Two headers in one archive: the second carries no preamble at all.
    std::ostringstream os;
    {
        portable_oarchive oa(os);
        oa << no_edx << no_edx;
    }
    // Dropping the first three bytes, the archive header, lines the two streams up. The second
    // header then starts directly with bin_count.
    const std::string single = Save(no_edx).substr(3);
    const std::string both = os.str().substr(3);
    ASSERT_GT(both.size(), single.size());
    EXPECT_EQ(both.substr(0, single.size()), single);
    EXPECT_EQ(Hex(both.substr(single.size(), 3)), "02 00 10");  // straight to bin_count
}

// In version 5 the tail stops after quantity_f and quantity_e, so integer_a keeps its default 0.
// Each azimuth pairs with the shared elevation 0.5.
TEST(HeaderArchive, EdxVersion5SpreadsTheSharedElevation) {
    Fixture f;
    f.Raw("00 01 01 01 54 00 01 05")  // Optional (v1), initialized; Edx version 5
        .Raw("01 02 00")
        .Double(1.0)
        .Double(2.0)   // azimuths: count 2, item version 0
        .Double(28.6)  // resolution_sigma
        .Double(0.5)   // shared elevation
        .Double(3)
        .Double(4)
        .Int(5)
        .Double(6)
        .Int(7)
        .Double(8)
        .Double(9)
        .Double(0.2)  // fano_factor
        .Int(2)       // preset
        .Double(10)
        .Double(11);
    // Reads an Optional on its own, so the Fixture begins with the Optional preamble.
    const auto edx = Load<Norwel::Imaging::Optional<EdxSpectrumAcquisitionInfo>>(f.Bytes());
    ASSERT_TRUE(edx.has_value());
    const EdxSpectrumAcquisitionInfo& e = edx.value();
    ASSERT_EQ(e.detector_locations.size(), 2u);
    EXPECT_EQ(e.detector_locations[0], (Location{0.5, 1.0, 0, 0, 0}));
    EXPECT_EQ(e.detector_locations[1], (Location{0.5, 2.0, 0, 0, 0}));
    EXPECT_EQ(e.quantity_g, 3);
    EXPECT_EQ(e.quantity_h, 4);
    EXPECT_EQ(e.integer_b, 5);
    EXPECT_EQ(e.quantity_a, 6);
    EXPECT_EQ(e.integer_c, 7);
    EXPECT_EQ(e.quantity_c, 8);
    EXPECT_EQ(e.acquisition_time, 9);
    EXPECT_EQ(e.fano_factor, 0.2);
    EXPECT_EQ(e.preset, EdxDetectorPreset::Preset2);
    EXPECT_EQ(e.quantity_f, 10);
    EXPECT_EQ(e.quantity_e, 11);
    EXPECT_EQ(e.integer_a, 0);
}

// Version 1 stores neither fano_factor nor preset, and reads past its single azimuth and
// elevation. The rebuilt record's defaults, one zero location included, stay.
TEST(HeaderArchive, EdxVersion1KeepsDefaultsForLaterFields) {
    Fixture f;
    f.Raw("00 01 01 01 54 00 01 01")
        .Double(0.7)  // one detector's azimuth, read past
        .Double(30)
        .Double(0.9)
        .Double(1)
        .Double(2)
        .Int(3)
        .Double(4)
        .Int(5)
        .Double(6)
        .Double(7);
    const auto edx = Load<Norwel::Imaging::Optional<EdxSpectrumAcquisitionInfo>>(f.Bytes());
    const EdxSpectrumAcquisitionInfo& e = edx.value();
    EXPECT_EQ(e.resolution_sigma, 30);
    EXPECT_EQ(e.fano_factor, 0.112);
    EXPECT_EQ(e.preset, EdxDetectorPreset::Preset0);
    ASSERT_EQ(e.detector_locations.size(), 1u);
    EXPECT_EQ(e.detector_locations[0], Location{});
    EXPECT_EQ(e.acquisition_time, 7);
}

TEST(HeaderArchive, OldAcquisitionInfoOptionalAndLocationVersions) {
    // SpectrumAcquisitionInfo v1 around an Optional<Edx> of v0 (with its item version) holding an
    // Edx v7 whose two locations are of version 0 and store nothing; Optional<Eels> v0 unset.
    Fixture f;
    f.Raw("00 01 01")  // SpectrumAcquisitionInfo version 1
        .Double(1)
        .Double(2)
        .Double(3)
        .Double(4)
        .Raw("00 00 01 54 01 05")              // Optional v0, initialized, item version 5
        .Raw("00 01 07 00 00 01 02 00 00 00")  // Edx v7; vector v0, count 2, item version 0;
                                               // location v0
        .Double(5)
        .Double(6)
        .Double(7)
        .Int(8)
        .Double(9)
        .Int(10)
        .Double(11)
        .Double(12)
        .Double(13)
        .Int(1)
        .Double(14)
        .Double(15)
        .Int(16)
        .Double(17)
        .Double(18)
        .Raw("00 00 00");  // Optional<Eels> v0, unset
    // Starts from a non-default object to prove the version 1 reader leaves quantity_b alone.
    SpectrumAcquisitionInfo before;
    before.quantity_b = 99;  // not stored in version 1: keeps its value
    const auto a = Load<SpectrumAcquisitionInfo>(f.Bytes(), before);
    EXPECT_EQ(a.quantity_a, 1);
    EXPECT_EQ(a.quantity_e, 2);
    EXPECT_EQ(a.quantity_f, 3);
    EXPECT_EQ(a.quantity_c, 4);
    EXPECT_EQ(a.quantity_d, 0);
    EXPECT_EQ(a.sample_holder, SampleHolder::Default);
    EXPECT_EQ(a.quantity_b, 99);
    ASSERT_TRUE(a.edx.has_value());
    // Version 0 locations read nothing, so both vector elements stay default.
    EXPECT_EQ(a.edx.value().detector_locations, std::vector<Location>(2));
    EXPECT_EQ(a.edx.value().quantity_d, 18);
    EXPECT_FALSE(a.eels.has_value());
}

TEST(HeaderArchive, EelsPartBytes) {
    Norwel::Imaging::Optional<EelsSpectrumAcquisitionInfo> eels;
    eels.set_value({SpectrumEELSDetectorType1, 2.0, 0.5, -1.0});
    const std::string expected = "7F 01 11 "
                                 "00 01 01 01 54 "  // Optional<Eels>, version 1, initialized
                                 "00 01 02 "        // EelsSpectrumAcquisitionInfo, version 2
                                 "08 00 00 00 00 00 00 E0 3F "  // quantity_b 0.5
                                 "08 00 00 00 00 00 00 00 40 "  // quantity_a 2
                                 "01 01 "                       // detector_type 1
                                 "08 00 00 00 00 00 00 F0 BF";  // quantity_c -1
    EXPECT_EQ(Hex(Save(eels)), expected);
    EXPECT_EQ(Load<decltype(eels)>(FromHex(expected)), eels);
}

// Version 1 ends after detector_type, so quantity_c keeps its default 0.
TEST(HeaderArchive, EelsVersionsOneAndTwo) {
    struct Case {
        int version;
        double quantity_c;
    } cases[] = {{1, 0.0}, {2, 4.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Fixture f;
        f.Raw("00 01 01 01 54 00")
            .Int(c.version)  // Optional (v1), initialized; Eels: untracked, version
            .Double(1.5)
            .Double(2.5)
            .Int(2);  // quantity_b, quantity_a, detector_type
        if (c.version >= 2) f.Double(c.quantity_c);
        const auto eels = Load<Norwel::Imaging::Optional<EelsSpectrumAcquisitionInfo>>(f.Bytes());
        ASSERT_TRUE(eels.has_value());
        EXPECT_EQ(eels.value(),
                  (EelsSpectrumAcquisitionInfo{SpectrumEELSDetectorType2, 2.5, 1.5, c.quantity_c}));
    }
}

// Raises the stored EDX class version from 7 to 9. Because every check is version >=, the reader
// still uses the version 7 layout and gets the same header.
TEST(HeaderArchive, NewerClassVersionReadsWithTheCurrentLayout) {
    std::string bytes = Save(ExampleHeader());
    const std::string edx_preamble = FromHex("00 01 07");
    const auto at = bytes.find(edx_preamble);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 2] = 9;
    EXPECT_EQ(Load<SpectrumHeader>(bytes), ExampleHeader());
}

TEST(HeaderArchive, CutShortKeepsWhatWasRead) {
    const std::string bytes = Save(ExampleHeader());
    // 12 bytes are 3 (archive header) + 3 (header preamble) + 3 (bin_count) + 2 (encoding), plus
    // one byte of the spectrum_info preamble, so the read fails there.
    std::istringstream is(bytes.substr(0, 12));  // through encoding
    portable_iarchive ia(is);
    SpectrumHeader h;
    EXPECT_THROW(ia >> h, boost::archive::archive_exception);
    // Fields read before the failure keep their values; kind, read last, keeps its default.
    EXPECT_EQ(h.bin_count, 4096);
    EXPECT_EQ(h.encoding, SpectrumEncoding::UInt16);
    EXPECT_EQ(h.kind, SpectrumKind::Unset);
}

TEST(HeaderArchive, HugeLocationCountIsRefusedBeforeReserving) {
    Fixture f;
    // A location count of 2^40 followed by only two more bytes. The test expects this error
    // message rather than an allocation for that many elements.
    f.Raw("00 01 07 00 00").Int(std::int64_t{1} << 40).Raw("01 00");
    try {
        Load<EdxSpectrumAcquisitionInfo>(f.Bytes());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "collection count exceeds the bytes left in the archive");
    }
}

// Writing a record through a pointer makes boost track a selectively tracked
// class in every archive of the program; the records must stay untracked.
template <class T>
std::string SaveThroughPointer(const T& value) {
    // Writing through a pointer puts a class id and tracking byte right after the archive header.
    // The test compares those against zero.
    const T* pointer = &value;
    std::ostringstream os;
    {
        portable_oarchive oa(os);
        oa << pointer;
    }
    return Hex(os.str());
}

TEST(HeaderArchive, RecordsStayUntrackedWhenAlsoWrittenThroughPointers) {
    const SpectrumHeader h = ExampleHeader();
    const std::string untracked = "7F 01 11 00 00 ";  // header, class id 0, tracking 0
    EXPECT_EQ(SaveThroughPointer(h).substr(0, untracked.size()), untracked);
    EXPECT_EQ(SaveThroughPointer(h.size).substr(0, untracked.size()), untracked);
    EXPECT_EQ(SaveThroughPointer(h.info).substr(0, untracked.size()), untracked);
    EXPECT_EQ(SaveThroughPointer(h.info.acquisition).substr(0, untracked.size()), untracked);
    EXPECT_EQ(SaveThroughPointer(h.info.acquisition.edx).substr(0, untracked.size()), untracked);
    EXPECT_EQ(SaveThroughPointer(h.info.acquisition.eels).substr(0, untracked.size()), untracked);
    EXPECT_EQ(SaveThroughPointer(h.info.acquisition.edx.value()).substr(0, untracked.size()),
              untracked);
    EXPECT_EQ(SaveThroughPointer(EelsSpectrumAcquisitionInfo{}).substr(0, untracked.size()),
              untracked);
    const auto& locations = h.info.acquisition.edx.value().detector_locations;
    EXPECT_EQ(SaveThroughPointer(locations).substr(0, untracked.size()), untracked);
    EXPECT_EQ(SaveThroughPointer(locations.front()).substr(0, untracked.size()), untracked);
    // Headers written by value in this program keep their zero tracking bytes:
    // WorkedExampleBytes checks them byte for byte.
}

// ---- legacy binary archive ------------------------------------------------

std::string LegacyBytes(const SpectrumHeader& h) {
    // boost's stock writer stands in for the old 64-bit Windows build; only its
    // native-size byte for long differs there (4).
    std::ostringstream os;
    {
        boost::archive::binary_oarchive oa(os);
        oa << h;
    }
    std::string bytes = os.str();
    // Offset 33 is where HeaderFaults corrupts the long size. The check confirms the stock writer
    // put 8 there before it is replaced with 4.
    const std::size_t long_size_at = 8 + 22 + 2 + 1;
    EXPECT_EQ(bytes[long_size_at], 8);
    bytes[long_size_at] = 4;
    return bytes;
}

SpectrumHeader LoadLegacy(const std::string& bytes) {
    std::istringstream is(bytes);
    // The legacy reader is built on the stream buffer rather than the stream.
    legacy_binary_iarchive ia(*is.rdbuf());
    SpectrumHeader h;
    ia >> h;
    return h;
}

TEST(LegacyHeaderArchive, ReadsWhatTheStockReaderRefuses) {
    const std::string bytes = LegacyBytes(ExampleHeader());
    std::istringstream is(bytes);
    // The stock reader rejects the 4-byte long in the header; the legacy reader must accept it and
    // return the full header.
    EXPECT_THROW(boost::archive::binary_iarchive stock(is), boost::archive::archive_exception);
    EXPECT_EQ(LoadLegacy(bytes), ExampleHeader());
}

TEST(LegacyHeaderArchive, HeaderFaults) {
    const std::string good = LegacyBytes(ExampleHeader());
    struct Case {
        const char* name;
        std::size_t at;
        char value;
        const char* message;
    } cases[] = {
        {"signature", 8, 'S', "invalid signature"},
        {"signature length", 0, 21, "invalid signature"},
        {"library version", 30, 99, "unsupported version"},
        {"int size", 32, 2, "incompatible native format - size of int"},
        {"long size", 33, 2, "incompatible native format - size of long"},
        {"double size", 35, 4, "incompatible native format - size of double"},
        {"endian mark", 36, 2, "incompatible native format - endian setting"},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        // Each case corrupts one byte of a good stream and expects that exact message.
        bytes[c.at] = c.value;
        try {
            LoadLegacy(bytes);
            ADD_FAILURE() << c.name;
        } catch (const boost::archive::archive_exception& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
    }
    // 20 bytes end before the library version byte at offset 30, so the header itself cannot be
    // read.
    EXPECT_THROW(LoadLegacy(good.substr(0, 20)), boost::archive::archive_exception);
}

}  // namespace
