// What the container's 32-bit fields can hold: item sizes and the chunks
// they take are refused past them, never cut to 32 bits.

#include "platform/bruker/sfs_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bruker/data_generation_api.h"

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

// A save replaces a file keeping its mode, and one that cannot write says
// why in errno, leaving nothing behind.
TEST(SfsWriter, SavesKeepTheModeAndGiveTheReason) {
    namespace fs = std::filesystem;
    const fs::path folder =
        fs::temp_directory_path() / ("sfs_writer_test." + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string path = (folder / "x.bcf").string();
    std::ofstream(path) << "old";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const auto write = [](std::FILE* f) { return std::fputs("new", f) >= 0; };
    EXPECT_EQ(SaveAtomically(path, write), kOk);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    errno = 0;
    EXPECT_EQ(SaveAtomically((folder / "missing" / "y.bcf").string(), write), kPathDoesNotExist);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(SaveAtomically(path,
                             [](std::FILE*) {
                                 errno = EFBIG;
                                 return false;
                             }),
              kPathDoesNotExist);
    EXPECT_EQ(errno, EFBIG);
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace Norwel::Bruker
