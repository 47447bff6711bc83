/*
 * Gives every settings key its text as a namespace-scope QString. It also defines two accessors
 * that build the same texts on first call, and a list that copies all the keys in declaration
 * order. The namespace-scope constants are initialised dynamically, and the order of that across
 * files is unspecified, so code that runs during another file's static initialisation should use
 * the accessors and not these constants.
 */
#include "launcher/settings_keys.h"

namespace Norwel::Kestrum::SettingsKeys {

// The trailing slash means that appending a name forms a key inside the group, for example
// "DataBar/" plus a name.
const QString kDataBar = QStringLiteral("DataBar/");

// Keys with "%1" are filled with QString::arg. For example, arg("Detector 1") gives
// "ImageDisplay/Detector 1/DataBarVisibility", as the test checks.
const QString kImageDisplayDataBarVisibility = QStringLiteral("ImageDisplay/%1/DataBarVisibility");
const QString kImageDisplayScaleBarVisibility =
    QStringLiteral("ImageDisplay/%1/ScaleBarVisibility");
const QString kImageDisplayScaleBarAlignment = QStringLiteral("ImageDisplay/%1/ScaleBarAlignment");
const QString kImageDisplayAcquisitionOverlayVisibility =
    QStringLiteral("ImageDisplay/%1/AcquisitionOverlayVisibility");
// This key holds no "%1", so one value serves every name, unlike the per-name keys above it.
const QString kImageDisplaySynchronizedZoom = QStringLiteral("ImageDisplay/SynchronizedZoom");

const QString kFilePathAutosaveBasePath = QStringLiteral("File/Path/AutosaveBasePath");
const QString kFilePathUseUsername = QStringLiteral("File/Path/UseUsername");
const QString kFilePathUsername = QStringLiteral("File/Path/Username");
const QString kFilePathUseDatePath = QStringLiteral("File/Path/UseDatePath");
const QString kFilePathUseExperimentname = QStringLiteral("File/Path/UseExperimentname");
const QString kFilePathExperimentname = QStringLiteral("File/Path/Experimentname");
const QString kFilePathCustomLabel = QStringLiteral("File/Path/CustomLabel");
const QString kFilePathSelectedLabels = QStringLiteral("File/Path/SelectedLabels");
const QString kFilePathUseExperimentNumberPrefix =
    QStringLiteral("File/Path/UseExperimentNumberPrefix");
const QString kFilePathExperimentNumberPrefix = QStringLiteral("File/Path/ExperimentNumberPrefix");
const QString kFilePathAutoExport = QStringLiteral("File/Path/AutoExport");
const QString kFilePathAutoExportPath = QStringLiteral("File/Path/AutoExportPath");
const QString kFilePathUseDefaultAutoExportFolder =
    QStringLiteral("File/Path/UseDefaultAutoExportFolder");

const QString kFileDeletePartialFile = QStringLiteral("File/DeletePartialFile");
const QString kFilePartialImagePercent = QStringLiteral("File/PartialImagePercent");
const QString kFileAsciiNoSpaces = QStringLiteral("File/AsciiNoSpaces");

const QString kSampleDescription = QStringLiteral("Sample/SampleDescription");
// The stored text ends in "SampleID", not "SampleId". Code that reads existing settings should use
// this constant rather than retype the key.
const QString kSampleId = QStringLiteral("Sample/SampleID");

const QString kGeneralExportType = QStringLiteral("GeneralExport/ExportType");
const QString kGeneralExportImages = QStringLiteral("GeneralExport/ExportImages");
const QString kGeneralExportElementalMaps = QStringLiteral("GeneralExport/ExportElementalMaps");
const QString kGeneralExportScaleBar = QStringLiteral("GeneralExport/ExportScaleBar");
const QString kGeneralExportDataBar = QStringLiteral("GeneralExport/ExportDataBar");
const QString kGeneralExportLabels = QStringLiteral("GeneralExport/ExportLabels");
const QString kGeneralExportAnnotations = QStringLiteral("GeneralExport/ExportAnnotations");

// Here "%1" is the last part of the key, so each name gets its own entry under Center/,
// InnerRadius/ and OuterRadius/. For example, arg("A") gives "VirtualDetector/Center/A".
const QString kVirtualDetectorCenter = QStringLiteral("VirtualDetector/Center/%1");
const QString kVirtualDetectorInnerRadius = QStringLiteral("VirtualDetector/InnerRadius/%1");
const QString kVirtualDetectorOuterRadius = QStringLiteral("VirtualDetector/OuterRadius/%1");

// The entry names start with a lowercase letter and are stored exactly as written here.
const QString kDataAnalyticsPolicyShow = QStringLiteral("DataAnalytics/analyticsPolicyShow");
const QString kDataAnalyticsUserLogAuthorization =
    QStringLiteral("DataAnalytics/userLogAuthorization");

// This function-local static matches kImageDisplayAcquisitionOverlayVisibility in text but is a
// separate object. It is built on the first call, and the same address is returned every time.
const QString& ImageDisplayAcquisitionOverlayVisibility() {
    static const QString key = QStringLiteral("ImageDisplay/%1/AcquisitionOverlayVisibility");
    return key;
}

const QString& FilePathUseDefaultAutoExportFolder() {
    static const QString key = QStringLiteral("File/Path/UseDefaultAutoExportFolder");
    return key;
}

// Each call builds a new vector of copies, 36 entries in declaration order. A new key has to be
// added here and at the same position in the test's expected table, or the test's size or order
// check fails.
std::vector<QString> AllKeys() {
    return {kDataBar,
            kImageDisplayDataBarVisibility,
            kImageDisplayScaleBarVisibility,
            kImageDisplayScaleBarAlignment,
            kImageDisplayAcquisitionOverlayVisibility,
            kImageDisplaySynchronizedZoom,
            kFilePathAutosaveBasePath,
            kFilePathUseUsername,
            kFilePathUsername,
            kFilePathUseDatePath,
            kFilePathUseExperimentname,
            kFilePathExperimentname,
            kFilePathCustomLabel,
            kFilePathSelectedLabels,
            kFilePathUseExperimentNumberPrefix,
            kFilePathExperimentNumberPrefix,
            kFilePathAutoExport,
            kFilePathAutoExportPath,
            kFilePathUseDefaultAutoExportFolder,
            kFileDeletePartialFile,
            kFilePartialImagePercent,
            kFileAsciiNoSpaces,
            kSampleDescription,
            kSampleId,
            kGeneralExportType,
            kGeneralExportImages,
            kGeneralExportElementalMaps,
            kGeneralExportScaleBar,
            kGeneralExportDataBar,
            kGeneralExportLabels,
            kGeneralExportAnnotations,
            kVirtualDetectorCenter,
            kVirtualDetectorInnerRadius,
            kVirtualDetectorOuterRadius,
            kDataAnalyticsPolicyShow,
            kDataAnalyticsUserLogAuthorization};
}

}  // namespace Norwel::Kestrum::SettingsKeys
