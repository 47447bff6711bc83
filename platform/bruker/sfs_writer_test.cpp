// What the container's 32-bit fields can hold: item sizes and the chunks
// they take are refused past them, never cut to 32 bits.

#include "platform/bruker/sfs_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace Norwel::Bruker {
namespace {

TEST(SfsWriter, ItemsFitTheContainersFieldsUpToTheirLimit) {
    // An item of the largest 32-bit size fits; one byte more does not.
    EXPECT_TRUE(FitsSfsFields(4096, {kMaxSfsField}));
    EXPECT_FALSE(FitsSfsFields(4096, {kMaxSfsField + 1}));
    EXPECT_FALSE(FitsSfsFields(4096, {16, std::uint64_t(1) << 40}));
    // Items that fit one by one but together take more chunks than a 32-bit
    // index reaches; with larger chunks the same items fit.
    const std::vector<std::uint64_t> many(4100, kMaxSfsField);
    EXPECT_FALSE(FitsSfsFields(4096, many));
    EXPECT_TRUE(FitsSfsFields(1u << 20, many));
    // The boundary in chunks: with a payload of 4064 bytes the file table
    // and chunk-index tables take their chunks too.
    std::vector<std::uint64_t> sizes;
    while (FitsSfsFields(4096, sizes)) sizes.push_back(kMaxSfsField);
    sizes.pop_back();
    EXPECT_TRUE(FitsSfsFields(4096, sizes));
    sizes.push_back(kMaxSfsField);
    EXPECT_FALSE(FitsSfsFields(4096, sizes));
}

}  // namespace
}  // namespace Norwel::Bruker
