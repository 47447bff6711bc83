/*
 * Pins the exact bytes portable_oarchive writes and checks that portable_iarchive reads them back
 * or refuses them with fixed messages. In the tables each integer is a signed size byte followed
 * by that many little-endian bytes, and the sign of the size byte fills the high bytes that were
 * dropped. Doubles and floats travel as their bit pattern. Encode and Decode run one value through
 * a headerless archive, and the two parameterised tables pair each case with its hex or its error
 * text. The remaining tests cover the header, class and pointer framing, collection limits and
 * short writes.
 */
#include "imaging/portable_archive/portable_archive.h"

#include <gtest/gtest.h>

#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "imaging/portable_archive/testing/hex_test_support.h"

namespace {

using Norwel::Imaging::Testing::Hex;
using Norwel::Imaging::Testing::TestName;

using Norwel::Imaging::PortableArchive::portable_iarchive;
using Norwel::Imaging::PortableArchive::portable_oarchive;
namespace pa = Norwel::Imaging::PortableArchive;

// Most tests skip the archive header so their bytes start with the value itself; tests of the
// header pass 0 instead.
constexpr unsigned headerless = boost::archive::no_header;

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// The archive lives in an inner block so its destructor has run, finishing its output, before
// os.str() is taken.
template <class T>
std::string Encode(const T& value, unsigned flags = headerless) {
    std::ostringstream os;
    {
        portable_oarchive oa(os, flags);
        oa << value;
    }
    return os.str();
}

// A malformed input throws from the archive, so a returned value was always read whole.
template <class T>
T Decode(const std::string& bytes, unsigned flags = headerless) {
    std::istringstream is(bytes);
    portable_iarchive ia(is, flags);
    T value{};
    ia >> value;
    return value;
}

using Value = std::variant<std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                           std::uint32_t, std::int64_t, std::uint64_t, bool, double, float>;

// The variant's alternative picks the type written; hex is the exact archive output as Hex prints
// it.
struct PrimitiveCase {
    const char* name;
    Value value;
    const char* hex;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.name; }

// 300 is 0x012C, so it is size 02 then 2C 01. -129 is ...FF7F: the leading FF bytes are dropped
// and the negative size FF refills them, giving FF 7F. Unsigned values keep a positive size even
// with the top bit set (08 ... 80). Doubles go through their bit pattern as unsigned: 0.0 is 00,
// the smallest subnormal has pattern 1 and becomes 01 01, and both NaN signs write one pattern. A
// true bool is size 1 plus a mark byte.
const PrimitiveCase primitive_cases[] = {
    {"int32 zero", std::int32_t{0}, "00"},
    {"int32 one", std::int32_t{1}, "01 01"},
    {"int32 minus one", std::int32_t{-1}, "FF FF"},
    {"int32 300", std::int32_t{300}, "02 2C 01"},
    {"int32 -129", std::int32_t{-129}, "FF 7F"},
    {"int32 128", std::int32_t{128}, "01 80"},
    {"int32 max", std::numeric_limits<std::int32_t>::max(), "04 FF FF FF 7F"},
    {"int32 min", std::numeric_limits<std::int32_t>::min(), "FC 00 00 00 80"},
    {"uint32 7", std::uint32_t{7}, "01 07"},
    {"uint32 max", std::numeric_limits<std::uint32_t>::max(), "04 FF FF FF FF"},
    {"int8 min", std::numeric_limits<std::int8_t>::min(), "FF 80"},
    {"uint8 max", std::numeric_limits<std::uint8_t>::max(), "01 FF"},
    {"int16 min", std::numeric_limits<std::int16_t>::min(), "FE 00 80"},
    {"uint16 4096", std::uint16_t{4096}, "02 00 10"},
    {"int64 zero", std::int64_t{0}, "00"},
    {"int64 max", std::numeric_limits<std::int64_t>::max(), "08 FF FF FF FF FF FF FF 7F"},
    {"int64 min", std::numeric_limits<std::int64_t>::min(), "F8 00 00 00 00 00 00 00 80"},
    {"uint64 top bit", std::uint64_t{1} << 63, "08 00 00 00 00 00 00 00 80"},
    {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "08 FF FF FF FF FF FF FF FF"},
    {"bool false", false, "00"},
    {"bool true", true, "01 54"},
    {"double zero", 0.0, "00"},
    {"double minus zero", -0.0, "08 00 00 00 00 00 00 00 80"},
    {"double 28.6", 28.6, "08 9A 99 99 99 99 99 3C 40"},
    {"double infinity", std::numeric_limits<double>::infinity(), "08 00 00 00 00 00 00 F0 7F"},
    {"double minus infinity", -std::numeric_limits<double>::infinity(),
     "08 00 00 00 00 00 00 F0 FF"},
    {"double NaN", std::numeric_limits<double>::quiet_NaN(), "08 FF FF FF FF FF FF FF 7F"},
    {"double negative NaN", -std::numeric_limits<double>::quiet_NaN(),
     "08 FF FF FF FF FF FF FF 7F"},
    {"double smallest subnormal", std::numeric_limits<double>::denorm_min(), "01 01"},
    {"float one", 1.0f, "04 00 00 80 3F"},
};

class PrimitiveTest : public ::testing::TestWithParam<PrimitiveCase> {};

TEST_P(PrimitiveTest, EncodesToTheTabledBytesAndReadsBack) {
    const PrimitiveCase& c = GetParam();
    // Visiting the variant instantiates Encode and Decode for the exact stored type, so int8 min
    // goes through the int8 overloads and gives FF 80.
    std::visit(
        [&](auto value) {
            using T = decltype(value);
            const std::string bytes = Encode(value);
            EXPECT_EQ(Hex(bytes), c.hex);
            const T back = Decode<T>(bytes);
            // Re-encoding shows sign of zero and the NaN pattern survived; other values compare
            // bitwise.
            EXPECT_EQ(Hex(Encode(back)), c.hex);
            // A NaN never compares equal bitwise, and negative NaN reads back as the positive
            // pattern, so NaNs rest on the hex checks alone.
            if constexpr (std::is_floating_point_v<T>) {
                if (!std::isnan(value)) {
                    EXPECT_EQ(0, std::memcmp(&back, &value, sizeof(T)));
                }
            } else {
                EXPECT_EQ(back, value);
            }
        },
        c.value);
}

// Every non-alphanumeric character becomes an underscore, so "int32 minus one" names the test
// int32_minus_one.
INSTANTIATE_TEST_SUITE_P(Table, PrimitiveTest, ::testing::ValuesIn(primitive_cases),
                         [](const auto& info) { return TestName(info.param.name); });

// A signalling NaN also comes back as the one pattern, so neither its payload nor its sign
// survives the round trip.
TEST(PortableArchiveRead, NaNReadsBackAsTheCanonicalPattern) {
    const double back = Decode<double>(Encode(std::numeric_limits<double>::signaling_NaN()));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), 0x7FFFFFFFFFFFFFFFull);
}

// 01 00 is a size of one followed by a mark other than the true mark; it reads as false, not as an
// error.
TEST(PortableArchiveRead, ShortTrueMarkIsAcceptedAsFalse) {
    EXPECT_FALSE(Decode<bool>(Bytes({0x01, 0x00})));
}

TEST(PortableArchiveRead, NarrowSizeIsSignExtended) {
    // A writer may use fewer bytes than the target holds; the sign of the size byte fills the rest.
    EXPECT_EQ(Decode<std::int64_t>(Bytes({0xFF, 0x7F})), -129);
    EXPECT_EQ(Decode<std::uint64_t>(Bytes({0x01, 0xFF})), 255u);
}

// The archive is built first and load then runs on it; message is the exact what() text of
// whichever step throws. Header cases pass flags 0 so the constructor itself reads and rejects
// their bytes.
struct LoadErrorCase {
    const char* name;
    std::string bytes;
    std::function<void(portable_iarchive&)> load;
    const char* message;
    unsigned flags = headerless;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LoadErrorCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::function<void(portable_iarchive&)> Loader() {
    return [](portable_iarchive& ia) {
        T value{};
        ia >> value;
    };
}

// A size wider than the target, or negative for an unsigned target, is refused: FF for uint32, 05
// for int32, 02 for uint8, FD (-3) for int16. String and collection lengths are checked against
// the bytes left, so 01 10 asks for 16 bytes with 2 present. After the header a collection holds
// its count and item version: 08 ... 10 is 2^60, 04 FF FF FF 7F at library version 5 is 2^31-1,
// and 02 01 10 is 4097.
const LoadErrorCase load_error_cases[] = {
    {"negative size for unsigned", Bytes({0xFF, 0x01}), Loader<std::uint32_t>(),
     "size cannot be negative"},
    {"size beyond int32", Bytes({0x05, 1, 2, 3, 4, 5}), Loader<std::int32_t>(),
     "size is too sizey"},
    {"size beyond uint8", Bytes({0x02, 1, 2}), Loader<std::uint8_t>(), "size is too sizey"},
    {"negative size beyond int16", Bytes({0xFD, 1, 2, 3}), Loader<std::int16_t>(),
     "size is too sizey"},
    {"bool two", Bytes({0x02}), Loader<bool>(), "boolean load failed"},
    {"empty input", "", Loader<std::int32_t>(), "input stream error"},
    {"value bytes missing", Bytes({0x04, 1, 2}), Loader<std::int32_t>(), "input stream error"},
    {"bool mark missing", Bytes({0x01}), Loader<bool>(), "input stream error"},
    {"string longer than input", Bytes({0x01, 0x10, 'a', 'b'}), Loader<std::string>(),
     "string length exceeds the bytes left in the archive"},
    {"huge collection count", Bytes({0x7F, 0x01, 0x11, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00}),
     Loader<std::vector<std::int32_t>>(), "collection count exceeds the bytes left in the archive",
     0},
    {"huge collection count of an old library version",
     Bytes({0x7F, 0x01, 0x05, 0x04, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}),
     Loader<std::vector<std::int32_t>>(), "collection count exceeds the bytes left in the archive",
     0},
    // Elements may store no bytes at all: the input alone bounds nothing.
    {"collection count beyond the limit",
     Bytes({0x7F, 0x01, 0x11, 0x02, 0x01, 0x10, 0x00}) + std::string(5000, '\0'),
     Loader<std::vector<std::int32_t>>(),
     "collection count 4097 exceeds the limit of 4096 elements", 0},
    {"infinity refused", Bytes({0x08, 0, 0, 0, 0, 0, 0, 0xF0, 0x7F}), Loader<double>(), "nan error",
     headerless | pa::no_infnan},
    {"NaN refused", Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), Loader<double>(),
     "nan error", headerless | pa::no_infnan},
    {"bad signature", Bytes({0x7E, 0x01, 0x11}), [](portable_iarchive&) {}, "invalid signature", 0},
    {"newer library version", Bytes({0x7F, 0x01, 0x12}), [](portable_iarchive&) {},
     "unsupported version", 0},
    {"header cut short", Bytes({0x7F, 0x01}), [](portable_iarchive&) {}, "input stream error", 0},
    {"no header at all", "", [](portable_iarchive&) {}, "input stream error", 0},
};

class LoadErrorTest : public ::testing::TestWithParam<LoadErrorCase> {};

TEST_P(LoadErrorTest, FailsWithItsText) {
    const LoadErrorCase& c = GetParam();
    std::istringstream is(c.bytes);
    // The constructor runs inside the try, so header errors are matched like load errors; reaching
    // FAIL() means nothing threw.
    try {
        portable_iarchive ia(is, c.flags);
        c.load(ia);
        FAIL() << "no error for " << c.name;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LoadErrorTest, ::testing::ValuesIn(load_error_cases),
                         [](const auto& info) { return TestName(info.param.name); });

// Count 02 00 10 is 4096 and item version 00, then one 00 byte per zero element: exactly the
// limit, which loads where 4097 does not.
TEST(PortableArchiveCollections, TheLimitItselfLoads) {
    std::istringstream is(Bytes({0x7F, 0x01, 0x11, 0x02, 0x00, 0x10, 0x00}) +
                          std::string(4096, '\0'));
    portable_iarchive ia(is);
    std::vector<std::int32_t> values;
    ia >> values;
    EXPECT_EQ(values, std::vector<std::int32_t>(4096, 0));
}

// Signature byte 7F, then library version 17 in the integer encoding, 01 11.
TEST(PortableArchiveHeader, WritesSignatureAndLibraryVersion17) {
    std::ostringstream os;
    { portable_oarchive oa(os); }
    EXPECT_EQ(Hex(os.str()), "7F 01 11");
}

// The reader reports the version found in the header, even the older 5; without a header it
// reports 3.
TEST(PortableArchiveHeader, ReaderTakesTheLibraryVersionFound) {
    struct Case {
        std::string bytes;
        unsigned flags;
        unsigned expected;
    } cases[] = {
        {Bytes({0x7F, 0x01, 0x11}), 0, 17},
        {Bytes({0x7F, 0x01, 0x05}), 0, 5},
        {"", headerless, 3},
    };
    for (const Case& c : cases) {
        std::istringstream is(c.bytes);
        portable_iarchive ia(is, c.flags);
        EXPECT_EQ(static_cast<unsigned>(ia.get_library_version()), c.expected);
    }
}

// Each value gets a fresh stream and archive, so the second check does not depend on the state the
// first throw left.
TEST(PortableArchiveWrite, RefusesInfinityAndNaNWithTheFlag) {
    for (double v :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        std::ostringstream os;
        portable_oarchive oa(os, headerless | pa::no_infnan);
        try {
            oa << v;
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no NaN support");
        }
    }
}

// A buffer that takes only a few bytes, as a full disk would.
class ShortBuffer : public std::streambuf {
public:
    explicit ShortBuffer(std::size_t room) : room_(room) {}

protected:
    // Takes at most room_ bytes and reports the count taken, so a write past the room comes back
    // short.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        const auto taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
        room_ -= static_cast<std::size_t>(taken);
        return taken;
    }

private:
    std::size_t room_;
};

TEST(PortableArchiveWrite, ShortWriteFailsWithOutputStreamError) {
    ShortBuffer buffer(4);
    portable_oarchive oa(buffer);  // three header bytes fit
    try {
        // 300 needs three bytes (02 2C 01) but one byte of room is left, so the short write
        // surfaces as output_stream_error.
        oa << std::int32_t{300};
        FAIL();
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::output_stream_error);
        EXPECT_STREQ(e.what(), "output stream error");
    }
}

struct Framed {
    std::int32_t a = 0;
    double b = 0;
    template <class Archive>
    void serialize(Archive& ar, unsigned) {
        ar& a;
        ar& b;
    }
};

// Remembers the class version it was read with.
struct VersionSeen {
    unsigned seen = 0;
    template <class Archive>
    void serialize(Archive&, unsigned version) {
        seen = version;
    }
};

// Written only through pointers (a class written through a pointer anywhere is
// tracked in every archive of the program).
struct Pointed {
    std::int32_t a = 0;
    double b = 0;
    template <class Archive>
    void serialize(Archive& ar, unsigned) {
        ar& a;
        ar& b;
    }
};

// Left at version 0, so its preamble in the pointer test carries 01 00.
struct Second {
    std::int32_t x = 0;
    template <class Archive>
    void serialize(Archive& ar, unsigned) {
        ar& x;
    }
};

}  // namespace

// The macro opens boost's own namespaces, so it sits between the anonymous namespace blocks;
// version 3 appears in the preambles as 01 03.
BOOST_CLASS_VERSION(Framed, 3)
BOOST_CLASS_VERSION(Pointed, 3)

namespace {

TEST(PortableArchiveFraming, ClassPreambleUsesTheIntegerEncoding) {
    const Framed f{-1, 0.0};
    std::vector<Framed> list{f, f};
    std::ostringstream os;
    {
        portable_oarchive oa(os);
        oa << f << list;
    }
    // preamble (untracked, version 3), fields; the vector: preamble (version 0), count 2, item
    // version 3, then both items without a preamble.
    EXPECT_EQ(Hex(os.str()), "7F 01 11 00 01 03 FF FF 00 00 00 01 02 01 03 FF FF 00 FF FF 00");

    std::istringstream is(os.str());
    portable_iarchive ia(is);
    Framed back;
    std::vector<Framed> list_back;
    ia >> back >> list_back;
    EXPECT_EQ(back.a, -1);
    ASSERT_EQ(list_back.size(), 2u);
    EXPECT_EQ(list_back[1].a, -1);
}

TEST(PortableArchiveFraming, PointerFramingUsesTheIntegerEncoding) {
    const Pointed a{1, 0.0};
    const Pointed b{2, 0.0};
    const Second s{-2};
    const Pointed* pa = &a;
    const Pointed* pb = &b;
    const Second* ps = &s;
    const Pointed* null = nullptr;
    std::ostringstream os;
    {
        portable_oarchive oa(os);
        oa << pa << ps << pb << pa << null;
    }
    // The tracking flag here is the integer 01 01, not the 01 54 that a true bool is written as.
    EXPECT_EQ(Hex(os.str()),
              "7F 01 11 "
              "00 01 01 01 03 00 01 01 00 "  // class id 0, tracked, version 3, object id 0, fields
              "01 01 01 01 00 01 01 FF FE "  // class id 1, tracked, version 0, object id 1, field
              "00 01 02 01 02 00 "           // class id 0 again, object id 2, fields
              "00 00 "                       // class id 0, object reference 0
              "02 FF FF");                   // null pointer: class id 0xFFFF

    std::istringstream is(os.str());
    portable_iarchive ia(is);
    Pointed* ra = nullptr;
    Pointed* rb = nullptr;
    Pointed* again = nullptr;
    Pointed sentinel;
    Pointed* rnull = &sentinel;  // overwritten by the null pointer
    Second* rs = nullptr;
    ia >> ra >> rs >> rb >> again >> rnull;
    // Ownership is taken before any ASSERT, which returns from the test on failure, so what the
    // archive allocated is still freed.
    std::unique_ptr<Pointed> own_a(ra), own_b(rb);
    std::unique_ptr<Second> own_s(rs);
    ASSERT_TRUE(ra && rb && rs);
    EXPECT_EQ(ra->a, 1);
    EXPECT_EQ(rb->a, 2);
    EXPECT_EQ(rs->x, -2);
    EXPECT_EQ(again, ra);
    EXPECT_EQ(rnull, nullptr);
}

TEST(PortableArchiveFraming, ClassVersionWidthFollowsTheLibraryVersion) {
    // Archive header with the library version, then a preamble: not tracked and the version.
    struct Case {
        int library_version;
        const char* version_bytes;
        unsigned expected;  // 0: refused as too wide
    } cases[] = {
        {2, "04 00 00 01 00", 65536},
        {3, "01 FF", 255},
        {5, "02 00 01", 0},
        {6, "02 00 01", 256},
        {6, "03 00 00 01", 0},
        {7, "02 00 01", 0},
        {7, "01 07", 7},
        {8, "04 00 00 01 00", 65536},
        {17, "04 00 00 00 01", 1u << 24},
    };
    // Together the cases show the width allowed for a class version at each library version: four
    // bytes at 2, 8 and 17; one byte at 3 and 7, with two refused at 5 and 7; two bytes but not
    // three at 6. The header carries the library version as size 01 plus one byte, and 00 marks
    // the preamble untracked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library_version);
        const std::string bytes = Bytes({0x7F, 0x01, c.library_version, 0x00}) +
                                  Norwel::Imaging::Testing::FromHex(c.version_bytes);
        std::istringstream is(bytes);
        portable_iarchive ia(is);
        VersionSeen v;
        if (c.expected == 0) {
            try {
                ia >> v;
                ADD_FAILURE() << "accepted " << c.version_bytes;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "size is too sizey");
            }
        } else {
            ia >> v;
            EXPECT_EQ(v.seen, c.expected);
        }
    }
}

TEST(PortableArchiveFraming, ClassNameLongerThan127IsRefused) {
    // A class name as boost loads it for exported pointers.
    std::string bytes = Bytes({0x01, 0x80}) + std::string(128, 'x');
    std::istringstream is(bytes);
    portable_iarchive ia(is, headerless);
    char storage[BOOST_SERIALIZATION_MAX_KEY_SIZE + 1] = {};
    boost::archive::class_name_type name(storage);
    try {
        ia >> name;
        FAIL();
    } catch (const boost::archive::archive_exception& e) {
        EXPECT_EQ(e.code, boost::archive::archive_exception::invalid_class_name);
    }
}

TEST(PortableArchiveRead, KnowsTheBytesLeft) {
    // The header takes three of the six bytes; reading 5 as 01 05 takes two more and leaves the
    // trailing 00.
    std::istringstream is(Bytes({0x7F, 0x01, 0x11, 0x01, 0x05, 0x00}));
    portable_iarchive ia(is);
    EXPECT_EQ(ia.bytes_left(), 3u);
    std::int32_t v = 0;
    ia >> v;
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ia.bytes_left(), 1u);
}

}  // namespace
