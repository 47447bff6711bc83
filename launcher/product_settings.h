#pragma once
// The product's settings and those of its build, in one place.  The version
// comes from the CMake project and the commit, the build date from the
// commit's date, so a build of one commit is the same on every machine; the
// module names come from the list in launcher/CMakeLists.txt, which builds them.

#include <QString>
#include <QStringList>

namespace Norwel::Kestrum::Product {

// The product version, a hyphen and the build identifier ("1.0.0-3f2a9c1").
QString FullVersion();
// Year-month-day of the commit ("2026-12-16").
QString BuildDate();

// The seven modules, in the order they load; the first is the acquisition module.
QStringList ModuleNames();

QString SupportEmail();
QString IssueReportAddress();
// Follows the issue link, in brackets.
QString IssueReportRemark();
// What the usage log collects (626 UTF-16 characters).
const QString& UsageLogDescription();

// The company-network probe: three hosts, three domains, the port and the
// bound of each test (1000 ms).  The settings "Network/ProbeHosts",
// "Network/ProbeDomains" (lists), "Network/ProbePort" and
// "Network/ProbeWaitMilliseconds" (1 to 60000) replace them, so an
// installation (or a test) can point the probe elsewhere.
QStringList ProbeHosts();
QStringList ProbeDomains();
quint16 ProbePort();
int ProbeWaitMilliseconds();

}  // namespace Norwel::Kestrum::Product
