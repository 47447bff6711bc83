/*
 * Reads and writes the envelope of a stored spectrum image: an 8-byte little-endian magic, an
 * 8-byte archive length L, L bytes of portable archive holding the SpectrumHeader, and then the
 * payload. Reading takes one of three paths. The legacy magic is read with the legacy archive,
 * ignoring L. A stream that cannot seek has its L bytes read into memory in pieces. A seekable
 * stream has L checked against the bytes left, is read with a limit of L, and is then repositioned
 * to the archive start plus L. LoadSpectrumImage uses the magic to choose the sparse loader or a
 * compressed image, starting from the payload. Writing builds the whole envelope in a string
 * before emitting it.
 */
#include "imaging/spectrum/spectrum_stream.h"

#include <algorithm>
#include <bit>
#include <istream>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "imaging/portable_archive/portable_archive.h"
#include "imaging/spectrum/compressed_spectrum_image.h"
#include "imaging/spectrum/legacy_binary_iarchive.h"
#include "imaging/spectrum/memory_read_buffer.h"
#include "imaging/spectrum/sparse_spectrum_image.h"
#include "imaging/spectrum/spectrum_header_serialization.h"

namespace Norwel::Imaging::Spectrum {

// The build is refused on a big-endian host.
static_assert(std::endian::native == std::endian::little,
              "the stream is read and written in place");

namespace {

[[noreturn]] void ThrowBadMagic() { throw std::runtime_error("Invalid header in stream (magic)"); }
[[noreturn]] void ThrowBadLength() {
    throw std::runtime_error("Invalid header in stream (length)");
}

// Byte 0 is least significant, so 01 00 00 00 00 00 00 00 reads as 1. A short read returns false,
// leaving the caller to choose the error.
bool ReadUInt64(std::streambuf& buffer, std::uint64_t& value) {
    unsigned char bytes[8];
    if (buffer.sgetn(reinterpret_cast<char*>(bytes), 8) != 8) return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return true;
}

void AppendUInt64(std::string& out, std::uint64_t value) {
    // Writes the same byte order that ReadUInt64 reads.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The header archive of a stream that cannot seek, read ahead in pieces so a
// lying length costs no more memory than the stream really holds.
std::string ReadArchiveBytes(std::streambuf& buffer, std::uint64_t length) {
    // For a claimed L of 2^40 on a stream holding 10 bytes, only 4096 bytes are reserved before
    // the short read throws.
    std::string bytes;
    constexpr std::uint64_t kPiece = 4096;
    while (bytes.size() < length) {
        const std::size_t done = bytes.size();
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kPiece));
        bytes.resize(done + step);
        if (buffer.sgetn(bytes.data() + done, static_cast<std::streamsize>(step)) !=
            static_cast<std::streamsize>(step))
            ThrowBadLength();
    }
    return bytes;
}

}  // namespace

SpectrumStreamHeader ReadSpectrumStreamHeader(std::istream& stream) {
    std::streambuf* buffer = stream.rdbuf();
    if (!buffer) ThrowBadMagic();
    SpectrumStreamHeader result;
    // The magic is checked before the length, so an unknown stream fails on magic even when it is
    // short.
    if (!ReadUInt64(*buffer, result.magic)) ThrowBadMagic();
    if (result.magic != kCompressedStreamMagic && result.magic != kSparseStreamMagic &&
        result.magic != kLegacyStreamMagic)
        ThrowBadMagic();
    std::uint64_t length = 0;
    if (!ReadUInt64(*buffer, length)) ThrowBadLength();
    // The position just after the 16-byte prefix; pubseekoff yields -1 on a stream that cannot
    // seek.
    const std::streamoff archive_start =
        std::streamoff(buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in));

    if (result.magic == kLegacyStreamMagic) {
        // Old writers did not keep L honest: the payload follows the archive.
        legacy_binary_iarchive archive(*buffer);
        archive >> result.header;
        return result;
    }

    // A non-positive position is treated as unseekable, which sends the stream to the in-memory
    // path.
    const std::int64_t available = archive_start > 0 ? BytesLeftInStream(*buffer) : -1;
    if (available < 0) {
        std::istringstream archive_bytes(ReadArchiveBytes(*buffer, length));
        PortableArchive::portable_iarchive archive(*archive_bytes.rdbuf(),
                                                   boost::archive::no_codecvt, length);
        archive >> result.header;
        return result;
    }
    // A length beyond the remaining bytes is refused before any parsing.
    if (length > static_cast<std::uint64_t>(available)) ThrowBadLength();
    {
        // The archive may not read past L; the payload starts at P + L whatever it used.
        PortableArchive::portable_iarchive archive(*buffer, boost::archive::no_codecvt, length);
        archive >> result.header;
    }
    const std::streamoff payload = archive_start + static_cast<std::streamoff>(length);
    // The payload is found from the declared length, not from how much the archive consumed.
    if (std::streamoff(buffer->pubseekpos(payload, std::ios_base::in)) != payload) ThrowBadLength();
    return result;
}

std::unique_ptr<SpectrumImageView> LoadSpectrumImage(ThreadPool& pool, std::istream& stream) {
    // The legacy magic falls through to the compressed image.
    SpectrumStreamHeader envelope = ReadSpectrumStreamHeader(stream);
    const SpectrumHeader& h = envelope.header;
    if (envelope.magic == kSparseStreamMagic)
        return LoadSparseSpectrumImage(h.encoding, h.bin_count, h.size, h.info, &stream);
    return std::make_unique<CompressedSpectrumImage>(pool, h.encoding, h.bin_count, h.size, h.info,
                                                     &stream);
}

// The header is parsed from a read buffer over the vector's own bytes.
std::unique_ptr<SpectrumImageView> LoadSpectrumImage(ThreadPool& pool, std::vector<char> stream) {
    MemoryReadBuffer buffer(stream.data(), stream.size());
    std::istream in(&buffer);
    SpectrumStreamHeader envelope = ReadSpectrumStreamHeader(in);
    const SpectrumHeader& h = envelope.header;
    if (envelope.magic == kSparseStreamMagic)
        return LoadSparseSpectrumImage(h.encoding, h.bin_count, h.size, h.info, &in);
    // The payload offset is whatever the header consumed: for a 1000-byte vector with 784 bytes
    // left, the payload starts at 216. The vector is moved into the image along with that offset.
    const std::size_t payload = stream.size() - buffer.Left();
    return std::make_unique<CompressedSpectrumImage>(pool, h.encoding, h.bin_count, h.size, h.info,
                                                     std::move(stream), payload);
}

// Measures by seeking to the end and back. It returns -1 when the stream cannot seek or the end
// lies before the current position.
std::int64_t BytesLeftInStream(std::streambuf& buffer) {
    const std::streamoff here =
        std::streamoff(buffer.pubseekoff(0, std::ios_base::cur, std::ios_base::in));
    if (here < 0) return -1;
    const std::streamoff end =
        std::streamoff(buffer.pubseekoff(0, std::ios_base::end, std::ios_base::in));
    // A failed return seek throws, since the stream would otherwise be left at its end.
    if (std::streamoff(buffer.pubseekpos(here, std::ios_base::in)) != here)
        throw std::runtime_error("spectrum stream: the stream lost its position");
    return end < here ? -1 : std::int64_t(end - here);
}

std::string SpectrumHeaderArchive(const SpectrumHeader& header) {
    std::ostringstream os;
    {
        // The archive is scoped so it is closed before str() reads the bytes it wrote.
        PortableArchive::portable_oarchive archive(os);
        archive << header;
    }
    return std::move(os).str();
}

std::string SpectrumStreamEnvelope(const SpectrumHeader& header, std::uint64_t magic) {
    const std::string archive = SpectrumHeaderArchive(header);
    std::string out;
    // 16 covers the magic and the length that precede the archive.
    out.reserve(16 + archive.size());
    AppendUInt64(out, magic);
    // The stored length counts only the archive bytes, matching what ReadSpectrumStreamHeader
    // skips to reach the payload.
    AppendUInt64(out, archive.size());
    out += archive;
    return out;
}

std::int64_t WriteSpectrumStreamHeader(std::ostream& stream, const SpectrumHeader& header) {
    // With no magic given, the compressed stream magic is written.
    return WriteSpectrumStreamHeader(stream, header, kCompressedStreamMagic);
}

std::int64_t WriteSpectrumStreamHeader(std::ostream& stream, const SpectrumHeader& header,
                                       std::uint64_t magic) {
    const std::string envelope = SpectrumStreamEnvelope(header, magic);
    stream.write(envelope.data(), static_cast<std::streamsize>(envelope.size()));
    // The returned count is the envelope size, which is where the caller's payload begins.
    return static_cast<std::int64_t>(envelope.size());
}

}  // namespace Norwel::Imaging::Spectrum
