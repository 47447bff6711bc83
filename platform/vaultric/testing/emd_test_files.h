#pragma once

// Fixtures for the EMD storage tests and fuzzer: temporary folders, random
// values, a small good file, and files made by hand from given parts.

#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/vaultric/emd_file_storage.h"

namespace Norwel::EmdFileStorage::Testing {

// A folder of its own under the system's temporary folder, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::string Native(const std::string& name) const { return (path_ / name).string(); }
    std::u16string Wide(const std::string& name) const;
    // Names of the folder's entries, sorted.
    std::vector<std::string> Entries() const;

private:
    std::filesystem::path path_;
};

std::u16string Widen(const std::string& utf8);

std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);

// Values of the encoding, each pixel's bins together; each value is non-zero
// with the given probability (small integers, exact in every encoding).
std::vector<char> RandomSpectrumValues(SpectrumEncoding encoding, int width, int height, int bins,
                                       double density, unsigned seed);

// Random bytes for width x height pixels of the format.
std::vector<unsigned char> RandomPixels(ImagePixelFormat format, int width, int height,
                                        unsigned seed);

// A small good file: one spectrum-image feature (6 x 4 pixels of 32 UInt16
// bins) with a record carrying every field, HAADF with two frames and DF2 with
// one (UInt16, 5 x 3 pixels).
void WriteSampleFile(const std::u16string& path);

// Reads every part of every feature the way the converter does (stream,
// records, the image rebuilt from the stream and its rows, every frame) and
// throws the first error.  Rows of more than 16 MiB are not fetched.
void ReadEverything(IEmdFile& file);

// Every value of a hand-made file of one feature with one image series; each
// goes into the file as given, right or wrong.
struct HandMadeFile {
    std::string format = "Norwel EMD";
    std::int64_t formatVersion = 1;
    std::string writer = "HandMade";
    std::string writerVersion = "1.0";
    std::int64_t featureCount = 1;
    std::string kind = "SpectrumImage";

    bool withSpectrum = true;
    std::int64_t binCount = 0;
    std::int64_t encoding = 2;
    std::int64_t rasterWidth = 0;
    std::int64_t rasterHeight = 0;
    std::string stream;
    // The stream is stored as the library stores it: in chunks of
    // streamChunkBytes (0: the size the library chooses for it), each
    // deflated as the library does, the last one padded.  storedChunks, when
    // not empty, are stored instead as they are, as the chunks of a stream of
    // claimedStreamSize bytes (0: the stream's size).  An empty stream, or
    // one with streamChunked false, is stored contiguous, as files written
    // before the stream was compressed hold it.
    bool streamChunked = true;
    std::uint64_t streamChunkBytes = 0;
    std::vector<std::string> storedChunks;
    std::uint64_t claimedStreamSize = 0;
    std::string metadataJson;

    bool withSeries = true;
    std::string detector = "HAADF";
    std::int64_t pixelFormat = 1;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frameCount = 0;
    std::int64_t hasData = 0;
    std::vector<hsize_t> frameDims;     // shape of every frame dataset
    std::int64_t framePixelFormat = 1;  // element type of the frame datasets
    std::vector<std::string> frames;    // bytes of each, cut or padded to its shape
    std::vector<std::string> frameMetadata;
};

// The chunks the library stores stream in: chunkBytes each (the last one
// padded with zeros), deflated as the library does.
std::vector<std::string> DeflatedStreamChunks(const std::string& stream, std::size_t chunkBytes);

// A hand-made file whose parts are all right: the sample's spectrum image
// and record, two HAADF frames.
HandMadeFile GoodHandMadeFile();

// The HDF5 file image of the parts, made in memory.
std::vector<unsigned char> MakeFileImage(const HandMadeFile& parts);

}  // namespace Norwel::EmdFileStorage::Testing
