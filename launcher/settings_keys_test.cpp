#include "launcher/settings_keys.h"

#include <gtest/gtest.h>

#include <QSet>

namespace {

namespace Keys = Norwel::Kestrum::SettingsKeys;

TEST(SettingsKeys, ThirtySixDistinctKeysInTheirGroups) {
    const std::vector<QString> keys = Keys::AllKeys();
    ASSERT_EQ(36u, keys.size());
    QSet<QString> distinct(keys.begin(), keys.end());
    EXPECT_EQ(36, distinct.size());
    const QStringList groups = {"DataBar/",       "ImageDisplay/",    "File/",         "Sample/",
                                "GeneralExport/", "VirtualDetector/", "DataAnalytics/"};
    for (const QString& key : keys) {
        EXPECT_TRUE(std::any_of(groups.begin(), groups.end(), [&](const QString& group) {
            return key.startsWith(group);
        })) << key.toStdString();
    }
    EXPECT_EQ("DataAnalytics/analyticsPolicyShow", Keys::kDataAnalyticsPolicyShow);
    EXPECT_EQ("DataAnalytics/userLogAuthorization", Keys::kDataAnalyticsUserLogAuthorization);
    EXPECT_EQ("ImageDisplay/Detector 1/DataBarVisibility",
              Keys::kImageDisplayDataBarVisibility.arg("Detector 1"));
}

TEST(SettingsKeys, AccessorsGiveTheSameConstantEveryTime) {
    EXPECT_EQ(Keys::kImageDisplayAcquisitionOverlayVisibility,
              Keys::ImageDisplayAcquisitionOverlayVisibility());
    EXPECT_EQ(&Keys::ImageDisplayAcquisitionOverlayVisibility(),
              &Keys::ImageDisplayAcquisitionOverlayVisibility());
    EXPECT_EQ(Keys::kFilePathUseDefaultAutoExportFolder,
              Keys::FilePathUseDefaultAutoExportFolder());
    EXPECT_STREQ("Norwel.Kestrum.ShellLib.AcquisitionUIService",
                 Norwel::Kestrum::ServiceIds::kAcquisitionUIService);
}

}  // namespace
