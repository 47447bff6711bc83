#pragma once

// The spectrum-image streams an EMD file stores: built from the raw values
// the spectrum writer receives, and checked against the feature's attributes
// when read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "imaging/spectrum/spectrum_encoding.h"
#include "imaging/spectrum/spectrum_header.h"
#include "imaging/thread/thread_pool.h"
#include "platform/vaultric/emd_file_storage.h"

namespace Norwel::MetadataLib {
struct Metadata;
}

namespace Norwel::EmdFileStorage {

// Bytes in pieces of a few MiB, so that a large stream is never copied to
// grow and never needs one huge allocation.
class ByteChunks {
public:
    static constexpr std::size_t kChunkSize = std::size_t(4) << 20;

    std::uint64_t Size() const { return size_; }
    void Clear();
    void Append(const void* data, std::size_t count);
    // Makes the size exactly size (new bytes undefined); pieces beyond it
    // stay until Clear.
    void Resize(std::uint64_t size);
    // Pieces for size bytes, the ones it adds faulted in on the pool's
    // workers; the size stays.
    void Reserve(std::uint64_t size, Imaging::Thread::ThreadPool& pool);
    void WriteAt(std::uint64_t offset, const void* data, std::size_t count);
    // The bytes [offset, offset + count), which must lie inside one piece.
    const char* At(std::uint64_t offset, std::size_t count) const;
    // Calls visit(bytes, count) for each piece in order.
    void ForEachPiece(const std::function<void(const char*, std::size_t)>& visit) const;
    void CopyTo(std::vector<char>& out, Imaging::Thread::ThreadPool& pool) const;

private:
    // Pieces are whole huge pages, advised as FreshBuffers measures before
    // they are touched.
    struct FreePiece {
        void operator()(char* piece) const;
    };
    // Allocates the pieces up to size; returns how many there were.
    std::size_t Grow(std::uint64_t size);

    std::vector<std::unique_ptr<char[], FreePiece>> chunks_;
    std::uint64_t size_ = 0;
};

// The spectrum image the settings describe, checked.
struct SpectrumShape {
    SpectrumEncoding encoding = SpectrumEncoding::UInt16;
    int binCount = 0;
    int width = 0;
    int height = 0;

    std::uint64_t ValueCount() const {
        return std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(binCount);
    }
    std::uint64_t RawByteCount() const {
        return ValueCount() * std::uint64_t(SpectrumEncodingSize(encoding));
    }
};

// Throws std::invalid_argument when the settings do not describe a spectrum
// image this library can store.
SpectrumShape CheckedShape(const SpectrumAcquisitionSettings& settings);
// The same checks for values read from a file.
void CheckShape(const SpectrumShape& shape);

Imaging::Spectrum::SpectrumEncoding ModelEncoding(SpectrumEncoding encoding);
SpectrumEncoding StorageEncoding(Imaging::Spectrum::SpectrumEncoding encoding);

// Dispersion, begin and end energy from the record's analytical detector: the
// one named by the result's detector name when there is one, else the last.
Imaging::Spectrum::spectrum_info CalibrationFromMetadata(const MetadataLib::Metadata& record,
                                                         int binCount);

// Writes the spectrum-image stream of raw (ValueCount values of the shape's
// encoding, each pixel's bins together) into out: compressed cells, or the
// sparse form when that is smaller or the cells cannot hold a scan row.
// Throws std::runtime_error when neither form can hold the image.  The cells
// are made on the pool's workers.
void BuildSpectrumStream(const char* raw, const SpectrumShape& shape,
                         const Imaging::Spectrum::spectrum_info& info, ByteChunks& out,
                         Imaging::Thread::ThreadPool& pool);

// Throws std::runtime_error unless stream is a whole spectrum-image stream
// of the shape: its header agrees, and its payload ends where the cells or the
// sparse matrix end.
void CheckSpectrumStream(const std::vector<char>& stream, const SpectrumShape& shape);

}  // namespace Norwel::EmdFileStorage
