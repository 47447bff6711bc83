#pragma once
// Reading command frames: "name,param,param..." with the number rules that the
// command protocol has always had (std::stoi / std::stof semantics).

#include <string>
#include <string_view>
#include <vector>

namespace Norwel::Dorvane {

// Longest command frame that is processed.
inline constexpr std::size_t kMaxCommandLength = 150;

// Cuts the text at every ','; an empty token between two commas stays, a comma
// at the very end adds none, nothing is trimmed, an empty text gives no token.
std::vector<std::string> SplitCommand(std::string_view text);

// "0" false, "1" true, as formatted input reads an integer into a bool after
// lower-casing: leading white space skipped, trailing characters ignored.
// Anything else is refused with std::invalid_argument "invalid bool argument".
bool ParseBool(const std::string& token);

// std::stoi: std::invalid_argument "invalid stoi argument",
// std::out_of_range "stoi argument out of range".
int ParseInt(const std::string& token);

// std::stof: "invalid stof argument" / "stof argument out of range".
float ParseFloat(const std::string& token);

}  // namespace Norwel::Dorvane
