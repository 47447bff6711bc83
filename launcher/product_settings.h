#pragma once
// The product's settings and those of its build, in one place.  The version
// comes from the CMake project and the commit, the build date from the
// commit's date, so a build of one commit is the same on every machine.

#include <QString>

namespace Norwel::Kestrum::Product {

// The product version, a hyphen and the build identifier ("1.0.0-3f2a9c1").
QString FullVersion();
// Year-month-day of the commit ("2026-12-16").
QString BuildDate();

}  // namespace Norwel::Kestrum::Product
