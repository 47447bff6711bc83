/*
 * Checks that each settings-key constant and each entry from AllKeys carry the expected text in
 * the expected order. It also checks that the service-id strings match, and that the accessors
 * agree with the constants and hand out one object.
 */
#include "launcher/settings_keys.h"

#include <gtest/gtest.h>

#include <iterator>
#include <utility>

namespace {

namespace Keys = Norwel::Kestrum::SettingsKeys;

// Each key with its text, in the order of the list of keys by group.
TEST(SettingsKeys, EveryKeyHasItsTextInOrder) {
    // Holds a pointer to the constant rather than a copy, so the test compares the object that
    // other code actually reads.
    struct Key {
        const QString* constant;
        const char* text;
    };
    // Entry i is compared against AllKeys()[i], so this table has to follow the list's order
    // exactly.
    const Key expected[] = {
        {&Keys::kDataBar, "DataBar/"},
        {&Keys::kImageDisplayDataBarVisibility, "ImageDisplay/%1/DataBarVisibility"},
        {&Keys::kImageDisplayScaleBarVisibility, "ImageDisplay/%1/ScaleBarVisibility"},
        {&Keys::kImageDisplayScaleBarAlignment, "ImageDisplay/%1/ScaleBarAlignment"},
        {&Keys::kImageDisplayAcquisitionOverlayVisibility,
         "ImageDisplay/%1/AcquisitionOverlayVisibility"},
        {&Keys::kImageDisplaySynchronizedZoom, "ImageDisplay/SynchronizedZoom"},
        {&Keys::kFilePathAutosaveBasePath, "File/Path/AutosaveBasePath"},
        {&Keys::kFilePathUseUsername, "File/Path/UseUsername"},
        {&Keys::kFilePathUsername, "File/Path/Username"},
        {&Keys::kFilePathUseDatePath, "File/Path/UseDatePath"},
        {&Keys::kFilePathUseExperimentname, "File/Path/UseExperimentname"},
        {&Keys::kFilePathExperimentname, "File/Path/Experimentname"},
        {&Keys::kFilePathCustomLabel, "File/Path/CustomLabel"},
        {&Keys::kFilePathSelectedLabels, "File/Path/SelectedLabels"},
        {&Keys::kFilePathUseExperimentNumberPrefix, "File/Path/UseExperimentNumberPrefix"},
        {&Keys::kFilePathExperimentNumberPrefix, "File/Path/ExperimentNumberPrefix"},
        {&Keys::kFilePathAutoExport, "File/Path/AutoExport"},
        {&Keys::kFilePathAutoExportPath, "File/Path/AutoExportPath"},
        {&Keys::kFilePathUseDefaultAutoExportFolder, "File/Path/UseDefaultAutoExportFolder"},
        {&Keys::kFileDeletePartialFile, "File/DeletePartialFile"},
        {&Keys::kFilePartialImagePercent, "File/PartialImagePercent"},
        {&Keys::kFileAsciiNoSpaces, "File/AsciiNoSpaces"},
        {&Keys::kSampleDescription, "Sample/SampleDescription"},
        {&Keys::kSampleId, "Sample/SampleID"},
        {&Keys::kGeneralExportType, "GeneralExport/ExportType"},
        {&Keys::kGeneralExportImages, "GeneralExport/ExportImages"},
        {&Keys::kGeneralExportElementalMaps, "GeneralExport/ExportElementalMaps"},
        {&Keys::kGeneralExportScaleBar, "GeneralExport/ExportScaleBar"},
        {&Keys::kGeneralExportDataBar, "GeneralExport/ExportDataBar"},
        {&Keys::kGeneralExportLabels, "GeneralExport/ExportLabels"},
        {&Keys::kGeneralExportAnnotations, "GeneralExport/ExportAnnotations"},
        {&Keys::kVirtualDetectorCenter, "VirtualDetector/Center/%1"},
        {&Keys::kVirtualDetectorInnerRadius, "VirtualDetector/InnerRadius/%1"},
        {&Keys::kVirtualDetectorOuterRadius, "VirtualDetector/OuterRadius/%1"},
        {&Keys::kDataAnalyticsPolicyShow, "DataAnalytics/analyticsPolicyShow"},
        {&Keys::kDataAnalyticsUserLogAuthorization, "DataAnalytics/userLogAuthorization"},
    };
    const std::vector<QString> all = Keys::AllKeys();
    // ASSERT stops the test on a size mismatch, so the loop below never reads past the end of
    // expected when the list grows or shrinks.
    ASSERT_EQ(std::size(expected), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        // The first check catches a constant with the wrong text. The second catches a list entry
        // that is missing, moved or duplicated. The streamed text or index names the failing
        // entry.
        EXPECT_EQ(QString(expected[i].text), *expected[i].constant) << expected[i].text;
        EXPECT_EQ(QString(expected[i].text), all[i]) << "key " << i;
    }
    // Shows how a "%1" template is filled through QString::arg.
    EXPECT_EQ("ImageDisplay/Detector 1/DataBarVisibility",
              Keys::kImageDisplayDataBarVisibility.arg("Detector 1"));
}

TEST(ServiceIds, EveryIdHasItsText) {
    // Pairs each id constant with its literal. EXPECT_STREQ compares the characters, not the
    // pointers.
    const std::pair<const char*, const char*> expected[] = {
        {Norwel::Kestrum::ServiceIds::kAcquisitionUIService,
         "Norwel.Kestrum.ShellLib.AcquisitionUIService"},
        {Norwel::Kestrum::ServiceIds::kMainUIService, "Norwel.Kestrum.ShellLib.MainUIService"},
        {Norwel::Kestrum::ServiceIds::kProcessingUIService,
         "Norwel.Kestrum.ShellLib.ProcessingUIService"},
    };
    for (const auto& [id, text] : expected) {
        EXPECT_STREQ(text, id);
    }
}

TEST(SettingsKeys, AccessorsGiveTheSameConstantEveryTime) {
    EXPECT_EQ(Keys::kImageDisplayAcquisitionOverlayVisibility,
              Keys::ImageDisplayAcquisitionOverlayVisibility());
    // Equal addresses on two calls show that the static is built once and then reused.
    EXPECT_EQ(&Keys::ImageDisplayAcquisitionOverlayVisibility(),
              &Keys::ImageDisplayAcquisitionOverlayVisibility());
    // For this accessor only the text is compared.
    EXPECT_EQ(Keys::kFilePathUseDefaultAutoExportFolder,
              Keys::FilePathUseDefaultAutoExportFolder());
}

}  // namespace
