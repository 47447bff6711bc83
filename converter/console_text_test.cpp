/*
 * Checks that UTF-16 and UTF-8 convert both ways across all code-point widths, that strict
 * decoding refuses each kind of malformed input, that a lone surrogate is shown as U+FFFD, and
 * that ShownText escapes controls and malformed bytes one byte at a time while keeping printable
 * text.
 */
#include "converter/console_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Norwel::Pellinor;

TEST(ConsoleText, RoundTripsEveryPlane) {
    // One code point each of one, two, three and four UTF-8 bytes, plus U+FFFF at the top of the
    // first plane.
    const std::u16string text = u"a\u00E9\u65E5\U0001F52C\uFFFF";
    EXPECT_EQ(ToUtf8(text), "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x94\xAC\xEF\xBF\xBF");
    EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
}

TEST(ConsoleText, MalformedUtf8IsRefused) {
    for (const char* bad :
         {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "ab\xE6\x97", "\xFF"}) {
        EXPECT_THROW(FromUtf8(bad), std::runtime_error) << bad;
    }
}

TEST(ConsoleText, LoneSurrogateIsShownAsReplacement) {
    // ToUtf8 passes no strict flag, so D800 on its own becomes EF BF BD.
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(ConsoleText, ShownTextEscapesControlsAndBytesThatAreNotUtf8) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain name.bcf", "plain name.bcf"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x94\xAC", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x94\xAC"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\t\n\r\x1b[2J\x7f", "\\x09\\x0a\\x0d\\x1b[2J\\x7f"},
        // C1 controls (U+0080 to U+009F) byte by byte; U+00A0 is printable.
        {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\xc2\\x80\\xc2\\x9b\\xc2\\x9f\xC2\xA0"},
        // Bytes that begin no sequence, overlong forms, surrogates, cut sequences.
        {"\xFF\xC0\xAF", "\\xff\\xc0\\xaf"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"ab\xE6\x97", "ab\\xe6\\x97"},
        {"\xE6\x97x", "\\xe6\\x97x"},
    };
    // The shown form is the failure label, so a broken case prints escaped rather than raw bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(ShownText(c.text), c.shown) << c.shown;
    }
}
