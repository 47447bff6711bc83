#pragma once
// BCF to EMD: the first spectrum image of a BCF file with its metadata, and
// one STEM image per known detector with its own metadata, into a new EMD
// file.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bcf/bcf_reader.h"
#include "converter/conversion_interfaces.h"
#include "imaging/thread/fresh_memory.h"
#include "imaging/thread/job_context.h"
#include "platform/linux/available_memory.h"
#include "platform/vaultric/emd_file_storage.h"

namespace Norwel::PellinorLib {

using Norwel::Linux::AvailableMemoryBytes;
using Norwel::Linux::AvailableMemoryFunction;

// The reader decodes on the job's stage threads, one per worker of the job.
using BcfReaderFactory = std::function<std::unique_ptr<Norwel::Imaging::Spectrum::IBcfReader>(
    const std::u16string& path, const BcfReadOptions& options,
    Norwel::Imaging::Thread::JobContext& job)>;
using EmdFileCreator = std::function<std::unique_ptr<Norwel::EmdFileStorage::IEmdFile>(
    const std::u16string& path, const std::string& writer, const std::string& version)>;

inline constexpr char kBcfConverterWriter[] = "BcfConverter";
inline constexpr char kBcfConverterVersion[] = "1.0";

class BcfToPellinor final : public IBcfToPellinor {
public:
    // Reads through CreateBcfReader and writes through CreateEmdFile.
    BcfToPellinor();
    // Tests hand in their own reader and file makers, and the memory figure.
    BcfToPellinor(BcfReaderFactory readerFactory, EmdFileCreator fileCreator,
                  AvailableMemoryFunction availableMemory = AvailableMemoryBytes);

    // Nothing reaches the disk unless the whole file was written: the file is
    // saved at the end, into a temporary file renamed over the output.
    void Convert(const std::u16string& input, const std::u16string& output,
                 const BcfReadOptions& options) override;

    void WriteSpectrumImage(Norwel::Imaging::Spectrum::IBcfReader& reader,
                            Norwel::EmdFileStorage::ISIFeature& feature,
                            const Norwel::Imaging::Thread::FreshBuffers& fresh);
    void WriteStemImages(Norwel::Imaging::Spectrum::IBcfReader& reader,
                         Norwel::EmdFileStorage::ISIFeature& feature);

private:
    BcfReaderFactory readerFactory_;
    EmdFileCreator fileCreator_;
    AvailableMemoryFunction availableMemory_;
};

// The STEM detector of that exact name; none for any other name.
std::optional<Norwel::EmdFileStorage::StemDetector> StemDetectorByName(std::string_view name);

// Pixel code of a raw image by its encoding and bits per pixel;
// std::invalid_argument "Unsupported RawImage encoding/bits" for other pairs.
int RawImagePixelCode(unsigned encoding, unsigned bitsPerPixel);

// Storage pixel format of a pixel code; std::out_of_range "invalid map<K, T>
// key" for a code without one.
Norwel::EmdFileStorage::ImagePixelFormat StoragePixelFormat(int pixelCode);

// Storage encoding of a COM spectrum image's encoding; std::runtime_error
// "Unknown or unsupported spectrum encoding." for others.
Norwel::EmdFileStorage::SpectrumEncoding StorageSpectrumEncoding(int comEncoding);

// Throws std::runtime_error, naming both figures, when the dense values of
// `size` bytes need more than the memory available; unknown available
// memory lets them through.
void CheckDenseCopyFits(std::uint64_t size, const AvailableMemoryFunction& availableMemory);

// Reads size bytes from the stream into bytes, sized fresh once, however the
// stream splits them; a stream that ends early throws.  Bytes is
// std::vector<char> or Norwel::EmdFileStorage::SpectrumValues (not zeroed
// before they are read).
template <class Bytes>
void ReadWholeStream(ISequentialStream* stream, Bytes& bytes, std::size_t size,
                     const Norwel::Imaging::Thread::FreshBuffers& fresh);

// The image's size bytes of values into bytes, sized fresh once.  An image
// of the spectrum server is read on the job's workers (a large one), each on
// scan rows of its own; any other through its stream.
template <class Bytes>
void ReadSpectrumValues(SpectrumLib::ISpectrumImage* image, Bytes& bytes, std::size_t size,
                        const Norwel::Imaging::Thread::FreshBuffers& fresh);

}  // namespace Norwel::PellinorLib
