#pragma once

#include <string>
#include <string_view>

namespace Norwel::Pellinor {

// The console and the command line speak UTF-8 on this platform; paths and
// texts inside the program are UTF-16.
std::string ToUtf8(std::u16string_view text);

// Text from outside (file names, texts read from files, library messages
// that quote them) as it may go to the console: C0 controls, DEL, C1
// controls and bytes that are not UTF-8 are written as \xHH, one per byte,
// so nothing of it can move the cursor or end a line; printable UTF-8 stays.
std::string ShownText(std::string_view text);

// The length of the well-formed UTF-8 sequence at the start of text (no
// overlong form, surrogate or value past U+10FFFF), 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view text);

// Strict decoding: malformed input throws std::runtime_error naming the text.
std::u16string FromUtf8(std::string_view text);

}  // namespace Norwel::Pellinor
