#pragma once
// The keys under which the desktop application keeps its user settings, and
// the ids of the main windows' user-interface services.  Keys holding "%1" are
// templates for a display or detector name; "DataBar/" is a group prefix.

#include <QString>
#include <vector>

namespace Norwel::Kestrum::SettingsKeys {

extern const QString kDataBar;

extern const QString kImageDisplayDataBarVisibility;
extern const QString kImageDisplayScaleBarVisibility;
extern const QString kImageDisplayScaleBarAlignment;
extern const QString kImageDisplayAcquisitionOverlayVisibility;
extern const QString kImageDisplaySynchronizedZoom;

extern const QString kFilePathAutosaveBasePath;
extern const QString kFilePathUseUsername;
extern const QString kFilePathUsername;
extern const QString kFilePathUseDatePath;
extern const QString kFilePathUseExperimentname;
extern const QString kFilePathExperimentname;
extern const QString kFilePathCustomLabel;
extern const QString kFilePathSelectedLabels;
extern const QString kFilePathUseExperimentNumberPrefix;
extern const QString kFilePathExperimentNumberPrefix;
extern const QString kFilePathAutoExport;
extern const QString kFilePathAutoExportPath;
extern const QString kFilePathUseDefaultAutoExportFolder;

extern const QString kFileDeletePartialFile;
extern const QString kFilePartialImagePercent;
extern const QString kFileAsciiNoSpaces;

extern const QString kSampleDescription;
extern const QString kSampleId;

extern const QString kGeneralExportType;
extern const QString kGeneralExportImages;
extern const QString kGeneralExportElementalMaps;
extern const QString kGeneralExportScaleBar;
extern const QString kGeneralExportDataBar;
extern const QString kGeneralExportLabels;
extern const QString kGeneralExportAnnotations;

extern const QString kVirtualDetectorCenter;
extern const QString kVirtualDetectorInnerRadius;
extern const QString kVirtualDetectorOuterRadius;

// bool, default true: the usage-log consent dialog may open at start-up.
extern const QString kDataAnalyticsPolicyShow;
// bool, default false: the user's consent to the usage log.
extern const QString kDataAnalyticsUserLogAuthorization;

// The same constants, built on first call.
const QString& ImageDisplayAcquisitionOverlayVisibility();
const QString& FilePathUseDefaultAutoExportFolder();

// All 36, in the order above.
std::vector<QString> AllKeys();

}  // namespace Norwel::Kestrum::SettingsKeys

namespace Norwel::Kestrum::ServiceIds {

inline constexpr const char* kAcquisitionUIService = "Norwel.Kestrum.ShellLib.AcquisitionUIService";
inline constexpr const char* kMainUIService = "Norwel.Kestrum.ShellLib.MainUIService";
inline constexpr const char* kProcessingUIService = "Norwel.Kestrum.ShellLib.ProcessingUIService";

}  // namespace Norwel::Kestrum::ServiceIds
