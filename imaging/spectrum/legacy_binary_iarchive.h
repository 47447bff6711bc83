#pragma once
// Reader of the legacy spectrum-image stream header: boost's native binary
// archive as a 64-bit Windows build wrote it. Its archive header records a
// 4-byte long, which boost's own reader on this platform refuses; the header is
// read here by hand and the rest goes through boost's binary primitives. The
// stored records hold no long, so the width difference never matters.

#include <boost/archive/basic_binary_iarchive.hpp>
#include <boost/archive/basic_binary_iprimitive.hpp>
#include <boost/archive/binary_iarchive_impl.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/collection_size_type.hpp>

#include <cstdint>
#include <streambuf>
#include <string>

namespace Norwel::Imaging::Spectrum {

class legacy_binary_iarchive
    : public boost::archive::binary_iarchive_impl<legacy_binary_iarchive, char,
                                                  std::char_traits<char>> {
    using base =
        boost::archive::binary_iarchive_impl<legacy_binary_iarchive, char, std::char_traits<char>>;

public:
    // Reads and checks the archive header from the buffer.
    explicit legacy_binary_iarchive(std::streambuf& sb);

    // Bytes the input still holds, or the largest uint64 when it cannot tell.
    std::uint64_t bytes_left();

private:
    friend class boost::archive::load_access;
    friend class boost::archive::detail::interface_iarchive<legacy_binary_iarchive>;
    friend class boost::archive::basic_binary_iarchive<legacy_binary_iarchive>;
    friend class boost::archive::basic_binary_iprimitive<legacy_binary_iarchive, char,
                                                         std::char_traits<char>>;

    template <class T>
    void load_override(T& t) {
        base::load_override(t);
    }
    // Counts are checked against the input before any collection reserves.
    void load_override(boost::serialization::collection_size_type& t);

    using base::load;
    // Stored as one byte that must be 0 or 1; boost would copy any byte into the bool.
    void load(bool& t);
    void load(boost::archive::tracking_type& t);

    void read_header();
    unsigned char read_byte();

    std::streampos end_ = std::streampos(std::streamoff(-1));
};

}  // namespace Norwel::Imaging::Spectrum

BOOST_SERIALIZATION_REGISTER_ARCHIVE(Norwel::Imaging::Spectrum::legacy_binary_iarchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(Norwel::Imaging::Spectrum::legacy_binary_iarchive)
