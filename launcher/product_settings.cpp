/*
 * Returns the product's fixed build values and texts, which are compiled in from preprocessor
 * macros, and the network-probe settings. The probe settings read QSettings on every call and fall
 * back to built-in defaults.
 */
#include "launcher/product_settings.h"

#include <QSettings>

namespace Norwel::Kestrum::Product {

QString FullVersion() { return QStringLiteral(KESTRUM_VERSION "-" KESTRUM_BUILD_ID); }

QString BuildDate() { return QStringLiteral(KESTRUM_BUILD_DATE); }

// Splits the macro text on commas and drops empty parts, so "a,,b" gives two names and an empty
// macro gives an empty list.
QStringList ModuleNames() { return QString(KESTRUM_MODULES).split(',', Qt::SkipEmptyParts); }

QString SupportEmail() { return QStringLiteral("support@norwel.example"); }

QString IssueReportAddress() {
    return QStringLiteral("https://issues.corp.norwel.example/kestrum/new");
}

QString IssueReportRemark() { return QStringLiteral("for use inside the company network only"); }

const QString& UsageLogDescription() {
    // The function-local static is built once, on the first call, and every caller gets a
    // reference to that same string.
    static const QString description = QStringLiteral(
        "Kestrum can keep a usage log to help us improve the product. When you agree, the "
        "application records which of its functions are used, how often and how long, "
        "which settings are changed, and which errors occur, together with the version of "
        "the software and basic facts about the computer such as the operating system and "
        "the graphics driver. The log collects no proprietary data: no images, no spectra, "
        "no measurement results, no file names and no sample descriptions. It collects no "
        "personal data either: nothing that identifies you, your organisation or your "
        "microscope. You can withdraw consent at any time in the About box.");
    return description;
}

// A stored list replaces the whole default list rather than adding to it, and each call reads the
// settings again.
QStringList ProbeHosts() {
    return QSettings()
        .value("Network/ProbeHosts",
               QStringList{"portal.corp.norwel.example", "wiki.corp.norwel.example",
                           "git.corp.norwel.example"})
        .toStringList();
}

QStringList ProbeDomains() {
    return QSettings()
        .value("Network/ProbeDomains",
               QStringList{"corp.norwel.example", "lab.norwel.example", "eng.norwel.example"})
        .toStringList();
}

quint16 ProbePort() {
    bool ok = false;
    const int port = QSettings().value("Network/ProbePort", 80).toInt(&ok);
    // A non-numeric or out-of-range value falls back to 80: "abc", 0 and 70000 all give 80.
    return ok && port > 0 && port < 65536 ? static_cast<quint16>(port) : 80;
}

int ProbeWaitMilliseconds() {
    bool ok = false;
    const int wait = QSettings().value("Network/ProbeWaitMilliseconds", 1000).toInt(&ok);
    // 0 and 90000 both fall back to 1000, while 60000 is kept.
    return ok && wait >= 1 && wait <= 60000 ? wait : 1000;
}

}  // namespace Norwel::Kestrum::Product
