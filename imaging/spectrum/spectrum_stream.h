#pragma once
// The spectrum-image stream that EMD files carry: an 8-byte magic, the 8-byte
// length L of the header archive, the archive, then the payload the magic
// selects (compressed cells or a sparse matrix). All integers little-endian.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "imaging/spectrum/spectrum_header.h"
#include "imaging/spectrum/spectrum_image_view.h"

namespace Norwel::Imaging::Spectrum {

// Compressed cells after a portable header archive.
inline constexpr std::uint64_t kCompressedStreamMagic = 0x18D7B448A396468Cull;
// Sparse matrix after a portable header archive.
inline constexpr std::uint64_t kSparseStreamMagic = 0x9E644D3780B1E5EAull;
// Compressed cells after boost's native binary archive; read only.
inline constexpr std::uint64_t kLegacyStreamMagic = 0x43B0A16FC8E20800ull;

struct SpectrumStreamHeader {
    SpectrumHeader header;
    std::uint64_t magic = 0;
};

// Reads the envelope and leaves the stream at the payload. Fails with
// "Invalid header in stream (magic)" for a missing or unknown magic and with
// "Invalid header in stream (length)" when the header archive does not fit
// the stream; the archive's own errors pass unchanged.
SpectrumStreamHeader ReadSpectrumStreamHeader(std::istream& stream);

// Builds the image the stream holds: a CompressedSpectrumImage for the
// compressed and legacy magics (over the pool), a SparseSpectrumImageTyped<T>
// for the sparse one.
std::unique_ptr<SpectrumImageView> LoadSpectrumImage(ThreadPool& pool, std::istream& stream);
// The same from a whole stream in memory: a compressed image keeps its bytes
// for the cells instead of copying them.
std::unique_ptr<SpectrumImageView> LoadSpectrumImage(ThreadPool& pool, std::vector<char> stream);

// The header archive as the stream stores it (portable archive, default flags).
std::string SpectrumHeaderArchive(const SpectrumHeader& header);

// The envelope: magic, L and the archive; 16 + L bytes.
std::string SpectrumStreamEnvelope(const SpectrumHeader& header, std::uint64_t magic);

// Bytes from the buffer's position to its end, or -1 when it cannot seek.
std::int64_t BytesLeftInStream(std::streambuf& buffer);

// Writes the envelope with the compressed magic; returns 16 + L.
std::int64_t WriteSpectrumStreamHeader(std::ostream& stream, const SpectrumHeader& header);
// Writes the envelope with the given magic; returns 16 + L.
std::int64_t WriteSpectrumStreamHeader(std::ostream& stream, const SpectrumHeader& header,
                                       std::uint64_t magic);

}  // namespace Norwel::Imaging::Spectrum
