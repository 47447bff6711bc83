#pragma once

#include <string>
#include <string_view>

namespace Norwel::Pellinor {

// The console and the command line speak UTF-8 on this platform; paths and
// texts inside the program are UTF-16.
std::string ToUtf8(std::u16string_view text);

// Strict decoding: malformed input throws std::runtime_error naming the text.
std::u16string FromUtf8(std::string_view text);

}  // namespace Norwel::Pellinor
