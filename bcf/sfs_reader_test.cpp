/*
 * Exercises SFSreader against containers that SfsTestBuilder assembles in memory, some of them
 * patched byte by byte afterwards, plus one real temporary file and optional sample files. Most
 * tests build the bytes, open them through Open, then read the items back with ReadAll, ReadChunk,
 * ReadBlock, ReadAt or SfsItemStream and compare them with the data that went in. The fault table
 * pairs each broken container with the exception type and message text it must produce. It also
 * records whether that error must come while opening or only once the items are read. The table,
 * block and sample suites are gtest value-parameterized; each has a PrintTo so that listings show
 * a case's name rather than its raw bytes.
 */
#include "bcf/sfs_reader.h"

#include "bcf/sfs_item_stream.h"
#include "bcf/testing/sfs_test_builder.h"

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <functional>

using namespace Norwel::Imaging::Spectrum;
using namespace Norwel::Imaging::Spectrum::Testing;

namespace {

// Every in-memory test goes through this helper; the reader owns the memory source, so the
// returned reader does not depend on the caller keeping bytes alive.
std::unique_ptr<SFSreader> Open(const Bytes& bytes) {
    return std::make_unique<SFSreader>(MakeSfsMemorySource(bytes));
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// "f<n>"; appended rather than concatenated, which GCC 12 misreads as an overlapping copy.
std::string FileName(int n) {
    std::string name = "f";
    name += std::to_string(n);
    return name;
}

// The pattern repeats every 23 bytes, and 23 divides neither 512 nor 4064. A chunk read from the
// wrong place or in the wrong order therefore shows up as a mismatch rather than as equal bytes.
Bytes Text(size_t size, char seed = 'a') {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(seed + i % 23);
    }
    return b;
}

// ------------------------------------------------------------ header faults

enum class Kind { Header, Corrupt, Zlib, NotFound };

// Matches by dynamic_cast, so a subclass of the expected exception type is accepted as well.
bool IsKind(const std::exception& e, Kind kind) {
    switch (kind) {
    case Kind::Header:
        return dynamic_cast<const SfsFileReaderHeaderNotFoundException*>(&e) != nullptr;
    case Kind::Corrupt:
        return dynamic_cast<const SfsFileReaderCorruptFileException*>(&e) != nullptr;
    case Kind::Zlib:
        return dynamic_cast<const ZlibInflaterDataException*>(&e) != nullptr;
    case Kind::NotFound:
        return dynamic_cast<const SfsFileReaderFileNotFoundException*>(&e) != nullptr;
    }
    return false;
}

struct FaultCase {
    const char* name;
    std::function<Bytes()> make;
    Kind kind;
    // Compared with find, so the expected text may be only a prefix or a middle part of the
    // message when the rest holds offsets.
    const char* text;  // what() starts with or contains this
    // When false the container must already fail in the SFSreader constructor; GiveAClearError
    // fails the case if such a container opens.
    bool atRead;       // opens, fails when the items are read
};

// Directory EDSDatabase with a plain header item and a second item.
SfsTestBuilder PlainBase() {
    SfsTestBuilder b;
    b.Directory("EDSDatabase").File("HeaderData", Text(600)).File("SpectrumData0", Text(2000, 'A'));
    return b;
}

// The builder is taken by value and handed to the patch, so a patch can ask it for entry and chunk
// offsets of the container it has just built.
Bytes Patched(SfsTestBuilder b, const std::function<void(SfsTestBuilder&, Bytes&)>& patch) {
    Bytes f = b.Build();
    patch(b, f);
    return f;
}

Bytes ZlibContainer(Bytes stored) {
    SfsTestBuilder b;
    b.File("x", std::move(stored));
    return b.Build();
}

const FaultCase kFaults[] = {
    {"empty file", [] { return Bytes{}; }, Kind::Header, "SFS header not found", false},
    {"seven bytes", [] { return ToBytes("AAMVHFS"); }, Kind::Header, "SFS header not found", false},
    {"other signature",
     [] { return Patched(PlainBase(), [](SfsTestBuilder&, Bytes& f) { f[7] = 'X'; }); },
     Kind::Header, "SFS header not found", false},
    {"signature only", [] { return ToBytes("AAMVHFSS"); }, Kind::Corrupt,
     "SFS header is truncated: the file has only 8 bytes", false},
    {"chunk size too small",
     [] {
         // The expected message shows that the word at 0x128 is read as the chunk size. 544 is the
         // least allowed value, a 32-byte chunk header plus one 512-byte file-table entry.
         return Patched(PlainBase(),
                        [](SfsTestBuilder&, Bytes& f) { Put<uint32_t>(f, 0x128, 543); });
     },
     Kind::Corrupt,
     "SFS chunk size 543 is too small to hold one file-table entry (at least 544 bytes)", false},
    {"chunk size zero",
     [] {
         return Patched(PlainBase(), [](SfsTestBuilder&, Bytes& f) { Put<uint32_t>(f, 0x128, 0); });
     },
     Kind::Corrupt, "SFS chunk size 0 is too small", false},
    {"chunk size beyond the file",
     [] {
         return Patched(PlainBase(),
                        [](SfsTestBuilder&, Bytes& f) { Put<uint32_t>(f, 0x128, 0x7FFFFFFF); });
     },
     Kind::Corrupt, "SFS chunk size 2147483647 is larger than the file", false},
    {"entry count beyond the file",
     [] {
         // With 4096-byte chunks each payload is 4064 bytes and holds 7 whole 512-byte entries. So
         // 268435456 entries need ceil(268435456 / 7) = 38347923 chunks, the count quoted in the
         // expected text.
         return Patched(PlainBase(),
                        [](SfsTestBuilder&, Bytes& f) { Put<uint32_t>(f, 0x144, 0x10000000); });
     },
     Kind::Corrupt,
     "SFS file table of 268435456 entries needs 38347923 chunks, but the file holds only", false},
    {"file-table chunk beyond the file",
     [] {
         return Patched(PlainBase(),
                        [](SfsTestBuilder&, Bytes& f) { Put<uint32_t>(f, 0x140, 9999); });
     },
     Kind::Corrupt, "SFS file table names chunk 9999, beyond the", false},
    {"file-table chain leaves the file",
     [] {
         // Nine entries need two table chunks at 7 per chunk, so the table is a chain. The word
         // patched at the start of chunk 1 is what the reader follows next, and the error quotes
         // it.
         SfsTestBuilder b;
         for (int i = 0; i < 9; ++i) {
             b.File(FileName(i), Text(10));
         }
         return Patched(
             b, [](SfsTestBuilder& b, Bytes& f) { Put<uint32_t>(f, b.ChunkOffset(1), 5000); });
     },
     Kind::Corrupt, "SFS file table names chunk 5000", false},
    {"item of 4 GiB",
     [] {
         return Patched(PlainBase(), [](SfsTestBuilder& b, Bytes& f) {
             Put<uint64_t>(f, b.EntryOffset(2) + 4, uint64_t{1} << 32);
         });
     },
     Kind::Corrupt,
     "SFS item '/EDSDatabase/SpectrumData0' has a size of 4294967296 bytes, 4 GiB or more", false},
    {"item larger than the file",
     [] {
         // 2^31 bytes need ceil(2147483648 / 4064) = 528417 data chunks. At 1016 four-byte indices
         // per index chunk they also need ceil(528417 / 1016) = 521 index chunks, far beyond the 3
         // chunks the file has left.
         return Patched(PlainBase(), [](SfsTestBuilder& b, Bytes& f) {
             Put<uint64_t>(f, b.EntryOffset(2) + 4, uint64_t{1} << 31);
         });
     },
     Kind::Corrupt,
     "SFS item '/EDSDatabase/SpectrumData0' of 2147483648 bytes needs 528417 data and 521 index "
     "chunks, but the "
     "file has only 3 chunks left",
     false},
    {"chunk-index table beyond the file",
     [] {
         return Patched(PlainBase(), [](SfsTestBuilder& b, Bytes& f) {
             Put<uint32_t>(f, b.EntryOffset(1), 7777);
         });
     },
     Kind::Corrupt, "SFS chunk-index table names chunk 7777", false},
    {"data chunk beyond the file",
     [] {
         // The data-chunk index is patched 32 bytes into the item's index chunk, just past the
         // chunk header, so the first index names chunk 8888.
         return Patched(PlainBase(), [](SfsTestBuilder& b, Bytes& f) {
             const uint32_t indexChunk = Get<uint32_t>(f, b.EntryOffset(1));
             Put<uint32_t>(f, b.ChunkOffset(indexChunk) + 32, 8888);
         });
     },
     Kind::Corrupt, "SFS data chunk index names chunk 8888", false},
    {"first item without data",
     [] {
         // The storage mode is decided from the first item. An empty first item leaves nothing to
         // decide it from, which counts as corruption rather than as an empty container.
         SfsTestBuilder b;
         b.Directory("EDSDatabase").File("Empty", {}).File("HeaderData", Text(100));
         return b.Build();
     },
     Kind::Corrupt,
     "SFS item '/EDSDatabase/Empty' has no data chunks; the storage mode of the container cannot "
     "be told",
     false},
    {"directories nest without bound",
     [] {
         // Twenty nested names of 256 bytes each; with the separating slash each level adds 257
         // bytes, so 16 levels already give 4112 and pass the 4096-byte limit of kMaxPathLength.
         SfsTestBuilder b;
         for (int i = 0; i < 20; ++i) {
             b.Directory(std::string(256, static_cast<char>('a' + i)));
         }
         b.File("x", Text(10));
         return b.Build();
     },
     Kind::Corrupt, "SFS directory entries nest item paths beyond 4096 bytes", false},
    {"block count beyond the item",
     [] {
         // The messages show that the word at offset 12 of the compressed-item header is the block
         // count and the word at offset 4 is the block size.
         Bytes item = MakeCompressedItem(Text(1000), 4096);
         Put<uint32_t>(item, 12, 1000000);
         return ZlibContainer(item);
     },
     Kind::Corrupt, "SFS item '/x' declares 1000000 compressed blocks, more than its", false},
    {"block size zero",
     [] {
         Bytes item = MakeCompressedItem(Text(1000), 4096);
         Put<uint32_t>(item, 4, 0);
         return ZlibContainer(item);
     },
     Kind::Corrupt, "SFS item '/x' declares compressed blocks of 0 bytes", false},
    {"compressed item shorter than its header",
     [] {
         // Forty bytes cannot hold the 128-byte compressed-item header that the first four bytes
         // make the reader expect.
         Bytes item = ToBytes("AACS");
         item.resize(40);
         return ZlibContainer(item);
     },
     Kind::Corrupt,
     "SFS item '/x' of 40 bytes is too small for its 128-byte compressed-item header", false},
    // Faults met while reading the items.
    {"truncated file",
     [] {
         // Cuts 3064 bytes off the end, so the last chunk keeps only 1000 of its 4064 payload
         // bytes. Opening still works, since the table and index chunks are whole, and the failure
         // comes when the 2000-byte item is read.
         Bytes f = PlainBase().Build();
         f.resize(f.size() - 4064 + 1000);
         return f;
     },
     Kind::Corrupt, "SFS file is truncated: reading 2000 bytes at offset", true},
    {"block length beyond the item",
     [] {
         // The word at 128 is block 0's stored length; its compressed bytes then start at 144. A
         // length of 0x7FFFFFF0 must be refused against the item's size before any buffer of that
         // size is made.
         Bytes item = MakeCompressedItem(Text(1000), 4096);
         Put<uint32_t>(item, 128, 0x7FFFFFF0);
         return ZlibContainer(item);
     },
     Kind::Corrupt,
     "SFS item '/x': block 0 of 2147483632 compressed bytes at offset 144 runs past its", true},
    {"block that does not inflate",
     [] {
         Bytes item = MakeCompressedItem(Text(1000), 4096);
         AppendRawBlock(item, ToBytes("this is not zlib data at all"));
         return ZlibContainer(item);
     },
     Kind::Zlib, "Zlib: compressed block does not inflate", true},
    {"truncated block",
     [] {
         // Dropping the last 10 bytes leaves a zlib stream that ends early; the error must say
         // truncated rather than invalid.
         Bytes block = Deflate(SpectrumLikeData(5000));
         block.resize(block.size() - 10);
         Bytes item = MakeCompressedItem({}, 8192);
         AppendRawBlock(item, block);
         return ZlibContainer(item);
     },
     Kind::Zlib, "Zlib: compressed block is truncated", true},
    {"block beyond its declared size",
     [] {
         // 5000 inflated bytes against a declared block size of 1000 must fail once the bound is
         // reached instead of growing the output.
         Bytes item = MakeCompressedItem({}, 1000);
         AppendRawBlock(item, Deflate(SpectrumLikeData(5000)));
         return ZlibContainer(item);
     },
     Kind::Zlib,
     "Zlib: block 0 of SFS item '/x' inflates to more than the declared block size of 1000 bytes",
     true},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SfsFaults : public testing::TestWithParam<FaultCase> {};

// Any std::exception is caught, whether from the constructor or from the reads, and checked for
// both its type and its text. ASSERT_TRUE and FAIL return from the test body without throwing, so
// the catch block never sees them.
TEST_P(SfsFaults, GiveAClearError) {
    const FaultCase& c = GetParam();
    const Bytes bytes = c.make();
    try {
        auto reader = Open(bytes);
        ASSERT_TRUE(c.atRead) << "opened";
        // Every item is read from the start, so a fault in any item, not only the first, is
        // reached.
        for (const auto& entry : reader->GetItems()) {
            reader->GetFile(entry.first).ReadAll(true);
        }
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_TRUE(IsKind(e, c.kind)) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
}

// gtest parameter names may only hold letters, digits and underscores, so every other character of
// the case name becomes '_'.
INSTANTIATE_TEST_SUITE_P(Container, SfsFaults, testing::ValuesIn(kFaults), [](const auto& info) {
    std::string n = info.param.name;
    for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return n;
});

// -------------------------------------------------------------- file tables

struct TableCase {
    uint32_t chunkSize;
    int files;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.chunkSize << "/" << c.files; }

class SfsFileTables : public testing::TestWithParam<TableCase> {};

// Single-chunk and chained tables, with more entries than one chunk holds;
// items of assorted sizes, among them 0, exact multiples of the payload and
// items whose chunk-index table is itself a chain (also with a payload that is
// no multiple of 4: every index chunk starts with a whole index).
TEST_P(SfsFileTables, EveryItemReadsBack) {
    // The payload is the chunk size minus its 32-byte header. The sizes cycle through 1 byte,
    // exactly one and three payloads, an empty item, one byte past a payload, and payload/4 + 2
    // payloads, which needs more indices than one index chunk holds.
    const auto [chunkSize, files] = GetParam();
    const uint32_t payload = chunkSize - 32;
    const size_t sizes[] = {
        1, payload, 3 * size_t{payload}, 0, payload + 1, size_t{payload / 4 + 2} * payload, 77};
    SfsTestBuilder b(chunkSize);
    std::vector<Bytes> data;
    for (int i = 0; i < files; ++i) {
        // Each item gets a different seed, so an item read back from another item's chunks would
        // not compare equal.
        data.push_back(Text(sizes[i % std::size(sizes)], static_cast<char>('a' + i % 20)));
        b.File(FileName(100 + i), data.back());
    }
    auto reader = Open(b.Build());
    EXPECT_EQ(reader->GetEntryCount(), static_cast<uint32_t>(files));
    EXPECT_EQ(reader->GetCompression(), SfsCompression::Plain);
    EXPECT_EQ(reader->GetVersion(), "2.60");
    ASSERT_EQ(reader->GetItems().size(), static_cast<size_t>(files));
    for (int i = 0; i < files; ++i) {
        SfsItem& item = reader->GetFile("/f" + std::to_string(100 + i));
        EXPECT_EQ(item.GetSize(), data[i].size());
        EXPECT_EQ(item.ReadAll(false), Str(data[i])) << i;
    }
}

// 4096-byte chunks hold 7 entries, so 8 and 15 files chain the table. 544 holds one entry per
// chunk and 1100 holds two. 1101 leaves a payload of 1069, not a multiple of 4: 267 whole indices
// and one spare byte per index chunk.
INSTANTIATE_TEST_SUITE_P(Container, SfsFileTables,
                         testing::Values(TableCase{4096, 1}, TableCase{4096, 7}, TableCase{4096, 8},
                                         TableCase{4096, 15}, TableCase{544, 1}, TableCase{544, 9},
                                         TableCase{1100, 12}, TableCase{1101, 7}));

// ----------------------------------------------------------- names, paths

TEST(SfsPaths, NamesDirectoriesAndDuplicates) {
    const std::string longName(256, 'n');
    SfsTestBuilder b;
    // Each Directory call nests the entries that follow under it, as the expected paths show: x,
    // EDSDatabase and HeaderData all land under /A/B.
    b.File(longName, Text(5))
        .File("ab", Text(6))
        .Directory("A")
        .Directory("B")
        .File("x", Text(7, 'x'))
        .File("x", Text(8, 'y'))
        .Directory("EDSDatabase")
        .File("HeaderData", Text(9));
    Bytes f = b.Build();
    // Room after the name in the field is not part of the name.
    std::memcpy(f.data() + b.EntryOffset(1) + 224 + 3, "zz", 2);
    auto reader = Open(f);
    std::vector<std::string> paths;
    for (const auto& [path, item] : reader->GetItems()) {
        paths.push_back(path);
    }
    // Byte-wise order puts "/A/..." before "/ab" because 'A' is below 'a'. Directories themselves
    // are not items, and the second "/A/B/x" entry adds nothing.
    const std::vector<std::string> expected = {"/A/B/EDSDatabase/HeaderData", "/A/B/x", "/ab",
                                               "/" + longName};
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(reader->GetFile("/A/B/x").ReadAll(true), Str(Text(7, 'x')));  // the first entry wins
    EXPECT_EQ(reader->GetFile("/ab").GetName(), "ab");
    EXPECT_EQ(reader->GetFile("/" + longName).GetName().size(), 256u);
    try {
        reader->GetFile("/A/x");
        FAIL();
    } catch (const SfsFileReaderSFSFileNotFoundException& e) {
        EXPECT_STREQ(e.what(), "SFS file not found");
    }
}

TEST(SfsPaths, EmptyContainerHasNoItems) {
    SfsTestBuilder b;
    auto reader = Open(b.Build());
    EXPECT_TRUE(reader->GetItems().empty());
    // With no items, or only directories, nothing decides the storage mode, and it stays
    // Undetermined without an error.
    EXPECT_EQ(reader->GetCompression(), SfsCompression::Undetermined);

    SfsTestBuilder dirs;
    dirs.Directory("EDSDatabase");
    EXPECT_EQ(Open(dirs.Build())->GetCompression(), SfsCompression::Undetermined);
}

// ------------------------------------------------------------------ chunks

TEST(SfsChunks, ReadChunkHandsOutEachChunkOnceInDataOrder) {
    const uint32_t payload = 512;
    const Bytes data = Text(2 * payload + 100);
    const Bytes exact = Text(2 * payload, 'k');
    SfsTestBuilder b(payload + 32);
    b.File("a", data).Reversed().File("b", exact).File("empty", {});
    auto reader = Open(b.Build());

    SfsItem& a = reader->GetFile("/a");
    // 2 * 512 + 100 bytes need three chunks, the last holding only 100 bytes.
    EXPECT_EQ(a.GetDataChunkCount(), 3u);
    const Bytes c0 = a.ReadChunk(), c1 = a.ReadChunk(), c2 = a.ReadChunk();
    EXPECT_EQ(c0, Bytes(data.begin(), data.begin() + payload));
    EXPECT_EQ(c1, Bytes(data.begin() + payload, data.begin() + 2 * payload));
    EXPECT_EQ(c2, Bytes(data.begin() + 2 * payload, data.end()));
    // Once the chunks are used up, ReadChunk keeps returning empty. A ReadAll without rewind then
    // also yields nothing, and only a rewind yields the data again.
    EXPECT_TRUE(a.ReadChunk().empty());  // never the last chunk again
    EXPECT_EQ(a.ReadAll(false), "");
    EXPECT_EQ(a.ReadAll(true), Str(data));

    SfsItem& whole = reader->GetFile("/b");
    whole.ReadChunk();
    // 1024 bytes fill two chunks exactly, so the second chunk is a full payload rather than an
    // empty remainder.
    EXPECT_EQ(whole.ReadChunk().size(), payload);  // last chunk of an exact multiple is whole

    EXPECT_EQ(reader->GetFile("/empty").ReadAll(true), "");
    EXPECT_TRUE(reader->GetFile("/empty").ReadChunk().empty());
}

// A file may end inside its last chunk as long as every byte read is there.
TEST(SfsChunks, ShortLastChunkHoldsAllThatIsRead) {
    SfsTestBuilder dirs;
    dirs.Directory("EDSDatabase");
    Bytes f = dirs.Build();
    // The file ends right after the table's single 512-byte entry, and the container must still
    // open. One byte less cuts into that entry and must throw.
    f.resize(dirs.ChunkOffset(1) + 32 + 512);  // the file table's one entry, nothing after it
    EXPECT_EQ(Open(f)->GetCompression(), SfsCompression::Undetermined);
    f.pop_back();
    EXPECT_THROW(Open(f), SfsFileReaderCorruptFileException);

    const Bytes data = Text(100);
    SfsTestBuilder b;
    b.Directory("d").File("x", data);
    f = b.Build();
    // The item's last data chunk is cut right after its 100 data bytes; the read still succeeds
    // because no byte past the end is needed.
    f.resize(b.ChunkOffset(b.DataChunks(1).back()) + 32 + data.size());
    EXPECT_EQ(Open(f)->GetFile("/d/x").ReadAll(false), Str(data));
}

TEST(SfsChunks, ReadAtCrossesAndStopsAtChunkBoundaries) {
    const Bytes data = Text(3 * 512);
    SfsTestBuilder b(544);
    b.File("a", data).Reversed();
    auto reader = Open(b.Build());
    SfsItem& a = reader->GetFile("/a");
    struct {
        uint32_t offset, length;
    } const ranges[] = {{0, 512}, {500, 24}, {100, 1300}, {1024, 512}, {1535, 1}, {7, 0}};
    for (const auto& r : ranges) {
        VirtualFile v = a.ReadAt(r.offset, r.length);
        EXPECT_EQ(v.Bytes(), Bytes(data.begin() + r.offset, data.begin() + r.offset + r.length))
            << r.offset;
        EXPECT_TRUE(v.IsOpen());
        EXPECT_EQ(v.Position(), 0u);
    }
    // 1500 + 37 = 1537 passes the item's 1536 bytes. 0xFFFFFFFF + 2 only fits when summed in 64
    // bits, and a length of 0xFFFFFFF0 must be refused before anything is allocated.
    EXPECT_THROW(a.ReadAt(1500, 37), SfsFileReaderCorruptFileException);
    EXPECT_THROW(a.ReadAt(0xFFFFFFFF, 2), SfsFileReaderCorruptFileException);
    EXPECT_THROW(a.ReadAt(8, 0xFFFFFFF0),
                 SfsFileReaderCorruptFileException);  // refused before any allocation
}

// ------------------------------------------------------------- compression

TEST(SfsCompression, DecidedByTheFirstItem) {
    const Bytes payload = SpectrumLikeData(3000);
    const Bytes packed = MakeCompressedItem(payload, 1024);
    {
        SfsTestBuilder b;
        b.Directory("d").File("first", Text(50)).File("second", packed);
        auto reader = Open(b.Build());
        EXPECT_EQ(reader->GetCompression(), SfsCompression::Plain);
        // In a plain container a compressed item's bytes are returned as stored, header included,
        // not inflated.
        EXPECT_EQ(reader->GetFile("/d/second").ReadAll(true), Str(packed));
    }
    {
        SfsTestBuilder b;
        b.Directory("d").File("first", packed).File("second", Text(50)).File("empty", {});
        auto reader = Open(b.Build());
        EXPECT_EQ(reader->GetCompression(), SfsCompression::Zlib);
        SfsItem& first = reader->GetFile("/d/first");
        // 3000 bytes in blocks of 1024 give ceil(3000 / 1024) = 3 blocks.
        EXPECT_EQ(first.GetBlockCount(), 3u);
        EXPECT_EQ(first.GetBlockSize(), 1024u);
        EXPECT_EQ(first.ReadAll(false), Str(payload));
        EXPECT_EQ(reader->GetFile("/d/second").ReadAll(true), "");  // no magic: no blocks
        EXPECT_EQ(reader->GetFile("/d/empty").ReadAll(true), "");
    }
}

struct BlockCase {
    const char* name;
    size_t dataSize;
    uint32_t blockSize;
    bool gzip;
    uint32_t chunkSize;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class SfsBlocks : public testing::TestWithParam<BlockCase> {};

TEST_P(SfsBlocks, InflateWhole) {
    const BlockCase& c = GetParam();
    const Bytes data = SpectrumLikeData(c.dataSize, 7);
    SfsTestBuilder b(c.chunkSize);
    b.File("item", MakeCompressedItem(data, c.blockSize, c.gzip));
    auto reader = Open(b.Build());
    SfsItem& item = reader->GetFile("/item");
    EXPECT_EQ(item.ReadAll(true), Str(data));

    // Block by block, then nothing, then again from the start.
    std::string blocks;
    // ReadBlock(true) starts again from the first block and later calls continue; no block may
    // inflate past the declared block size.
    for (Bytes block = item.ReadBlock(true); !block.empty(); block = item.ReadBlock(false)) {
        EXPECT_LE(block.size(), c.blockSize);
        blocks += Str(block);
    }
    EXPECT_EQ(blocks, Str(data));
    EXPECT_TRUE(item.ReadBlock(false).empty());
    // After the rewind the first block is a full block, or the whole data when it is smaller:
    // 70001 bytes in blocks of 10000 give 10000, while 2600000 bytes in one 3 MiB block give all
    // 2600000.
    EXPECT_EQ(item.ReadBlock(true).size(), std::min<size_t>(c.blockSize, c.dataSize));
}

INSTANTIATE_TEST_SUITE_P(
    Container, SfsBlocks,
    testing::Values(BlockCase{"one_mib_block", 1 << 20, 1 << 20, false, 4096},
                    BlockCase{"block_beyond_one_mib", 2'600'000, 3 << 20, false, 4096},
                    BlockCase{"gzip_blocks", 200'000, 65536, true, 544},
                    BlockCase{"short_last_block", 70'001, 10'000, false, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SfsBlocks, InflateBlockChecksItsBound) {
    const Bytes data = SpectrumLikeData(4096);
    const Bytes z = Deflate(data);
    Bytes out(4096);
    // The return value is the inflated length. One byte of room too few, or a stream of only 3
    // bytes, must throw rather than return a short result.
    EXPECT_EQ(InflateBlock(out.data(), out.size(), z.data(), z.size()), 4096u);
    EXPECT_EQ(out, data);
    EXPECT_THROW(InflateBlock(out.data(), 4095, z.data(), z.size()), ZlibInflaterDataException);
    EXPECT_THROW(InflateBlock(out.data(), out.size(), z.data(), 3), ZlibInflaterDataException);
}

// ------------------------------------------------------------------ files

TEST(SfsFiles, OpensFromAPathAndRefusesWhatIsNoFile) {
    const Bytes data = Text(100);
    SfsTestBuilder b;
    b.File("HeaderData", data);
    const auto dir =
        std::filesystem::temp_directory_path() / ("sfs_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A file name with non-ASCII bytes checks that the UTF-16 path passed to SFSreader reaches the
    // file system intact.
    const auto path = dir / "t\xc3\xa4st.bcf";
    {
        const Bytes f = b.Build();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(f.data()), f.size());
    }
    {
        SFSreader reader(path.u16string());
        EXPECT_EQ(reader.GetPath(), path.u16string());
        EXPECT_EQ(reader.GetFile("/HeaderData").ReadAll(false), Str(data));
    }
    // A missing file and a directory are both reported as FileNotFound.
    for (const std::u16string& bad : {(dir / "missing.bcf").u16string(), dir.u16string()}) {
        try {
            SFSreader reader(bad);
            FAIL();
        } catch (const SfsFileReaderFileNotFoundException& e) {
            EXPECT_STREQ(e.what(), "File not found");
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(SfsVirtualFile, FieldReads) {
    // Values are read little-endian: bytes 1,0 give 1. ReadFixedString(4) reads 'a','b',0,'c' and
    // stops the string at the zero byte, giving "ab".
    VirtualFile v(Bytes{1, 0, 2, 0, 0, 0, 'a', 'b', 0, 'c'});
    EXPECT_EQ(v.ReadU16(), 1);
    EXPECT_EQ(v.ReadU32(), 2u);
    EXPECT_EQ(v.ReadFixedString(4), "ab");
    try {
        v.ReadU8();
        FAIL();
    } catch (const VirtualFileReadingException& e) {
        EXPECT_STREQ(e.what(), "VirtualFile reading exception");
    }
    // The test expects setting the position past the end to grow the size to 12. The two new bytes
    // read as zero.
    v.SetPosition(12);
    EXPECT_EQ(v.Size(), 12u);
    v.SetPosition(10);
    EXPECT_EQ(v.ReadU16(), 0);
    // After Close, reads fail with ReadItemsFromFileException rather than the reading exception
    // seen at the end of the data.
    v.Close();
    try {
        v.SetPosition(0);
        v.ReadU8();
        FAIL();
    } catch (const ReadItemsFromFileException& e) {
        EXPECT_STREQ(e.what(), "File is not open");
    }
}

// ---------------------------------------------------------------- samples

std::string SamplePath(const char* name) {
    return std::string(NORWEL_SAMPLES_DIR) + "/bcf/" + name;
}

struct SampleCase {
    const char* file;
    SfsCompression compression;
    uint64_t headerSize, spectrumSize;  // stored sizes
    size_t headerText, spectrumData;    // sizes as read
    uint32_t width;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.file; }

class SfsSamples : public testing::TestWithParam<SampleCase> {};

// The samples are optional, so a missing file skips the case instead of failing it.
TEST_P(SfsSamples, OpenAndReadAsTheFilesHoldThem) {
    const SampleCase& c = GetParam();
    const std::string path = SamplePath(c.file);
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << "sample not present: " << path;
    }
    SFSreader reader(std::filesystem::path(path).u16string());
    EXPECT_EQ(reader.GetChunkSize(), 4096u);
    EXPECT_EQ(reader.GetEntryCount(), 3u);
    EXPECT_EQ(reader.GetVersion(), "2.60");
    EXPECT_EQ(reader.GetCompression(), c.compression);
    std::vector<std::string> paths;
    for (const auto& [p, item] : reader.GetItems()) {
        paths.push_back(p);
    }
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/EDSDatabase/HeaderData", "/EDSDatabase/SpectrumData0"}));

    SfsItem& header = reader.GetFile("/EDSDatabase/HeaderData");
    EXPECT_EQ(header.GetSize(), c.headerSize);
    const std::string text = header.ReadAll(false);
    EXPECT_EQ(text.size(), c.headerText);
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"WINDOWS-1252\"", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 22), "</TRTSpectrumDatabase>");

    SfsItem& spectrum = reader.GetFile("/EDSDatabase/SpectrumData0");
    EXPECT_EQ(spectrum.GetSize(), c.spectrumSize);
    SfsItemStream stream(spectrum);
    // The item opens with two 32-bit counts, lines and pixels per line, both equal to the width
    // for these square samples. The rest is skipped, leaving the stream at its end.
    EXPECT_EQ(stream.ReadU32(), c.width);  // lines
    EXPECT_EQ(stream.ReadU32(), c.width);  // pixels per line
    stream.Skip(c.spectrumData - 8);
    EXPECT_TRUE(stream.AtEnd());
    EXPECT_THROW(stream.ReadU16(), SfsItemStreamException);
    // For the compressed sample, 2 * 524288 + 149803 bytes is two full blocks of 524,288 and a
    // shorter last one; for the plain sample the size as read equals the stored size.
    EXPECT_EQ(spectrum.ReadAll(true).size(), c.spectrumData);

    // The same from memory.
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fromMemory = Open(bytes);
    EXPECT_EQ(fromMemory->GetFile("/EDSDatabase/HeaderData").ReadAll(false), text);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, SfsSamples,
    testing::Values(SampleCase{"16x16_12bit_packed_8bit.bcf", SfsCompression::Plain, 30171, 36610,
                               30171, 36610, 16},
                    SampleCase{"30x30_instructively_packed_16bit_compressed.bcf",
                               SfsCompression::Zlib, 16692, 868725, 50702, 2 * 524288 + 149803,
                               30}));

}  // namespace
