#pragma once

// Machine-independent binary archives for boost.serialization.
//
// Every integer carries its own length and sign (a signed size byte, then the
// significant bytes least significant first), doubles travel as their IEEE 754
// bit pattern, the byte order is always little-endian. The framing values that
// boost puts around records go through the same integer encoding, so the bytes
// do not depend on the widths boost gives those types on this platform.

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/basic_archive.hpp>
#include <boost/archive/basic_binary_iarchive.hpp>
#include <boost/archive/basic_binary_iprimitive.hpp>
#include <boost/archive/basic_binary_oarchive.hpp>
#include <boost/archive/basic_binary_oprimitive.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>

#include <cstdint>
#include <istream>
#include <limits>
#include <ostream>
#include <streambuf>
#include <string>
#include <type_traits>

namespace Norwel::Imaging::PortableArchive {

// Library version written into every archive header, and the newest one read.
inline constexpr std::uint16_t archive_library_version = 17;
// The signature byte that starts an archive header.
inline constexpr unsigned char archive_signature = 0x7F;
// Library version assumed for archives built with no_header.
inline constexpr std::uint16_t headerless_library_version = 3;

// Constructor flags beside boost's no_header (1) and no_codecvt (2).
enum portable_archive_flags : unsigned int {
    no_infnan = 0x40,  // refuse infinity and NaN in both directions
};

// Bytes left in an input archive when its stream cannot tell.
inline constexpr std::uint64_t unknown_bytes_left = std::numeric_limits<std::uint64_t>::max();

// Most elements an input archive lets one collection hold. The stored headers
// hold only detector lists (one location, or one azimuth, per detector) and an
// element may store no bytes at all, so the input alone does not bound the
// memory the elements take.
inline constexpr std::uint64_t kMaxCollectionCount = 4096;

namespace detail {

template <class T>
inline constexpr bool is_encoded_integer_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Size byte and value bytes of one integer; returns the number of value bytes.
template <class T>
inline int EncodeInteger(T value, signed char& size, unsigned char (&bytes)[8]) {
    static_assert(sizeof(T) <= 8);
    if (value == 0) {
        size = 0;
        return 0;
    }
    int count = 0;
    T rest = value;
    const T stop = (std::is_signed_v<T> && value < 0) ? T(-1) : T(0);
    do {
        rest = static_cast<T>(rest >> 8);
        ++count;
    } while (rest != stop);
    using U = std::make_unsigned_t<T>;
    U bits = static_cast<U>(value);
    for (int i = 0; i < count; ++i) {
        bytes[i] = static_cast<unsigned char>(bits & 0xFFu);
        if constexpr (sizeof(U) > 1) bits = static_cast<U>(bits >> 8);
    }
    size = static_cast<signed char>((std::is_signed_v<T> && value < 0) ? -count : count);
    return count;
}

std::uint64_t DoubleBits(double value, bool refuse_infnan);
double DoubleFromBits(std::uint64_t bits, bool refuse_infnan);
std::uint32_t FloatBits(float value, bool refuse_infnan);
float FloatFromBits(std::uint32_t bits, bool refuse_infnan);

[[noreturn]] void ThrowNegativeSize();
[[noreturn]] void ThrowSizeTooLarge();
[[noreturn]] void ThrowBooleanLoadFailed();
[[noreturn]] void ThrowBeyondInput(const char* what);
// Refuses a collection count beyond kMaxCollectionCount, naming both.
void CheckCollectionLimit(std::uint64_t count);

}  // namespace detail

class portable_oarchive : public boost::archive::basic_binary_oprimitive<portable_oarchive, char,
                                                                         std::char_traits<char>>,
                          public boost::archive::basic_binary_oarchive<portable_oarchive> {
    using primitive_base =
        boost::archive::basic_binary_oprimitive<portable_oarchive, char, std::char_traits<char>>;
    using archive_base = boost::archive::basic_binary_oarchive<portable_oarchive>;

public:
    explicit portable_oarchive(std::ostream& os, unsigned int flags = 0);
    explicit portable_oarchive(std::streambuf& sb, unsigned int flags = 0);

    // Primitive saves; boost reaches them through save_access.
    template <class T>
    requires detail::is_encoded_integer_v<T>
    void save(const T& t) {
        signed char size = 0;
        unsigned char bytes[8];
        const int count = detail::EncodeInteger(t, size, bytes);
        put(reinterpret_cast<const char*>(&size), 1);
        if (count > 0) put(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
    }
    void save(const bool& t);
    void save(const double& t);
    void save(const float& t);
    void save(const std::string& s);
    void save(const char* s);

    void save(const boost::archive::tracking_type& t) {
        save(static_cast<std::uint8_t>(t.t ? 1 : 0));
    }
    void save(const boost::archive::version_type& t) { save(static_cast<std::uint32_t>(t)); }
    void save(const boost::archive::class_id_type& t) {
        save(static_cast<std::uint16_t>(static_cast<std::int_least16_t>(t)));
    }
    void save(const boost::archive::class_id_reference_type& t) {
        save(static_cast<const boost::archive::class_id_type&>(t));
    }
    void save(const boost::archive::object_id_type& t) { save(static_cast<std::uint32_t>(t)); }
    void save(const boost::archive::object_reference_type& t) {
        save(static_cast<std::uint32_t>(static_cast<const boost::archive::object_id_type&>(t)));
    }
    void save(const boost::serialization::library_version_type& t) {
        save(static_cast<std::uint16_t>(t));
    }
    void save(const boost::serialization::collection_size_type& t) {
        save(static_cast<std::uint64_t>(t));
    }
    void save(const boost::serialization::item_version_type& t) {
        save(static_cast<std::uint32_t>(t));
    }

    // Raw bytes, for records that want them; no length or encoding.
    void save_binary(const void* address, std::size_t count) {
        put(static_cast<const char*>(address), count);
    }

private:
    friend class boost::archive::save_access;
    friend class boost::archive::detail::interface_oarchive<portable_oarchive>;
    friend class boost::archive::basic_binary_oarchive<portable_oarchive>;

    template <class T>
    void save_override(const T& t) {
        archive_base::save_override(t);
    }
    // Binary archives store no optional class ids.
    void save_override(const boost::archive::class_id_optional_type&) {}
    void save_override(const boost::archive::class_name_type& t) {
        const std::string name(t);
        save(name);
    }

    void put(const char* data, std::size_t count);
    void write_header();
};

class portable_iarchive : public boost::archive::basic_binary_iprimitive<portable_iarchive, char,
                                                                         std::char_traits<char>>,
                          public boost::archive::basic_binary_iarchive<portable_iarchive> {
    using primitive_base =
        boost::archive::basic_binary_iprimitive<portable_iarchive, char, std::char_traits<char>>;
    using archive_base = boost::archive::basic_binary_iarchive<portable_iarchive>;

public:
    explicit portable_iarchive(std::istream& is, unsigned int flags = 0);
    explicit portable_iarchive(std::streambuf& sb, unsigned int flags = 0);
    // Reads at most input_limit bytes from the buffer, header included: a read
    // beyond fails with input_stream_error and takes nothing from the buffer.
    portable_iarchive(std::streambuf& sb, unsigned int flags, std::uint64_t input_limit);

    // Bytes the input still holds, or unknown_bytes_left when the stream cannot
    // seek. Collection counts and string lengths are checked against it before
    // anything is reserved.
    std::uint64_t bytes_left() const { return bytes_left_; }

    template <class T>
    requires detail::is_encoded_integer_v<T>
    void load(T& t) {
        const signed char size = read_size();
        if (size == 0) {
            t = 0;
            return;
        }
        if constexpr (std::is_unsigned_v<T>) {
            if (size < 0) detail::ThrowNegativeSize();
        }
        const int count = size < 0 ? -static_cast<int>(size) : static_cast<int>(size);
        if (count > static_cast<int>(sizeof(T))) detail::ThrowSizeTooLarge();
        unsigned char bytes[8];
        get(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(count));
        using U = std::make_unsigned_t<T>;
        U bits = size < 0 ? static_cast<U>(~U(0)) : U(0);
        for (int i = 0; i < count; ++i) {
            const unsigned shift = 8u * static_cast<unsigned>(i);
            bits = static_cast<U>(bits & static_cast<U>(~(static_cast<U>(0xFFu) << shift)));
            bits = static_cast<U>(bits | static_cast<U>(static_cast<U>(bytes[i]) << shift));
        }
        t = static_cast<T>(bits);
    }
    void load(bool& t);
    void load(double& t);
    void load(float& t);
    void load(std::string& s);

    void load(boost::archive::tracking_type& t) {
        std::uint8_t x = 0;
        load(x);
        t = boost::archive::tracking_type(x != 0);
    }
    void load(boost::archive::version_type& t) {
        std::uint32_t x = 0;
        load(x);
        t = boost::archive::version_type(x);
    }
    void load(boost::archive::class_id_type& t) {
        std::uint16_t x = 0;
        load(x);
        t = boost::archive::class_id_type(static_cast<std::int_least16_t>(x));
    }
    void load(boost::archive::class_id_reference_type& t) {
        load(static_cast<boost::archive::class_id_type&>(t));
    }
    void load(boost::archive::object_id_type& t) {
        std::uint32_t x = 0;
        load(x);
        t = boost::archive::object_id_type(x);
    }
    void load(boost::archive::object_reference_type& t) {
        load(static_cast<boost::archive::object_id_type&>(t));
    }
    void load(boost::serialization::library_version_type& t) {
        std::uint16_t x = 0;
        load(x);
        t = boost::serialization::library_version_type(x);
    }
    void load(boost::serialization::collection_size_type& t) {
        std::uint64_t count = 0;
        load(count);
        t = boost::serialization::collection_size_type(static_cast<std::size_t>(count));
    }
    void load(boost::serialization::item_version_type& t) {
        std::uint32_t x = 0;
        load(x);
        t = boost::serialization::item_version_type(x);
    }

    void load_binary(void* address, std::size_t count) { get(static_cast<char*>(address), count); }

private:
    friend class boost::archive::load_access;
    friend class boost::archive::detail::interface_iarchive<portable_iarchive>;
    friend class boost::archive::basic_binary_iarchive<portable_iarchive>;

    template <class T>
    void load_override(T& t) {
        archive_base::load_override(t);
    }
    // Counts are checked against the input and against kMaxCollectionCount,
    // whatever width the library version gives them, before any collection reserves.
    void load_override(boost::serialization::collection_size_type& t);

    signed char read_size();
    void get(char* data, std::size_t count);
    void read_header();
    void measure_input();
    void start(unsigned int flags);

    std::uint64_t bytes_left_ = unknown_bytes_left;
    bool limited_ = false;
};

}  // namespace Norwel::Imaging::PortableArchive

BOOST_SERIALIZATION_REGISTER_ARCHIVE(Norwel::Imaging::PortableArchive::portable_oarchive)
BOOST_SERIALIZATION_REGISTER_ARCHIVE(Norwel::Imaging::PortableArchive::portable_iarchive)
