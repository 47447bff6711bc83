#pragma once
// Text pieces of the files: numbers as the vendor writes them, Base64, XML
// escapes and the conversion of wide names and paths.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Norwel::Bruker {

// Shortest text that reads back as v, in mantissa-exponent form: 2E1,
// -4.7225277E-1, 1.5 (no exponent when it is 0).
void AppendNumber(std::string& out, double v);
// Shortest text that reads back as v, with a decimal comma (0,96649): the
// form of the scan section.
void AppendCommaNumber(std::string& out, double v);
void AppendUnsigned(std::string& out, std::uint64_t v);
void AppendBase64(std::string& out, const std::uint8_t* data, std::size_t size);
// Text as XML character data, one byte per code unit below 256 (the
// header's code page); other units and control characters become '?'.
void AppendXmlText(std::string& out, const std::u16string& text);
void AppendXmlText(std::string& out, const std::string& text);
// UTF-8 of a NUL-terminated wide text; false for a lone surrogate.
bool WideToUtf8(const char16_t* text, std::string& out);
// Windows file time (100 ns since 1601) of now.
std::uint64_t FileTimeNow();
// "d.m.yyyy" and "h:m:s" of now, local time.
std::string DateText();
std::string TimeText();

}  // namespace Norwel::Bruker
