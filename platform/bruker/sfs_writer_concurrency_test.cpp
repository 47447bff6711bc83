// Compressed items: whichever thread compresses which block, the blocks sit
// in order behind their heads and inflate to the item's pieces end to end.

#include "platform/bruker/sfs_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace Norwel::Bruker {
namespace {

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST(CompressItem, BlocksInflateToThePiecesInOrder) {
    std::vector<std::uint8_t> held(3 * kCompressedBlockSize);
    std::uint32_t seed = 7;
    for (std::uint8_t& b : held) {
        seed = seed * 1103515245 + 12345;
        b = std::uint8_t((seed >> 16) % 7);  // compressible, unlike noise
    }
    for (const bool toBlockEnd : {false, true}) {
        SCOPED_TRACE(toBlockEnd);
        ItemBytes item;
        std::vector<std::uint8_t> expected;
        for (std::size_t at = 0; at + 140000 <= held.size(); at += 150000) {
            item.AppendView(held.data() + at, 140000);
            expected.insert(expected.end(), held.begin() + long(at),
                            held.begin() + long(at) + 140000);
            item.AppendOwned(3, 9);
            expected.insert(expected.end(), 3, 9);
        }
        // Three whole blocks, or two and a shorter one.
        const std::size_t tail = toBlockEnd ? 3 * kCompressedBlockSize - expected.size() : 0;
        item.AppendOwned(tail, 5);
        expected.insert(expected.end(), tail, 5);
        // A thread per block whatever the machine.
        const ItemBytes compressed = CompressItem(item, 3);
        std::vector<std::uint8_t> stored(compressed.Size());
        compressed.CopyTo(0, stored.data(), stored.size());
        ASSERT_EQ(std::memcmp(stored.data(), "AACS", 4), 0);
        const std::uint32_t blocks = U32(stored, 12);
        EXPECT_EQ(blocks, (expected.size() + kCompressedBlockSize - 1) / kCompressedBlockSize);
        std::vector<std::uint8_t> inflated;
        std::size_t at = 128;
        for (std::uint32_t b = 0; b < blocks; ++b) {
            const std::uint32_t length = U32(stored, at), size = U32(stored, at + 4);
            ASSERT_LE(at + 16 + length, stored.size());
            EXPECT_EQ(U32(stored, at + 12), at + 16 + length);  // where the block ends
            std::vector<std::uint8_t> block(size);
            uLongf got = size;
            ASSERT_EQ(uncompress(block.data(), &got, stored.data() + at + 16, length), Z_OK);
            EXPECT_EQ(got, size);
            inflated.insert(inflated.end(), block.begin(), block.end());
            at += 16 + length;
        }
        EXPECT_EQ(at, stored.size());
        EXPECT_EQ(inflated, expected);
    }
}

}  // namespace
}  // namespace Norwel::Bruker
