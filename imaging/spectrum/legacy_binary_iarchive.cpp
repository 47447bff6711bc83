/*
 * Reads the header of a boost native binary archive by hand and leaves every later load to boost's
 * binary primitives. The constructor first probes whether the stream buffer can seek and, if it
 * can, remembers its end so that bytes_left can bound claimed collection counts. read_header then
 * checks the signature, the library version, the writer's native sizes (accepting a long of 4 or 8
 * bytes) and the endian marker. Booleans must be stored as 0 or 1, and collection counts are
 * capped by the remaining input before anything reserves space.
 */
#include "imaging/spectrum/legacy_binary_iarchive.h"

#include "imaging/portable_archive/portable_archive.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iarchive.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>

#include <cstring>
#include <limits>
#include <stdexcept>

namespace Norwel::Imaging::Spectrum {

namespace {

// Every header and stream failure is raised as a boost archive_exception, so callers catch one
// type for all of them.
[[noreturn]] void Fail(boost::archive::archive_exception::exception_code code,
                       const char* what = nullptr) {
    boost::serialization::throw_exception(boost::archive::archive_exception(code, what));
}

}  // namespace

legacy_binary_iarchive::legacy_binary_iarchive(std::streambuf& sb) : base(sb, 0) {
    // A position of -1 means the buffer cannot seek, and end_ then stays unknown.
    const auto here = m_sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here != std::streampos(std::streamoff(-1))) {
        // end_ is set only if both the seek to the end and the return to the starting position
        // succeed, so reading resumes where it began.
        const auto end = m_sb.pubseekoff(0, std::ios_base::end, std::ios_base::in);
        if (end != std::streampos(std::streamoff(-1)) &&
            m_sb.pubseekpos(here, std::ios_base::in) == here)
            end_ = end;
    }
    read_header();
}

// Counts from the current read position to the recorded end, for example 40 when end_ is 1000 and
// the position is 960; a position past the end gives 0.
std::uint64_t legacy_binary_iarchive::bytes_left() {
    if (end_ == std::streampos(std::streamoff(-1)))
        return std::numeric_limits<std::uint64_t>::max();
    const auto here = m_sb.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (here == std::streampos(std::streamoff(-1)))
        return std::numeric_limits<std::uint64_t>::max();
    const std::streamoff left = std::streamoff(end_) - std::streamoff(here);
    return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

unsigned char legacy_binary_iarchive::read_byte() {
    // Reaching end of input here throws input_stream_error rather than returning a byte.
    const int c = m_sb.sbumpc();
    if (c == std::char_traits<char>::eof())
        Fail(boost::archive::archive_exception::input_stream_error);
    return static_cast<unsigned char>(c);
}

void legacy_binary_iarchive::read_header() {
    // The signature: a 64-bit length and the characters.
    const char* const signature = boost::archive::BOOST_ARCHIVE_SIGNATURE();
    const std::size_t signature_length = std::strlen(signature);
    std::uint64_t length = 0;
    load_binary(&length, sizeof length);
    // The stored length must equal the signature's length exactly before its characters are
    // compared.
    if (length != signature_length) Fail(boost::archive::archive_exception::invalid_signature);
    std::string text(signature_length, '\0');
    load_binary(text.data(), signature_length);
    if (text != signature) Fail(boost::archive::archive_exception::invalid_signature);

    // The library version: one byte, a second one that is zero from version 6
    // on (version 7 wrote it only sometimes).
    const unsigned version = read_byte();
    // Version 6 and versions 8 and above always consume the second byte without checking it;
    // version 7 consumes it only when the next byte is 0; earlier versions have none.
    if (version == 6 || version >= 8) {
        read_byte();
    } else if (version == 7) {
        if (m_sb.sgetc() == 0) m_sb.sbumpc();
    }
    // The extra byte is consumed before this check, so the error is raised at a consistent offset.
    if (version > static_cast<unsigned>(boost::archive::BOOST_ARCHIVE_VERSION()))
        Fail(boost::archive::archive_exception::unsupported_version);
    set_library_version(boost::serialization::library_version_type(version));

    // Native sizes of the writer: int, long (4 or 8), float, double, then 1 as an int.
    if (read_byte() != sizeof(std::int32_t))
        Fail(boost::archive::archive_exception::incompatible_native_format, "size of int");
    // Either width is accepted, which is the header difference this reader exists to tolerate.
    const unsigned long_size = read_byte();
    if (long_size != 4 && long_size != 8)
        Fail(boost::archive::archive_exception::incompatible_native_format, "size of long");
    if (read_byte() != sizeof(float))
        Fail(boost::archive::archive_exception::incompatible_native_format, "size of float");
    if (read_byte() != sizeof(double))
        Fail(boost::archive::archive_exception::incompatible_native_format, "size of double");
    std::int32_t one = 0;
    // The int 1 is read raw, so a writer with the other byte order yields a different value and
    // fails.
    load_binary(&one, sizeof one);
    if (one != 1)
        Fail(boost::archive::archive_exception::incompatible_native_format, "endian setting");
}

void legacy_binary_iarchive::load(bool& t) {
    const unsigned char byte = read_byte();
    // Any byte above 1 is rejected, for example 2 throws instead of becoming true.
    if (byte > 1) throw std::runtime_error("boolean load failed");
    t = byte == 1;
}

void legacy_binary_iarchive::load(boost::archive::tracking_type& t) {
    bool tracked = false;
    load(tracked);
    t = boost::archive::tracking_type(tracked);
}

// With 40 bytes left, a count of 100 throws; on a stream of unknown size, a count above 1,048,576
// throws. The shared limit check runs after either cap.
void legacy_binary_iarchive::load_override(boost::serialization::collection_size_type& t) {
    // Over a stream that cannot tell its size, far more than any header holds.
    constexpr std::uint64_t kUnknownInputLimit = std::uint64_t(1) << 20;
    base::load_override(t);
    std::uint64_t limit = bytes_left();
    if (limit == std::numeric_limits<std::uint64_t>::max()) limit = kUnknownInputLimit;
    if (static_cast<std::uint64_t>(std::size_t(t)) > limit)
        throw std::runtime_error("collection count exceeds the bytes left in the archive");
    PortableArchive::detail::CheckCollectionLimit(std::size_t(t));
}

}  // namespace Norwel::Imaging::Spectrum

namespace boost::archive {
using Norwel::Imaging::Spectrum::legacy_binary_iarchive;
// Explicit instantiations of boost's binary archive templates for this archive, built from the
// implementation files included above.
template class basic_binary_iprimitive<legacy_binary_iarchive, char, std::char_traits<char>>;
template class basic_binary_iarchive<legacy_binary_iarchive>;
template class detail::archive_serializer_map<legacy_binary_iarchive>;
}  // namespace boost::archive
