#include "converter/console_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Norwel::Pellinor;

TEST(ConsoleText, RoundTripsEveryPlane) {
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
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}
