// Hostile BCF files built here, each read in a child process: refused with
// a text that says what is wrong and where, or read, and either way within
// 256 MiB plus the dense size of what the file really holds.

#include "bcf/bcf_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "bcf/testing/bcf_reader_test_support.h"
#include "bcf/testing/bcf_test_file.h"
#include "bcf/testing/pulse_item_builder.h"
#include "bcf/testing/sfs_test_builder.h"
#include "imaging/testing/peak_memory_child.h"

namespace Norwel::Imaging::Spectrum {
namespace {

using Testing::AppendRawBlock;
using Testing::Bytes;
using Testing::ComApartment;
using Testing::CompressedItemHeader;
using Testing::Deflate;
using Testing::DeflateZeros;
using Testing::MakeBcfFile;
using Testing::MakeCompressedItem;
using Testing::PulseItemBuilder;
using Testing::ReadValues;
using Testing::SfsTestBuilder;
using Testing::TestHeader;
using Testing::TestSpectrumSection;
using Testing::ToBytes;

constexpr std::uint64_t kMiB = std::uint64_t(1) << 20;
constexpr std::uint64_t kAllowance = 256 * kMiB;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps up to 256 MiB of freed memory in its quarantine.
constexpr std::uint64_t kSanitizerAllowance = 256 * kMiB;
#else
constexpr std::uint64_t kSanitizerAllowance = 0;
#endif

// A 2 x 1 map with one count on channel 5 of pixel (0, 0).
Bytes OnePulseItem() {
    PulseItemBuilder b(2, 1);
    b.Line(1);
    b.PulseList(0, {5});
    return b.bytes;
}

// Dense size of one 8-bit 2 x 1 map.
constexpr std::uint64_t kOneMapBytes = 2 * 4096;

// A compressed container of the header and the items.
Bytes Container(const Bytes& header, const std::vector<std::pair<std::string, Bytes>>& items) {
    SfsTestBuilder b;
    b.Directory("EDSDatabase");
    b.File("HeaderData", header);
    for (const auto& [name, stored] : items) b.File(name, stored);
    return b.Build();
}

Bytes CompressedHeader() { return MakeCompressedItem(ToBytes(TestHeader{}.Xml()), 1u << 16); }

// A compressed item declaring blockSize: the blocks given, stored as they are.
Bytes ItemOfBlocks(std::uint32_t blockSize, const std::vector<Bytes>& blocks) {
    Bytes item = CompressedItemHeader(blockSize);
    for (const Bytes& block : blocks) AppendRawBlock(item, block);
    return item;
}

// Throws unless the map's only count is one on channel 5 of pixel (0, 0).
void ExpectOnePulse(BcfReader& reader, int index) {
    const std::vector<std::uint64_t> values = ReadValues(reader.GetSpectrumImage(index).image);
    if (values.size() != 2 * 4096 || values[5] != 1 ||
        std::accumulate(values.begin(), values.end(), std::uint64_t(0)) != 1)
        throw std::runtime_error("wrong values in spectrum image " + std::to_string(index));
}

// A header of `count` spectrum sections and as many one-pulse items; adds
// the header's size to `holds`.
Bytes ManyItems(int count, std::uint64_t& holds) {
    TestHeader header;
    header.spectra.clear();
    std::vector<std::pair<std::string, Bytes>> items;
    for (int k = 0; k < count; ++k) {
        TestSpectrumSection s;
        s.number = k;
        s.calibAbs = -k;
        header.spectra.push_back(s);
        items.emplace_back("SpectrumData" + std::to_string(k), OnePulseItem());
    }
    const std::string xml = header.Xml();
    holds += xml.size();
    return MakeBcfFile(xml, items, false, 1024);
}

// Opens every spectrum record and decodes the first and the last map.
void ReadMany(BcfReader& reader, int count) {
    if (reader.GetSpectrumImageCount() != count)
        throw std::runtime_error(std::to_string(reader.GetSpectrumImageCount()) + " spectra");
    for (int i = 0; i < count; i += count - 1) {
        if (*reader.GetSpectrumRecord(i).CalibAbs != -i)
            throw std::runtime_error("spectrum " + std::to_string(i) + " has another section");
        ExpectOnePulse(reader, i);
    }
}

struct HostileCase {
    std::string name;
    Bytes file;
    // Dense size of what the file really holds: maps and header text.
    std::uint64_t holds;
    // Run on the opened reader in the child; throws when the result is wrong.
    std::function<void(BcfReader&)> read;
    // The error; empty when the file is read.
    std::string error;
};

std::vector<HostileCase> BombsAndBadHeaders() {
    std::vector<HostileCase> cases;
    const Bytes spectrum = MakeCompressedItem(OnePulseItem(), 1u << 16);
    const auto decode = [](BcfReader& r) { ExpectOnePulse(r, 0); };

    // One header block that declares 4 GiB and inflates to 512 MiB.
    const Bytes halfGiB = DeflateZeros(512 * kMiB);
    cases.push_back({"header block of 4 GiB",
                     Container(ItemOfBlocks(0xFFFFFFFF, {halfGiB}), {{"SpectrumData0", spectrum}}),
                     0, decode,
                     "SFS item '/EDSDatabase/HeaderData' declares compressed blocks of 4294967295 "
                     "bytes, more than the 16777216 bytes a block may have"});

    // Twelve spectrum blocks declared at 512 MiB, each inflating to it.
    std::vector<Bytes> large{Deflate(OnePulseItem())};
    for (int i = 0; i < 11; ++i) large.push_back(halfGiB);
    cases.push_back(
        {"spectrum blocks of 512 MiB",
         Container(CompressedHeader(), {{"SpectrumData0", ItemOfBlocks(512 << 20, large)}}), 0,
         decode,
         "SFS item '/EDSDatabase/SpectrumData0' declares compressed blocks of 536870912 "
         "bytes, more than the 16777216 bytes a block may have"});

    // Blocks of the largest size allowed: the pulse rows in the first, then
    // sixteen that inflate to the whole block size, none of them needed.
    const Bytes full = DeflateZeros(kMaxSfsBlockSize);
    std::vector<Bytes> trailing{Deflate(OnePulseItem())};
    for (int i = 0; i < 16; ++i) trailing.push_back(full);
    cases.push_back({"blocks of 16 MiB after the pulse rows",
                     Container(CompressedHeader(),
                               {{"SpectrumData0", ItemOfBlocks(kMaxSfsBlockSize, trailing)}}),
                     kOneMapBytes, decode, ""});
    cases.push_back({"block size above the bound",
                     Container(CompressedHeader(),
                               {{"SpectrumData0", ItemOfBlocks(kMaxSfsBlockSize + 1, trailing)}}),
                     0, decode,
                     "SFS item '/EDSDatabase/SpectrumData0' declares compressed blocks of 16777217 "
                     "bytes, more than the 16777216 bytes a block may have"});

    // A header of 65 blocks of 16 MiB: more text than is read.
    cases.push_back({"header of 1040 MiB",
                     Container(ItemOfBlocks(kMaxSfsBlockSize, std::vector<Bytes>(65, full)),
                               {{"SpectrumData0", spectrum}}),
                     kMaxBcfHeaderBytes, decode,
                     "SFS item '/EDSDatabase/HeaderData' up to block 64 holds more than the "
                     "1073741824 bytes allowed for it"});

    // Small text, more tags than are parsed.
    {
        std::string xml = TestHeader{}.Xml();
        std::string tags;
        for (std::size_t i = 0; i < kMaxBcfHeaderMarkup; ++i) tags += "<a/>x";
        xml.insert(xml.rfind("</TRTSpectrumDatabase>"), tags);
        std::size_t markup = 0;
        for (const char c : xml) markup += (c == '<') + (c == '=');
        cases.push_back(
            {"header of 512 Ki tags",
             Container(MakeCompressedItem(ToBytes(xml), 1u << 16), {{"SpectrumData0", spectrum}}),
             xml.size(), decode,
             "BCF header XML: " + std::to_string(markup) +
                 " tags and attribute values, more than the 524288 a BCF header may hold"});
    }

    // A channel list with a word in it.
    {
        TestHeader header;
        header.spectra[0].channels = "1,2,lots";
        cases.push_back({"channel list with a word",
                         MakeBcfFile(header.Xml(), {{"SpectrumData0", OnePulseItem()}}, true), 0,
                         decode,
                         "BCF header SpectrumData0 Channels: value 3 of the list is not a number "
                         "(invalid stoul argument)"});
    }

    return cases;
}

// Many spectrum items: opening is linear in their count.
std::vector<HostileCase> ManySpectrumItems() {
    std::vector<HostileCase> cases;
    for (const int count : {8000, 10000}) {
        std::uint64_t holds = std::uint64_t(count) * kOneMapBytes;
        Bytes file = ManyItems(count, holds);
        cases.push_back({std::to_string(count) + " spectrum items", std::move(file), holds,
                         [count](BcfReader& r) { ReadMany(r, count); }, ""});
    }
    return cases;
}

void ExpectRefusedOrReadWithinBound(const std::vector<HostileCase>& cases) {
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Imaging::Testing::ChildPeak run = Imaging::Testing::RunWithPeakMemory(
            [&] {
                ComApartment com;
                Thread::JobContext job(4);
                BcfReader reader(MakeSfsMemoryView(c.file.data(), c.file.size()),
                                 BcfReadOptions{0, 2, 0}, job);
                c.read(reader);
            },
            600);
        ASSERT_EQ(run.signal, 0) << "the child ended by signal " << run.signal;
        EXPECT_EQ(run.error, c.error);
        EXPECT_EQ(run.exitStatus, c.error.empty() ? 0 : 1);
        const std::uint64_t bound = kAllowance + kSanitizerAllowance + c.holds;
        EXPECT_LE(run.AddedBytes(), bound) << "peak " << run.AddedBytes() / kMiB << " MiB";
        // A generous bound so that nothing hangs; the times are in the log.
        EXPECT_LT(run.seconds, 300.0);
        std::cout << "[ hostile  ] " << c.name << ": " << (c.error.empty() ? "read" : "refused")
                  << ", file " << c.file.size() / 1024 << " KiB, peak +" << run.AddedBytes() / kMiB
                  << " MiB (bound " << bound / kMiB << " MiB), " << run.seconds << " s\n";
    }
}

TEST(HostileBcfFiles, BombsAndBadHeaders) { ExpectRefusedOrReadWithinBound(BombsAndBadHeaders()); }

TEST(HostileBcfFiles, ManySpectrumItems) { ExpectRefusedOrReadWithinBound(ManySpectrumItems()); }

// A caller's header limit below the built-in one: one full block after the
// text is read, a second is refused.
TEST(HostileBcfFiles, HeaderLimitOfTheCaller) {
    const Bytes full = DeflateZeros(kMaxSfsBlockSize);
    const Bytes spectrum = MakeCompressedItem(OnePulseItem(), 1u << 16);
    BcfReaderLimits limits;
    limits.maxHeaderBytes = 24 * kMiB;
    ComApartment com;
    for (const int blocks : {1, 2}) {
        SCOPED_TRACE(blocks);
        std::vector<Bytes> header{Deflate(ToBytes(TestHeader{}.Xml()))};
        header.insert(header.end(), size_t(blocks), full);
        const Bytes file =
            Container(ItemOfBlocks(kMaxSfsBlockSize, header), {{"SpectrumData0", spectrum}});
        std::string error;
        try {
            Thread::JobContext job(4);
            BcfReader reader(MakeSfsMemoryView(file.data(), file.size()), BcfReadOptions{0, 2, 0},
                             job, limits);
            ExpectOnePulse(reader, 0);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, blocks == 1 ? ""
                                     : "SFS item '/EDSDatabase/HeaderData' up to block 2 holds "
                                       "more than the 25165824 bytes allowed for it");
    }
}

}  // namespace
}  // namespace Norwel::Imaging::Spectrum
