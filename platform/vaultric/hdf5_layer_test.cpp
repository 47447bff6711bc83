/*
 * Tests the HDF5 layer by running real HDF5 calls through it. Failures must come back as
 * EmdFileError text naming the call, the file and the object. HDF5's own error printing must stay
 * silent while the caller's handler is put back. Attributes, groups, links and datasets must
 * either round-trip or be refused with a named reason. Most tests share a fresh in-memory file
 * from the InMemoryFile fixture, and ErrorOf turns an expected throw into its message so that each
 * test can search it for a phrase.
 */
#include "platform/vaultric/hdf5_layer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/vaultric/testing/emd_test_files.h"

namespace Norwel::EmdFileStorage::Hdf5 {
namespace {

using Testing::TemporaryFolder;
using Testing::WriteBytes;

// The text of the EmdFileError that f throws.
template <class F>
std::string ErrorOf(F&& f) {
    // Only EmdFileError is caught, so any other exception escapes and fails the test. When f
    // returns normally, ADD_FAILURE records a non-fatal failure, and the empty string returned
    // also makes each caller's find check fail.
    try {
        f();
    } catch (const EmdFileError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no EmdFileError";
    return {};
}

TEST(Hdf5Layer, FailedCallNamesTheCallTheFileAndHdf5sReason) {
    TemporaryFolder folder;
    // These bytes lack the HDF5 signature, so H5Fopen fails. Finding "signature" in the message
    // shows that HDF5's own stack text is appended after the call's name.
    WriteBytes(folder.Native("plain.txt"), "just text, no HDF5 here");
    const std::string text =
        ErrorOf([&] { File::OpenReadOnly(folder.Native("plain.txt"), "plain.txt"); });
    EXPECT_NE(text.find("EMD file \"plain.txt\""), std::string::npos) << text;
    EXPECT_NE(text.find("H5Fopen failed"), std::string::npos) << text;
    EXPECT_NE(text.find("signature"), std::string::npos) << text;
}

// Counts calls to the auto-print handler installed in the test below; it must stay 0 while the
// layer's calls run.
int g_printed = 0;
herr_t CountPrint(hid_t, void*) {
    ++g_printed;
    return 0;
}

TEST(Hdf5Layer, PrintsNothingOfHdf5sOwnAndRestoresTheCallersSetting) {
    H5E_auto2_t before = nullptr;
    void* beforeData = nullptr;
    // The caller's handler is saved first so that it can be restored at the end; otherwise
    // CountPrint would stay installed for the tests that follow.
    H5Eget_auto2(H5E_DEFAULT, &before, &beforeData);
    H5Eset_auto2(H5E_DEFAULT, CountPrint, nullptr);
    g_printed = 0;

    // stderr is captured as well, so any printing that bypasses the installed handler would also
    // show up as non-empty output.
    testing::internal::CaptureStderr();
    EXPECT_THROW(File::OpenReadOnly("/nonexistent/folder/x.emd", "x.emd"), EmdFileError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_printed, 0);

    // The caller's own handler is back in place for its own calls.
    const hid_t id = H5Fopen("/nonexistent/folder/y.h5", H5F_ACC_RDONLY, H5P_DEFAULT);
    // This H5Fopen is called directly rather than through the layer, so CountPrint must run
    // exactly once; that proves QuietErrors put the caller's setting back.
    EXPECT_LT(id, 0);
    EXPECT_EQ(g_printed, 1);
    H5Eset_auto2(H5E_DEFAULT, before, beforeData);
}

class InMemoryFile : public testing::Test {
protected:
    // Members initialize in declaration order, so file_ exists before root_ is taken from it. Each
    // test gets its own fresh file.
    std::unique_ptr<File> file_ = File::CreateInMemory("memory.h5");
    Object root_ = file_->Root();
};

TEST_F(InMemoryFile, AttributesComeBackAndWrongOnesAreNamed) {
    // Multi-byte UTF-8 text must round-trip byte for byte.
    root_.WriteStringAttribute("text", "h\xC3\xA9llo");
    root_.WriteStringAttribute("empty", "");
    root_.WriteIntAttribute("number", -5);
    // 2^40 does not fit in 32 bits, so this checks that integer attributes keep all 64 bits.
    root_.WriteIntAttribute("wide", std::int64_t(1) << 40);
    EXPECT_EQ(root_.ReadStringAttribute("text"), "h\xC3\xA9llo");
    EXPECT_EQ(root_.ReadStringAttribute("empty"), "");
    EXPECT_EQ(root_.ReadIntAttribute("number", -10, 10), -5);
    EXPECT_EQ(root_.ReadIntAttribute("wide", 0, std::int64_t(1) << 41), std::int64_t(1) << 40);

    EXPECT_NE(ErrorOf([&] {
                  root_.ReadIntAttribute("number", 0, 10);
              }).find("attribute \"number\" is -5, outside 0 to 10"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  root_.ReadIntAttribute("text", 0, 10);
              }).find("attribute \"text\" is not an integer"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  root_.ReadStringAttribute("number");
              }).find("attribute \"number\" is not a text"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  root_.ReadStringAttribute("missing");
              }).find("EMD file \"memory.h5\", /: has no attribute \"missing\""),
              std::string::npos);
    // The stored text is 6 bytes (h, a two-byte character, then llo), so a limit of 3 refuses it.
    EXPECT_NE(ErrorOf([&] { root_.ReadStringAttribute("text", 3); }).find("more than 3"),
              std::string::npos);

    const hsize_t three = 3;
    // Raw HDF5 calls are used here because the layer writes only scalars; a 3-element simple space
    // gives a non-scalar attribute that the reader must reject.
    Handle space(H5Screate_simple(1, &three, nullptr), H5Sclose);
    Handle attribute(
        H5Acreate2(root_.Id(), "list", H5T_STD_I32LE, space.Get(), H5P_DEFAULT, H5P_DEFAULT),
        H5Aclose);
    ASSERT_TRUE(attribute.Valid());
    EXPECT_NE(ErrorOf([&] {
                  root_.ReadIntAttribute("list", 0, 10);
              }).find("attribute \"list\" holds 3 values, not one"),
              std::string::npos);

    Handle big(H5Screate(H5S_SCALAR), H5Sclose);
    Handle huge(H5Acreate2(root_.Id(), "huge", H5T_STD_U64LE, big.Get(), H5P_DEFAULT, H5P_DEFAULT),
                H5Aclose);
    // All bits set is 18446744073709551615, which is beyond int64's range. The message shows that
    // unsigned value, so the reader does not wrap it to -1.
    const std::uint64_t value = ~std::uint64_t(0);
    ASSERT_GE(H5Awrite(huge.Get(), H5T_NATIVE_UINT64, &value), 0);
    EXPECT_NE(ErrorOf([&] {
                  root_.ReadIntAttribute("huge", 0, 10);
              }).find("is 18446744073709551615, outside 0 to 10"),
              std::string::npos);
}

TEST_F(InMemoryFile, GroupsKeepCreationOrderWhenAskedTo) {
    // DF2, BF, HAADF is not alphabetical, so a listing in name order would fail the comparison.
    // Only the parent is made with trackOrder.
    const Object ordered = root_.CreateGroup("ordered", true);
    for (const char* name : {"DF2", "BF", "HAADF"}) ordered.CreateGroup(name);
    EXPECT_EQ(ordered.LinkNamesInCreationOrder(), (std::vector<std::string>{"DF2", "BF", "HAADF"}));
    EXPECT_EQ(ordered.LinkCount(), 3u);

    const Object plain = root_.CreateGroup("plain");
    EXPECT_NE(
        ErrorOf([&] { plain.LinkNamesInCreationOrder(); }).find("/plain: does not keep the order"),
        std::string::npos);
}

TEST_F(InMemoryFile, ChildrenAreReachedOnlyThroughHardLinksOfTheRightKind) {
    root_.CreateGroup("group");
    root_.WriteStringDataset("text", "abc");
    // Both links are made directly with HDF5. The soft one points at an existing group, yet the
    // layer still refuses to follow it.
    ASSERT_GE(H5Lcreate_soft("/group", root_.Id(), "soft", H5P_DEFAULT, H5P_DEFAULT), 0);
    ASSERT_GE(H5Lcreate_external("other.h5", "/", root_.Id(), "external", H5P_DEFAULT, H5P_DEFAULT),
              0);
    EXPECT_EQ(root_.OpenGroup("group").Path(), "/group");
    EXPECT_EQ(root_.OpenDataset("text").ReadStringDataset(10), "abc");
    EXPECT_NE(ErrorOf([&] { root_.OpenGroup("soft"); }).find("soft or external link"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { root_.OpenGroup("external"); }).find("soft or external link"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { root_.OpenGroup("text"); }).find("\"text\" is not a group"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { root_.OpenDataset("group"); }).find("\"group\" is not a dataset"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] { root_.OpenDataset("none"); }).find("has no dataset \"none\""),
              std::string::npos);
}

TEST_F(InMemoryFile, OnlyContiguousDataInsideTheFileIsRead) {
    const hsize_t dims = 64;
    Handle space(H5Screate_simple(1, &dims, nullptr), H5Sclose);

    Handle chunked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    const hsize_t chunk = 16;
    // A 16-element chunk over 64 elements gives a chunked layout, which CheckStoredWhole refuses.
    H5Pset_chunk(chunked.Get(), 1, &chunk);
    Handle a(H5Dcreate2(root_.Id(), "chunked", H5T_STD_U8LE, space.Get(), H5P_DEFAULT,
                        chunked.Get(), H5P_DEFAULT),
             H5Dclose);
    ASSERT_TRUE(a.Valid());
    const Object chunkedSet = root_.OpenDataset("chunked");
    EXPECT_NE(ErrorOf([&] {
                  chunkedSet.CheckStoredWhole(chunkedSet.Inspect());
              }).find("not stored contiguously"),
              std::string::npos);

    Handle external(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    // Storage is declared in an outside file covering all 64 bytes. CheckStoredWhole refuses the
    // dataset from what Inspect reports.
    H5Pset_external(external.Get(), "/etc/hostname", 0, dims);
    Handle b(H5Dcreate2(root_.Id(), "external", H5T_STD_U8LE, space.Get(), H5P_DEFAULT,
                        external.Get(), H5P_DEFAULT),
             H5Dclose);
    ASSERT_TRUE(b.Valid());
    const Object externalSet = root_.OpenDataset("external");
    EXPECT_NE(ErrorOf([&] {
                  externalSet.CheckStoredWhole(externalSet.Inspect());
              }).find("keeps its data in other files"),
              std::string::npos);

    // Never written: no storage.
    const Object empty = root_.CreateDataset("unwritten", H5T_STD_U8LE, {dims});
    // CreateDataset does no fill pass, so a dataset never written has 0 bytes of storage against
    // the 64 its shape needs.
    EXPECT_NE(ErrorOf([&] {
                  empty.CheckStoredWhole(empty.Inspect());
              }).find("holds 0 bytes in the file where its shape needs 64"),
              std::string::npos);

    const Object good = root_.CreateDataset("good", H5T_STD_U8LE, {dims});
    std::vector<unsigned char> bytes(dims, 7);
    // Writes of 40 and 24 bytes together cover all 64 elements, so the contiguous storage is
    // allocated and the check passes.
    good.WriteBytesAt(0, bytes.data(), 40);
    good.WriteBytesAt(40, bytes.data(), 24);
    good.CheckStoredWhole(good.Inspect());
}

TEST_F(InMemoryFile, ImageOpensAgainReadOnly) {
    root_.WriteStringAttribute("mark", "here");
    // The image is the in-memory file's bytes. Reopened from it, the file's Size equals the image
    // length, and writing to it throws because it is read-only.
    const std::vector<unsigned char> image = file_->Image();
    auto again = File::OpenImage(image.data(), image.size(), "again.h5");
    EXPECT_EQ(again->Root().ReadStringAttribute("mark"), "here");
    EXPECT_EQ(again->Size(), image.size());
    EXPECT_THROW(again->Root().WriteStringAttribute("other", "x"), EmdFileError);
}

}  // namespace
}  // namespace Norwel::EmdFileStorage::Hdf5
