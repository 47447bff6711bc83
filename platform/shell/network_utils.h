#pragma once
// Whether the installation runs inside the company: the setting
// "Network/CompanyNetwork" (bool, default false) of the application's settings.

namespace Norwel::Omrik::ShellLib::NetworkUtils {

bool IsCompanyNetwork();

}  // namespace Norwel::Omrik::ShellLib::NetworkUtils
