// Damaged copies of a good file, each read the way the converter reads: every
// damage gives an EmdFileError that names the file and the object.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "metadata/testing/metadata_testing.h"
#include "platform/vaultric/emd_file_storage.h"
#include "platform/vaultric/emd_layout.h"
#include "platform/vaultric/hdf5_layer.h"
#include "platform/vaultric/metadata_json.h"
#include "platform/vaultric/testing/emd_test_files.h"
#include "platform/vaultric/testing/hdf5_file_test_access.h"

namespace Norwel::EmdFileStorage {
namespace {

using Hdf5::Handle;
using Hdf5::Object;
using Testing::ReadBytes;
using Testing::TemporaryFolder;
using Testing::WriteBytes;

// Paths of the sample's single feature, its spectrum stream dataset and one of its STEM image
// series, used both by the damages and by the messages they expect.
constexpr char kFeature[] = "/Features/0";
constexpr char kSpectrum[] = "/Features/0/SpectrumImage";
constexpr char kHaadf[] = "/Features/0/StemImages/HAADF";

// Changes a file in place through HDF5.
class Editor {
public:
    // The file is opened for writing through test-only access. The destructor closes it, so every
    // edit is on disk before the damaged file is read again.
    explicit Editor(const std::string& path)
        : path_(path), file_(Hdf5::FileTestAccess::OpenReadWrite(path, "edit")) {}
    const std::string& Path() const { return path_; }
    ~Editor() { file_->Close(); }

    // Opens any object by path and wraps it with the file so the library's own attribute and
    // dataset writers can be used on it; a missing path throws instead of yielding an invalid
    // object.
    Object At(const std::string& path) {
        Handle object(H5Oopen(file_->Id(), path.c_str(), H5P_DEFAULT), H5Oclose);
        if (!object.Valid()) throw std::runtime_error("no object " + path);
        return Object(file_.get(), std::move(object), path);
    }
    void DeleteAttribute(const std::string& path, const char* name) {
        if (H5Adelete_by_name(file_->Id(), path.c_str(), name, H5P_DEFAULT) < 0)
            throw std::runtime_error(std::string("cannot delete attribute ") + name);
    }
    void Delete(const std::string& path) {
        if (H5Ldelete(file_->Id(), path.c_str(), H5P_DEFAULT) < 0)
            throw std::runtime_error("cannot delete " + path);
    }
    // Deleting first lets the new value take another type, as BinCountIsText needs.
    // DeleteAttribute throws when the attribute is absent, so SetInt and SetText only replace
    // attributes that exist.
    void SetInt(const std::string& path, const char* name, std::int64_t value) {
        DeleteAttribute(path, name);
        At(path).WriteIntAttribute(name, value);
    }
    void SetText(const std::string& path, const char* name, const std::string& value) {
        DeleteAttribute(path, name);
        At(path).WriteStringAttribute(name, value);
    }
    // A dataset of the type and shape in place of path, with these bytes.
    void ReplaceDataset(const std::string& parent, const std::string& name, hid_t type,
                        std::vector<hsize_t> dims, const std::string& bytes,
                        hid_t dcpl = H5P_DEFAULT) {
        // The old dataset is unlinked and a new one made under the same name with the given type,
        // shape and creation properties; with empty bytes the new dataset is never written.
        Delete(parent + "/" + name);
        Handle space(H5Screate_simple(int(dims.size()), dims.data(), nullptr), H5Sclose);
        Handle dataset(H5Dcreate2(At(parent).Id(), name.c_str(), type, space.Get(), H5P_DEFAULT,
                                  dcpl, H5P_DEFAULT),
                       H5Dclose);
        if (!dataset.Valid() || (!bytes.empty() && H5Dwrite(dataset.Get(), type, H5S_ALL, H5S_ALL,
                                                            H5P_DEFAULT, bytes.data()) < 0))
            throw std::runtime_error("cannot replace " + name);
    }
    // The stream dataset again, with these bytes and the sample's attributes.
    void ReplaceStream(const std::string& bytes, hid_t dcpl = H5P_DEFAULT) {
        // The stream is a 1-D dataset of unsigned bytes. Replacing it drops its attributes, so
        // WriteStreamAttributes puts the sample's back.
        ReplaceDataset(kFeature, Layout::kSpectrumDataset, H5T_STD_U8LE, {hsize_t(bytes.size())},
                       bytes, dcpl);
        WriteStreamAttributes();
    }
    // The stream dataset again as the library stores it, claiming size
    // bytes in chunks of chunk bytes and holding these compressed chunks
    // (chunk i at stream byte i x chunk).
    void ReplaceStreamChunks(std::uint64_t size, std::uint64_t chunk,
                             const std::vector<std::string>& chunks) {
        // CreateDeflatedDataset makes an empty chunked deflate dataset of the claimed size.
        // WriteRawChunk stores each chunk as given, at its stream offset, without passing it
        // through the filter. This lets a test store chunks of any content, or fewer chunks than
        // the size needs.
        Delete(kSpectrum);
        const Object stream = At(kFeature).CreateDeflatedDataset(Layout::kSpectrumDataset,
                                                                 H5T_STD_U8LE, size, chunk, 1);
        for (std::size_t i = 0; i < chunks.size(); ++i)
            stream.WriteRawChunk(hsize_t(i * chunk), chunks[i].data(), chunks[i].size());
        WriteStreamAttributes();
        stream.WriteIntAttribute(Layout::kChunkSizeAttribute, std::int64_t(chunk));
    }
    // These values agree with the sample stream's header: 32 bins per pixel, encoding 2, a 6 x 4
    // raster. Changing one of them alone, as BinCountDisagreesWithTheStream does, makes the reader
    // find the header and the attributes at odds.
    void WriteStreamAttributes() {
        const Object stream = At(kSpectrum);
        stream.WriteIntAttribute(Layout::kBinCountAttribute, 32);
        stream.WriteIntAttribute(Layout::kEncodingAttribute, 2);
        stream.WriteIntAttribute(Layout::kRasterWidthAttribute, 6);
        stream.WriteIntAttribute(Layout::kRasterHeightAttribute, 4);
    }
    void ReplaceText(const std::string& parent, const std::string& name, const std::string& text) {
        Delete(parent + "/" + name);
        At(parent).WriteStringDataset(name, text);
    }
    // The whole stored stream, its length taken from the dataset's first dimension; OneChunkOf,
    // ChunkMissing and others build their chunks from it.
    std::string Stream() {
        const Object stream = At(kSpectrum);
        std::string bytes(std::size_t(stream.Inspect().dims[0]), '\0');
        stream.Read(H5T_NATIVE_UCHAR, bytes.data());
        return bytes;
    }

private:
    std::string path_;
    std::unique_ptr<Hdf5::File> file_;
};

// One table row. apply damages the file at the path it is given. The error must begin with object
// and contain message.
struct Damage {
    const char* name;
    std::function<void(const std::string& path)> apply;
    const char* object;   // the object the message names
    const char* message;  // and what it says
};

// The Editor lives only for the call, so the file is closed again before the reader opens it.
std::function<void(const std::string&)> Edit(std::function<void(Editor&)> edit) {
    return [edit](const std::string& path) {
        Editor editor(path);
        edit(editor);
    };
}

// Truncates the file to keep(size) bytes, e.g. n - 1 drops only the last byte and 0 empties the
// file.
std::function<void(const std::string&)> Cut(std::function<std::size_t(std::size_t)> keep) {
    return [keep](const std::string& path) {
        const std::string bytes = ReadBytes(path);
        WriteBytes(path, bytes.substr(0, keep(bytes.size())));
    };
}

// The stream's chunks as the file's chunk index gives them.
std::vector<Hdf5::ChunkInfo> StreamChunks(const std::string& path) {
    auto file = Hdf5::File::OpenReadOnly(path, "edit");
    const Object features = file->Root().OpenGroup(Layout::kFeaturesGroup);
    const Object stream = features.OpenGroup("0").OpenDataset(Layout::kSpectrumDataset);
    std::vector<Hdf5::ChunkInfo> chunks;
    for (hsize_t i = 0; i < stream.ChunkCount(); ++i) chunks.push_back(stream.GetChunkInfo(i));
    return chunks;
}

// at(0) throws when the stream has no chunks.
Hdf5::ChunkInfo FirstChunk(const std::string& path) { return StreamChunks(path).at(0); }

template <class T>
void Put(std::string& bytes, std::size_t at, T value) {
    // Copies the value's bytes in host byte order, the same way the entries that IndexEntry
    // searches for are built.
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Where the index entry of the chunk starts: its key (stored size, filter
// mask, offset, the offset's 0 for the element), then the chunk's address.
std::size_t IndexEntry(const std::string& bytes, const Hdf5::ChunkInfo& chunk) {
    // The edits patch the entry at these offsets: +0 the stored size, +4 the filter mask, +8 the
    // stream offset, +24 the address.
    std::string entry(32, '\0');
    Put(entry, 0, std::uint32_t(chunk.size));
    Put(entry, 4, std::uint32_t(chunk.filterMask));
    Put(entry, 8, std::uint64_t(chunk.offset));
    Put(entry, 16, std::uint64_t(0));
    Put(entry, 24, std::uint64_t(chunk.address));
    const std::size_t at = bytes.find(entry);
    // The entry must match exactly once; with a second match it would be unknown which bytes to
    // patch, so the search throws instead.
    if (at == std::string::npos || bytes.find(entry, at + 1) != std::string::npos)
        throw std::runtime_error("the chunk's index entry is not found once");
    return at;
}

// Changes the file's bytes, knowing where the stream's first chunk lies.
std::function<void(const std::string&)>
EditChunk(std::function<void(std::string&, const Hdf5::ChunkInfo&)> edit) {
    return [edit](const std::string& path) {
        // The chunk's place is read through HDF5 before the raw bytes are loaded. The whole file
        // is then written back at its old length.
        const Hdf5::ChunkInfo chunk = FirstChunk(path);
        std::string bytes = ReadBytes(path);
        edit(bytes, chunk);
        WriteBytes(path, bytes);
    };
}

// The stream stored again by edit, then its file's bytes changed by
// patch, knowing where each of the stream's chunks lies.
std::function<void(const std::string&)>
EditChunks(std::function<void(Editor&)> edit,
           std::function<void(std::string&, const std::vector<Hdf5::ChunkInfo>&)> patch) {
    return [edit, patch](const std::string& path) {
        // The stream is stored anew first, because the index entries to patch exist only after
        // that rewrite.
        Edit(edit)(path);
        const std::vector<Hdf5::ChunkInfo> chunks = StreamChunks(path);
        std::string bytes = ReadBytes(path);
        patch(bytes, chunks);
        WriteBytes(path, bytes);
    };
}

// The sample's stream (1352 bytes) stored as one chunk of these bytes,
// compressed as the library does.
std::function<void(const std::string&)> OneChunkOf(std::function<std::string(std::string)> bytes) {
    // The dataset still claims 1352 bytes in one chunk of 1352, whatever length the changed bytes
    // have. This lets the inflated length and the claimed chunk size disagree.
    return Edit([bytes](Editor& e) {
        const std::string chunk = bytes(e.Stream());
        e.ReplaceStreamChunks(1352, 1352, Testing::DeflatedStreamChunks(chunk, chunk.size()));
    });
}

// 1 << 20 = 1048576 bytes; 32 * kMiB is the 33554432 in StreamClaimsMoreThanItsShapeHolds.
constexpr std::size_t kMiB = std::size_t(1) << 20;

std::string BrokenRecord() {
    std::string json = MetadataToJson(MetadataLib::Testing::MakeDistinctMetadata());
    // Keeping the first half of the JSON leaves its objects unclosed, so it cannot parse.
    return json.substr(0, json.size() / 2);
}

std::string RecordWithout(const char* field) {
    std::string json = MetadataToJson(MetadataLib::Testing::MakeDistinctMetadata());
    const std::string key = std::string("\"") + field + "\":";
    // Renames only the first "field": key, so the record stays valid JSON but lacks that field.
    json.replace(json.find(key), key.size(), "\"Renamed\":");
    return json;
}

std::vector<Damage> Damages() {
    return {
        // The file itself.
        {"Empty", Cut([](std::size_t) { return 0; }), "/", "H5Fopen failed"},
        {"CutToTheSuperblock", Cut([](std::size_t) { return 96; }), "/", "H5Fopen failed"},
        {"CutToHalf", Cut([](std::size_t n) { return n / 2; }), "/", "H5Fopen failed"},
        {"CutByOneByte", Cut([](std::size_t n) { return n - 1; }), "/", "truncated"},
        {"NotHdf5", [](const std::string& path) { WriteBytes(path, "{\"this\": \"is JSON\"}"); },
         "/", "signature"},
        // Groups and attributes of the layout.
        {"NoFormat", Edit([](Editor& e) { e.DeleteAttribute("/", Layout::kFormatAttribute); }), "/",
         "has no attribute \"format\""},
        {"OtherFormat",
         Edit([](Editor& e) { e.SetText("/", Layout::kFormatAttribute, "HDF5 Image"); }), "/",
         "is not an EMD file of this library: its format is \"HDF5 Image\""},
        {"NewerFormatVersion",
         Edit([](Editor& e) { e.SetInt("/", Layout::kFormatVersionAttribute, 3); }), "/",
         "was written by a newer version (3) of this program"},
        {"FormatVersionZero",
         Edit([](Editor& e) { e.SetInt("/", Layout::kFormatVersionAttribute, 0); }), "/",
         "attribute \"formatVersion\" is 0, outside 1 to 2"},
        {"WriterIsANumber", Edit([](Editor& e) { e.SetInt("/", Layout::kWriterAttribute, 7); }),
         "/", "attribute \"writer\" is not a text"},
        {"FeaturesDeleted", Edit([](Editor& e) { e.Delete("/Features"); }), "/",
         "has no group \"Features\""},
        {"CountTooLarge",
         Edit([](Editor& e) { e.SetInt("/Features", Layout::kCountAttribute, 2); }), "/Features",
         "attribute \"count\" is 2, outside 0 to 1"},
        {"FeatureDeleted", Edit([](Editor& e) { e.Delete(kFeature); }), "/Features",
         "attribute \"count\" is 1, outside 0 to 0"},
        {"FeatureIsAnExternalLink", Edit([](Editor& e) {
             // The feature is replaced by an external link under the same name "0". The reader
             // must refuse the link without following it out of the file.
             e.Delete(kFeature);
             H5Lcreate_external("/etc/hostname", "/", e.At("/Features").Id(), "0", H5P_DEFAULT,
                                H5P_DEFAULT);
         }),
         "/Features", "\"0\" is a soft or external link"},
        {"UnknownKind",
         Edit([](Editor& e) { e.SetText(kFeature, Layout::kKindAttribute, "Telescope"); }),
         kFeature, "is a feature of the unknown kind \"Telescope\""},
        // The spectrum image.
        {"BinCountIsText",
         Edit([](Editor& e) { e.SetText(kSpectrum, Layout::kBinCountAttribute, "32"); }), kSpectrum,
         "attribute \"binCount\" is not an integer"},
        {"BinCountIsAList", Edit([](Editor& e) {
             // A two-element integer array under binCount. Its type is right, so the reader must
             // also check that it holds one value.
             e.DeleteAttribute(kSpectrum, Layout::kBinCountAttribute);
             const hsize_t two = 2;
             Handle space(H5Screate_simple(1, &two, nullptr), H5Sclose);
             Handle a(H5Acreate2(e.At(kSpectrum).Id(), Layout::kBinCountAttribute, H5T_STD_I32LE,
                                 space.Get(), H5P_DEFAULT, H5P_DEFAULT),
                      H5Aclose);
             const int values[2] = {32, 32};
             H5Awrite(a.Get(), H5T_NATIVE_INT, values);
         }),
         kSpectrum, "attribute \"binCount\" holds 2 values, not one"},
        {"BinCountDisagreesWithTheStream",
         Edit([](Editor& e) { e.SetInt(kSpectrum, Layout::kBinCountAttribute, 33); }), kSpectrum,
         "the stream's header describes 6 x 4 pixels of 32 UInt16 bins where the attributes give 6 "
         "x 4 pixels of 33 UInt16 bins"},
        {"RasterWidthZero",
         Edit([](Editor& e) { e.SetInt(kSpectrum, Layout::kRasterWidthAttribute, 0); }), kSpectrum,
         "attribute \"rasterWidth\" is 0, outside 1 to 65535"},
        {"EncodingUnknown",
         Edit([](Editor& e) { e.SetInt(kSpectrum, Layout::kEncodingAttribute, 7); }), kSpectrum,
         "attribute \"encoding\" is 7, outside 0 to 4"},
        {"EncodingAttributeMissing",
         Edit([](Editor& e) { e.DeleteAttribute(kSpectrum, Layout::kEncodingAttribute); }),
         kSpectrum, "has no attribute \"encoding\""},
        {"StreamCutShort", Edit([](Editor& e) {
             // Dropping the last 5 bytes leaves the final cell incomplete.
             const std::string stream = e.Stream();
             e.ReplaceStream(stream.substr(0, stream.size() - 5));
         }),
         kSpectrum, "the stream ends inside cell"},
        {"StreamLongerThanItsCells",
         Edit([](Editor& e) { e.ReplaceStream(e.Stream() + std::string(3, '\0')); }), kSpectrum,
         "bytes after its last cell"},
        {"StreamOfOtherMagic",
         Edit([](Editor& e) { e.ReplaceStream(std::string(8, '\0') + e.Stream().substr(8)); }),
         kSpectrum, "Invalid header in stream (magic)"},
        {"StreamNotBytes", Edit([](Editor& e) {
             // A 4-element UInt16 dataset carrying the usual attributes: only its element type is
             // wrong.
             e.Delete(kSpectrum);
             e.At(kFeature).CreateDataset(Layout::kSpectrumDataset, H5T_STD_U16LE, {4});
             e.At(kSpectrum).Write(H5T_NATIVE_UINT16, std::vector<std::uint16_t>(4).data());
             e.At(kSpectrum).WriteIntAttribute(Layout::kBinCountAttribute, 32);
             e.At(kSpectrum).WriteIntAttribute(Layout::kEncodingAttribute, 2);
             e.At(kSpectrum).WriteIntAttribute(Layout::kRasterWidthAttribute, 6);
             e.At(kSpectrum).WriteIntAttribute(Layout::kRasterHeightAttribute, 4);
         }),
         kSpectrum, "is not a 1-D dataset of bytes"},
        {"StreamChunkedWithoutItsChunkSize", Edit([](Editor& e) {
             // The same stream is stored again in 64-byte deflated chunks, but no chunkSize
             // attribute is added, and a chunked stream needs one.
             const std::string stream = e.Stream();
             Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
             const hsize_t chunk = 64;
             H5Pset_chunk(dcpl.Get(), 1, &chunk);
             H5Pset_deflate(dcpl.Get(), 6);
             e.ReplaceStream(stream, dcpl.Get());
         }),
         kSpectrum, "has no attribute \"chunkSize\""},
        // The stream's compressed chunks.
        {"ChunkByteChanged", EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // A byte in the middle of the compressed data is changed by XOR. The expected text
             // names only the chunk, leaving zlib's cause open.
             bytes[chunk.address + chunk.size / 2] ^= 0x5a;
         }),
         kSpectrum, "chunk 0 of 1 "},
        {"ChunkChecksumChanged", EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // The last bytes of a zlib stream hold its Adler-32 check value, so flipping the last
             // bit leaves the data inflatable but fails that check.
             bytes[chunk.address + chunk.size - 1] ^= 0x01;
         }),
         kSpectrum, "chunk 0 of 1 holds damaged compressed data (zlib: incorrect data check)"},
        {"ChunkCutShort", EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // The stored size in the index is lowered by 9, so the chunk as stored ends before
             // its compressed data does.
             Put(bytes, IndexEntry(bytes, chunk), std::uint32_t(chunk.size - 9));
         }),
         kSpectrum, "chunk 0 of 1 is cut short"},
        {"ChunkIndexPointsPastTheFile",
         EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // The address is set 16 bytes before the end of the file, so the chunk's stored bytes
             // would run past the end.
             Put(bytes, IndexEntry(bytes, chunk) + 24, std::uint64_t(bytes.size() - 16));
         }),
         kSpectrum, "chunk 0 of 1 lies at bytes"},
        {"ChunkOfOneByte", EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // A stored size of 1 is refused before inflating: the message gives the range of
             // compressed sizes a 1352-byte chunk can have, starting at 2.
             Put(bytes, IndexEntry(bytes, chunk), std::uint32_t(1));
         }),
         kSpectrum,
         "chunk 0 of 1 holds 1 compressed bytes; a chunk of 1352 bytes compresses to 2 to"},
        {"StreamInTooManyChunks", Edit([](Editor& e) {
             // One-byte chunks of a stream the attributes' raster could hold.
             Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
             // 9000 one-byte chunks. binCount is raised to 4096, so 6 x 4 pixels of 4096 UInt16
             // bins can hold a 9000-byte stream and the shape check passes. chunkSize 1 matches
             // the chunks, so only the count of chunks, above 8192, is refused.
             const hsize_t chunk = 1;
             H5Pset_chunk(dcpl.Get(), 1, &chunk);
             H5Pset_deflate(dcpl.Get(), 1);
             e.ReplaceStream(std::string(9000, '\0'), dcpl.Get());
             e.SetInt(kSpectrum, Layout::kBinCountAttribute, 4096);
             e.At(kSpectrum).WriteIntAttribute(Layout::kChunkSizeAttribute, 1);
         }),
         kSpectrum, "claims a stream of 9000 bytes in 9000 chunks of 1, more than the 8192"},
        {"ChunkOf4GiB", EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // The stored size becomes 0xffffffff, the largest value a 32-bit field holds.
             Put(bytes, IndexEntry(bytes, chunk), std::uint32_t(0xffffffff));
         }),
         kSpectrum, "chunk 0 of 1 holds 4294967295 compressed bytes"},
        {"StreamClaimsMoreThanItsShapeHolds",
         Edit([](Editor& e) { e.ReplaceStreamChunks(32 * kMiB, kMiB, {}); }), kSpectrum,
         "claims a stream of 33554432 bytes where 6 x 4 pixels of 32 UInt16 bins need at most "},
        {"ChunkMissing", Edit([](Editor& e) {
             // 1352 bytes in chunks of 64 need 22 chunks (21 x 64 = 1344, and 8 bytes remain).
             // Erasing the fourth leaves 21.
             std::vector<std::string> chunks = Testing::DeflatedStreamChunks(e.Stream(), 64);
             chunks.erase(chunks.begin() + 3);
             e.ReplaceStreamChunks(1352, 64, chunks);
         }),
         kSpectrum, "holds 21 chunks where a stream of 1352 bytes in chunks of 64 needs 22"},
        {"ChunkAtAnotherStreamByte",
         EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // The offset becomes 1352, so the single chunk claims to start at the stream's end.
             Put(bytes, IndexEntry(bytes, chunk) + 8, std::uint64_t(1352));
         }),
         kSpectrum, "chunk 0 of 1 starts at stream byte 1352 instead of 0"},
        {"ChunkWithoutItsFilter", EditChunk([](std::string& bytes, const Hdf5::ChunkInfo& chunk) {
             // A set bit 0 in the filter mask marks the first filter, deflate, as skipped for this
             // chunk.
             Put(bytes, IndexEntry(bytes, chunk) + 4, std::uint32_t(1));
         }),
         kSpectrum, "chunk 0 of 1 is stored without its deflate filter"},
        {"ChunksHoldMoreThanTheFile",
         EditChunks(
             [](Editor& e) {
                 // A 4 MiB stream of zeros in four 1 MiB chunks. The patch then gives every chunk
                 // half the file's size at address 0, so each lies within the file but the four
                 // together claim twice its bytes.
                 e.ReplaceStreamChunks(
                     4 * kMiB, kMiB,
                     Testing::DeflatedStreamChunks(std::string(4 * kMiB, '\0'), kMiB));
             },
             [](std::string& bytes, const std::vector<Hdf5::ChunkInfo>& chunks) {
                 // Each chunk within the file, all of them more than it.
                 for (const Hdf5::ChunkInfo& chunk : chunks) {
                     const std::size_t entry = IndexEntry(bytes, chunk);
                     Put(bytes, entry, std::uint32_t(bytes.size() / 2));
                     Put(bytes, entry + 24, std::uint64_t(0));
                 }
             }),
         kSpectrum, "its chunks hold "},
        {"ChunkInflatesShort", OneChunkOf([](std::string s) { return s.substr(0, 1000); }),
         kSpectrum, "chunk 0 of 1 inflates to 1000 bytes where the chunk size is 1352"},
        {"ChunkInflatesLong", OneChunkOf([](std::string s) { return s + std::string(10, '\0'); }),
         kSpectrum, "chunk 0 of 1 inflates to more than the chunk size of 1352 bytes"},
        {"ChunkHoldsBytesAfterItsData", Edit([](Editor& e) {
             // Three bytes follow the end of otherwise valid deflate data in the single chunk.
             std::vector<std::string> chunks = Testing::DeflatedStreamChunks(e.Stream(), 1352);
             chunks[0] += "xyz";
             e.ReplaceStreamChunks(1352, 1352, chunks);
         }),
         kSpectrum, "chunk 0 of 1 holds 3 bytes after its compressed data"},
        {"LastChunkWithoutItsPadding", Edit([](Editor& e) {
             // The second chunk is compressed from only the remaining 328 bytes (1352 - 1024)
             // instead of a full 1024-byte chunk, so it inflates short.
             const std::string stream = e.Stream();
             std::vector<std::string> chunks = Testing::DeflatedStreamChunks(stream, 1024);
             chunks[1] = Testing::DeflatedStreamChunks(stream.substr(1024), 328).at(0);
             e.ReplaceStreamChunks(1352, 1024, chunks);
         }),
         kSpectrum, "chunk 1 of 2 inflates to 328 bytes where the chunk size is 1024"},
        {"JunkChunksClaimingAStream", Edit([](Editor& e) {
             // As much as the shape lets a stream claim, in chunks of bytes
             // that are not deflate data, each within zlib's ratio.
             e.ReplaceStreamChunks(16 * kMiB, 4 * kMiB,
                                   std::vector<std::string>(4, std::string(8 << 10, '\xff')));
         }),
         kSpectrum, " of 4 holds damaged compressed data (zlib: incorrect header check)"},
        {"ChunkSizeAttributeOf4GiB", Edit([](Editor& e) {
             // 2^32 = 4294967296 lies above the allowed top, 67108864 (64 MiB).
             e.SetInt(kSpectrum, Layout::kChunkSizeAttribute, std::int64_t(1) << 32);
         }),
         kSpectrum, "attribute \"chunkSize\" is 4294967296, outside 1 to 67108864"},
        {"ChunkSizeAttributeDisagreesWithTheChunks",
         Edit([](Editor& e) { e.SetInt(kSpectrum, Layout::kChunkSizeAttribute, 1024); }), kSpectrum,
         "is stored in chunks of 1352 bytes where its attribute \"chunkSize\" gives 1024"},
        {"StreamInAnotherFile", Edit([](Editor& e) {
             // The real stream, kept beside the file: reading it would look right.
             const std::string stream = e.Stream();
             // The real stream is written beside the file, and the new dataset reads it as
             // external storage, so its data would read back correct. The reader must refuse it
             // for keeping data outside the file, and the attributes are written again because the
             // dataset is new.
             const std::string outside = e.Path() + ".outside";
             WriteBytes(outside, stream);
             e.Delete(kSpectrum);
             Handle dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
             H5Pset_external(dcpl.Get(), outside.c_str(), 0, stream.size());
             const hsize_t size = stream.size();
             Handle space(H5Screate_simple(1, &size, nullptr), H5Sclose);
             Handle d(H5Dcreate2(e.At(kFeature).Id(), Layout::kSpectrumDataset, H5T_STD_U8LE,
                                 space.Get(), H5P_DEFAULT, dcpl.Get(), H5P_DEFAULT),
                      H5Dclose);
             const Object dataset = e.At(kSpectrum);
             dataset.WriteIntAttribute(Layout::kBinCountAttribute, 32);
             dataset.WriteIntAttribute(Layout::kEncodingAttribute, 2);
             dataset.WriteIntAttribute(Layout::kRasterWidthAttribute, 6);
             dataset.WriteIntAttribute(Layout::kRasterHeightAttribute, 4);
         }),
         kSpectrum, "keeps its data in other files"},
        {"RecordDeleted", Edit([](Editor& e) { e.Delete("/Features/0/Metadata"); }), kFeature,
         "has no dataset \"Metadata\""},
        {"RecordBroken",
         Edit([](Editor& e) { e.ReplaceText(kFeature, "Metadata", BrokenRecord()); }),
         "/Features/0/Metadata", "metadata JSON does not parse"},
        {"RecordMissesAField",
         Edit([](Editor& e) { e.ReplaceText(kFeature, "Metadata", RecordWithout("Tilt")); }),
         "/Features/0/Metadata", "Stage: misses the field \"Tilt\""},
        {"RecordIsANumber", Edit([](Editor& e) {
             // A one-element 32-bit integer dataset under the record's name, 4 zero bytes.
             e.ReplaceDataset(kFeature, "Metadata", H5T_STD_I32LE, {1}, std::string(4, '\0'));
         }),
         "/Features/0/Metadata", "is not a single text"},
        {"RecordVariableLength", Edit([](Editor& e) {
             // A scalar variable-length string holding "{}"; it is valid JSON, so only its string
             // type is wrong.
             e.Delete("/Features/0/Metadata");
             Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
             H5Tset_size(type.Get(), H5T_VARIABLE);
             Handle space(H5Screate(H5S_SCALAR), H5Sclose);
             Handle d(H5Dcreate2(e.At(kFeature).Id(), "Metadata", type.Get(), space.Get(),
                                 H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                      H5Dclose);
             const char* text = "{}";
             H5Dwrite(d.Get(), type.Get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, &text);
         }),
         "/Features/0/Metadata", "is a variable-length text"},
        // The STEM images.
        {"StemImagesDeleted", Edit([](Editor& e) { e.Delete("/Features/0/StemImages"); }), kFeature,
         "has no group \"StemImages\""},
        {"SeriesOfNoDetector", Edit([](Editor& e) {
             // DF2 is renamed to CAMERA, a name that matches no detector.
             H5Lmove(e.At("/Features/0/StemImages").Id(), "DF2", H5L_SAME_LOC, "CAMERA",
                     H5P_DEFAULT, H5P_DEFAULT);
         }),
         "/Features/0/StemImages", "holds \"CAMERA\", which names no STEM detector"},
        // One series under two detectors would be written out twice.
        {"SeriesLinkedUnderTwoDetectors", Edit([](Editor& e) {
             // DF2 is made a hard link to HAADF's object: two names for one stored series.
             e.Delete("/Features/0/StemImages/DF2");
             H5Lcreate_hard(e.At("/Features/0/StemImages").Id(), "HAADF",
                            e.At("/Features/0/StemImages").Id(), "DF2", H5P_DEFAULT, H5P_DEFAULT);
         }),
         "/Features/0/StemImages",
         "holds \"DF2\" and \"HAADF\" as links to one stored series; each series is stored once"},
        {"DataButNoFrames",
         Edit([](Editor& e) { e.SetInt(kHaadf, Layout::kFrameCountAttribute, 0); }), kHaadf,
         "says it has data but holds 0 frames"},
        {"FramesButNoData", Edit([](Editor& e) { e.SetInt(kHaadf, Layout::kHasDataAttribute, 0); }),
         kHaadf, "says it has no data but holds 2 frames"},
        {"FrameDeleted", Edit([](Editor& e) { e.Delete("/Features/0/StemImages/HAADF/Frames/1"); }),
         "/Features/0/StemImages/HAADF/Frames", "holds 1 members where frameCount is 2"},
        {"FrameRecordDeleted",
         Edit([](Editor& e) { e.Delete("/Features/0/StemImages/HAADF/FrameMetadata/0"); }),
         "/Features/0/StemImages/HAADF/FrameMetadata", "holds 1 members where frameCount is 2"},
        {"FrameOfOtherShape", Edit([](Editor& e) {
             // Frame 0 is stored as 5 x 3 where the series is 3 x 5; 30 bytes are 15 UInt16
             // pixels.
             e.ReplaceDataset("/Features/0/StemImages/HAADF/Frames", "0", H5T_STD_U16LE, {5, 3},
                              std::string(30, '\0'));
         }),
         "/Features/0/StemImages/HAADF/Frames/0",
         "has the shape [5 x 3] where the series gives [3 x 5]"},
        {"FrameOfOtherType", Edit([](Editor& e) {
             // A float frame of the right 3 x 5 shape; 60 bytes are 15 32-bit floats.
             e.ReplaceDataset("/Features/0/StemImages/HAADF/Frames", "1", H5T_IEEE_F32LE, {3, 5},
                              std::string(60, '\0'));
         }),
         "/Features/0/StemImages/HAADF/Frames/1", "does not hold UInt16 pixels"},
        {"WidthDisagreesWithFrames",
         Edit([](Editor& e) { e.SetInt(kHaadf, Layout::kWidthAttribute, 6); }),
         "/Features/0/StemImages/HAADF/Frames/0", "where the series gives [3 x 6]"},
        {"PixelFormatUnknown",
         Edit([](Editor& e) { e.SetInt(kHaadf, Layout::kPixelFormatAttribute, 12); }), kHaadf,
         "attribute \"pixelFormat\" is 12, outside 0 to 11"},
        {"FrameRecordBroken", Edit([](Editor& e) {
             // The frame record is valid JSON, but Identification is a number where an object is
             // expected.
             e.ReplaceText("/Features/0/StemImages/DF2/FrameMetadata", "0",
                           "{\"Identification\": 5}");
         }),
         "/Features/0/StemImages/DF2/FrameMetadata/0", "Identification: expected an object"},
    };
}

class DamagedFile : public testing::TestWithParam<Damage> {};

// The sample is written and read whole once before the damage. A failure below therefore stems
// from the damage, not the sample, and the first reader is closed before apply edits the file.
TEST_P(DamagedFile, GivesAClearErrorNamingTheFileAndTheObject) {
    TemporaryFolder folder;
    const std::string path = folder.Native("damaged.emd");
    Testing::WriteSampleFile(folder.Wide("damaged.emd"));
    {
        auto good = CreateEmdFile(folder.Wide("damaged.emd"), "test", "1");
        Testing::ReadEverything(*good);
    }
    // RecordProperty keeps the full error text in the test report. rfind(where, 0) is 0 only when
    // the text begins with where.
    GetParam().apply(path);
    try {
        auto file = CreateEmdFile(folder.Wide("damaged.emd"), "test", "1");
        Testing::ReadEverything(*file);
        FAIL() << "the damaged file was read without an error";
    } catch (const EmdFileError& e) {
        const std::string text = e.what();
        RecordProperty("error", text);
        const std::string where = "EMD file \"" + path + "\", " + GetParam().object + ": ";
        EXPECT_EQ(text.rfind(where, 0), 0u) << text;
        EXPECT_NE(text.find(GetParam().message), std::string::npos) << text;
    }
}

// Each row becomes its own test named by its name field, so the names must be unique and valid
// test names.
INSTANTIATE_TEST_SUITE_P(Table, DamagedFile, testing::ValuesIn(Damages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedFileDeathTest, ChangedMetadataByteIsRefusedByItsChecksum) {
    TemporaryFolder folder;
    const std::string path = folder.Native("damaged.emd");
    Testing::WriteSampleFile(folder.Wide("damaged.emd"));
    // The format attribute's text sits in the root group's object header,
    // which carries a checksum.
    std::string bytes = ReadBytes(path);
    // The first match of the format's text has one byte changed. ASSERT stops the test when the
    // text is not among the file's bytes.
    const std::size_t at = bytes.find("Norwel EMD");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'M';
    WriteBytes(path, bytes);
    // HDF5 1.10 leaks the object header it could not load: the read runs in
    // a child process that ends without the leak check, so that HDF5's leak
    // is neither counted against this program nor suppressed for it.
    EXPECT_EXIT(
        {
            try {
                auto file = CreateEmdFile(folder.Wide("damaged.emd"), "test", "1");
                Testing::ReadEverything(*file);
            } catch (const EmdFileError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                // _Exit ends the child without running destructors or exit handlers. Code 3 marks
                // the expected error, and the text written to stderr is matched by the regular
                // expression below.
                std::_Exit(3);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(3), "EMD file .*damaged.emd\", /: .*incorrect metadata checksum");
}

// A file image built in memory from good parts opens and reads whole, reports "HandMade" as its
// writer, and is refused when saved.
TEST(HandMadeFile, GoodPartsReadWhole) {
    const Testing::HandMadeFile parts = Testing::GoodHandMadeFile();
    const std::vector<unsigned char> image = Testing::MakeFileImage(parts);
    auto file = OpenEmdFileImage(image.data(), image.size(), "hand-made.emd");
    Testing::ReadEverything(*file);
    ASSERT_EQ(file->GetFeatures().size(), 1u);
    EXPECT_EQ(file->GetStoredWriter(), "HandMade");
    // The lambda returns an empty text when Save does not throw, so find fails and the expectation
    // fails.
    EXPECT_NE(std::string([&]() -> std::string {
                  try {
                      file->Save();
                  } catch (const EmdFileError& e) {
                      return e.what();
                  }
                  return "";
              }())
                  .find("cannot be saved"),
              std::string::npos);
}

}  // namespace
}  // namespace Norwel::EmdFileStorage
