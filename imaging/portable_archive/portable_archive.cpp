/*
 * Holds the non-template half of the portable archives: floating-point bit conversion that can
 * refuse infinity and NaN, the throwers the header's templates call, and the byte I/O of both
 * archives. Output writes a signature byte and version, then every primitive goes through put.
 * Input measures the bytes its stream still holds, reads the header, and counts every read in get,
 * so lengths and counts can be refused before anything is reserved.
 */
#include "imaging/portable_archive/portable_archive.h"

#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>
#include <boost/archive/impl/basic_binary_oarchive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Norwel::Imaging::PortableArchive {

namespace detail {

namespace {
// nan_bits has the sign clear and every other bit set; each mask picks the exponent field alone.
constexpr std::uint64_t double_exponent_mask = 0x7FF0000000000000ull;
constexpr std::uint64_t double_nan_bits = 0x7FFFFFFFFFFFFFFFull;
constexpr std::uint32_t float_exponent_mask = 0x7F800000u;
constexpr std::uint32_t float_nan_bits = 0x7FFFFFFFu;

// Zero, subnormal and normal values keep their exact bits; infinity is rebuilt with only its sign,
// and any NaN becomes nan_bits, dropping its sign and payload. With refuse_infnan both of these
// throw instead.
template <class F, class U>
U FloatingBits(F value, bool refuse_infnan, U nan_bits) {
    switch (std::fpclassify(value)) {
    case FP_ZERO:
    case FP_SUBNORMAL:
    case FP_NORMAL:
        return std::bit_cast<U>(value);
    case FP_INFINITE:
        if (refuse_infnan) throw std::runtime_error("no NaN support");
        return std::bit_cast<U>(std::copysign(std::numeric_limits<F>::infinity(), value));
    case FP_NAN:
        if (refuse_infnan) throw std::runtime_error("no NaN support");
        return nan_bits;
    default:
        throw std::runtime_error("floating point class not supported");
    }
}
}  // namespace

std::uint64_t DoubleBits(double value, bool refuse_infnan) {
    return FloatingBits(value, refuse_infnan, double_nan_bits);
}

// All exponent bits set means infinity or NaN: with the flag, 0x7FF0000000000000 throws, as does
// every NaN pattern; otherwise the bits pass through unchanged.
double DoubleFromBits(std::uint64_t bits, bool refuse_infnan) {
    if (refuse_infnan && (bits & double_exponent_mask) == double_exponent_mask)
        throw std::runtime_error("nan error");
    return std::bit_cast<double>(bits);
}

std::uint32_t FloatBits(float value, bool refuse_infnan) {
    return FloatingBits(value, refuse_infnan, float_nan_bits);
}

float FloatFromBits(std::uint32_t bits, bool refuse_infnan) {
    if (refuse_infnan && (bits & float_exponent_mask) == float_exponent_mask)
        throw std::runtime_error("nan error");
    return std::bit_cast<float>(bits);
}

void ThrowNegativeSize() { throw std::runtime_error("size cannot be negative"); }
void ThrowSizeTooLarge() { throw std::runtime_error("size is too sizey"); }
void ThrowBooleanLoadFailed() { throw std::runtime_error("boolean load failed"); }
void ThrowBeyondInput(const char* what) {
    throw std::runtime_error(std::string(what) + " exceeds the bytes left in the archive");
}
// 4096 elements pass, 4097 throw.
void CheckCollectionLimit(std::uint64_t count) {
    if (count > kMaxCollectionCount)
        throw std::runtime_error("collection count " + std::to_string(count) +
                                 " exceeds the limit of " + std::to_string(kMaxCollectionCount) +
                                 " elements");
}

}  // namespace detail

// ---- output ---------------------------------------------------------------

portable_oarchive::portable_oarchive(std::ostream& os, unsigned int flags)
    : portable_oarchive(*os.rdbuf(), flags) {}

// Without no_header the three header bytes are written here, before any record.
portable_oarchive::portable_oarchive(std::streambuf& sb, unsigned int flags)
    : primitive_base(sb, 0 != (flags & boost::archive::no_codecvt)), archive_base(flags) {
    if (0 == (flags & boost::archive::no_header)) write_header();
}

// Version 17 goes through the integer encoding as size byte 1 and value byte 0x11, so the header
// is 0x7F 0x01 0x11.
void portable_oarchive::write_header() {
    const char signature = static_cast<char>(archive_signature);
    put(&signature, 1);
    save(archive_library_version);
}

// A short write on the stream buffer throws output_stream_error; nothing is retried.
void portable_oarchive::put(const char* data, std::size_t count) {
    const auto wanted = static_cast<std::streamsize>(count);
    if (m_sb.sputn(data, wanted) != wanted)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::output_stream_error));
}

// false is one zero byte; true is laid out like a one-byte integer, size 1 and a non-zero value
// byte, and the reader accepts any non-zero second byte.
void portable_oarchive::save(const bool& t) {
    if (!t) {
        const char zero = 0;
        put(&zero, 1);
        return;
    }
    const char one = 1;
    const char mark = 'T';
    put(&one, 1);
    put(&mark, 1);
}

void portable_oarchive::save(const double& t) {
    save(detail::DoubleBits(t, 0 != (get_flags() & no_infnan)));
}

void portable_oarchive::save(const float& t) {
    save(detail::FloatBits(t, 0 != (get_flags() & no_infnan)));
}

// The length goes first as a uint64 integer, then the raw bytes: "ab" becomes 0x01 0x02 'a' 'b',
// and an empty string only the zero size byte.
void portable_oarchive::save(const std::string& s) {
    save(static_cast<std::uint64_t>(s.size()));
    if (!s.empty()) put(s.data(), s.size());
}

void portable_oarchive::save(const char* s) { save(std::string(s)); }

// ---- input ----------------------------------------------------------------

portable_iarchive::portable_iarchive(std::istream& is, unsigned int flags)
    : portable_iarchive(*is.rdbuf(), flags) {}

// measure_input must run before start, because reading the header already lowers the bytes left.
portable_iarchive::portable_iarchive(std::streambuf& sb, unsigned int flags)
    : primitive_base(sb, 0 != (flags & boost::archive::no_codecvt)), archive_base(flags) {
    measure_input();
    start(flags);
}

// The limit caps the measured size; on a stream that cannot seek, min leaves the limit itself as
// the count, so limited reads are still checked.
portable_iarchive::portable_iarchive(std::streambuf& sb, unsigned int flags,
                                     std::uint64_t input_limit)
    : primitive_base(sb, 0 != (flags & boost::archive::no_codecvt)), archive_base(flags) {
    measure_input();
    limited_ = true;
    bytes_left_ = std::min(bytes_left_, input_limit);
    start(flags);
}

// A headerless archive reads nothing and is taken as library version 3.
void portable_iarchive::start(unsigned int flags) {
    if (0 == (flags & boost::archive::no_header))
        read_header();
    else
        set_library_version(boost::serialization::library_version_type(headerless_library_version));
}

// Finds the remaining size by seeking to the end and back; if either position is unavailable the
// count stays unknown_bytes_left, and if the way back fails it throws.
void portable_iarchive::measure_input() {
    const auto here = m_sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(std::streamoff(-1))) return;
    const auto end = m_sb.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end == std::streampos(std::streamoff(-1))) return;
    if (m_sb.pubseekpos(here, std::ios_base::in) != here)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::input_stream_error));
    const std::streamoff left = std::streamoff(end) - std::streamoff(here);
    bytes_left_ = left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// Older versions are accepted and become the archive's library version; only one above
// archive_library_version is refused.
void portable_iarchive::read_header() {
    char signature = 0;
    get(&signature, 1);
    if (static_cast<unsigned char>(signature) != archive_signature)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::invalid_signature));
    std::uint16_t version = 0;
    load(version);
    if (version > archive_library_version)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::unsupported_version));
    set_library_version(boost::serialization::library_version_type(version));
}

// The check comes before sgetn; an unlimited archive reads first, lowers a known count by what
// arrived, clamped at zero, and throws on a short read only after that.
void portable_iarchive::get(char* data, std::size_t count) {
    if (limited_ && count > bytes_left_)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::input_stream_error));
    const auto wanted = static_cast<std::streamsize>(count);
    const std::streamsize got = m_sb.sgetn(data, wanted);
    if (bytes_left_ != unknown_bytes_left)
        bytes_left_ -=
            std::min<std::uint64_t>(bytes_left_, static_cast<std::uint64_t>(got > 0 ? got : 0));
    if (got != wanted)
        boost::serialization::throw_exception(boost::archive::archive_exception(
            boost::archive::archive_exception::input_stream_error));
}

// The size byte is signed: 0x02 means two value bytes of a non-negative number, 0xFE two bytes of
// a negative one.
signed char portable_iarchive::read_size() {
    char size = 0;
    get(&size, 1);
    return static_cast<signed char>(size);
}

void portable_iarchive::load(bool& t) {
    char first = 0;
    get(&first, 1);
    if (first == 0) {
        t = false;
        return;
    }
    if (first != 1) detail::ThrowBooleanLoadFailed();
    char mark = 0;
    get(&mark, 1);
    t = mark != 0;
}

void portable_iarchive::load(double& t) {
    std::uint64_t bits = 0;
    load(bits);
    t = detail::DoubleFromBits(bits, 0 != (get_flags() & no_infnan));
}

void portable_iarchive::load(float& t) {
    std::uint32_t bits = 0;
    load(bits);
    t = detail::FloatFromBits(bits, 0 != (get_flags() & no_infnan));
}

// The check comes before resize, so a stored length of a billion with ten bytes left throws
// without allocating; when the size is unknown every length passes.
void portable_iarchive::load(std::string& s) {
    std::uint64_t length = 0;
    load(length);
    if (length > bytes_left_) detail::ThrowBeyondInput("string length");
    s.resize(static_cast<std::size_t>(length));
    if (length > 0) get(s.data(), s.size());
}

void portable_iarchive::load_override(boost::serialization::collection_size_type& t) {
    archive_base::load_override(t);
    // A few bytes of input must not cost gigabytes.
    // Every stored element takes at least its size byte.
    if (static_cast<std::uint64_t>(std::size_t(t)) > bytes_left_)
        detail::ThrowBeyondInput("collection count");
    // The input check comes first: a count of 5000 with 3 bytes left is reported as beyond the
    // input, the same count with 10000 bytes left as beyond the 4096 limit.
    detail::CheckCollectionLimit(std::size_t(t));
}

}  // namespace Norwel::Imaging::PortableArchive

namespace boost::archive {
using Norwel::Imaging::PortableArchive::portable_iarchive;
using Norwel::Imaging::PortableArchive::portable_oarchive;

// Instantiates the boost templates from the .ipp files included above for both archives, so other
// files that use them link without including those files.
template class basic_binary_oprimitive<portable_oarchive, char, std::char_traits<char>>;
template class basic_binary_oarchive<portable_oarchive>;
template class detail::archive_serializer_map<portable_oarchive>;

template class basic_binary_iprimitive<portable_iarchive, char, std::char_traits<char>>;
template class basic_binary_iarchive<portable_iarchive>;
template class detail::archive_serializer_map<portable_iarchive>;
}  // namespace boost::archive
