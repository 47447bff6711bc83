/*
 * Checks the command-parsing rules case by case: where SplitCommand cuts and what it keeps, which
 * tokens ParseBool takes, and that ParseInt and ParseFloat throw the exact exception type and text
 * the protocol logs.
 */
#include "acquisition_server/command_parsing.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using Norwel::Dorvane::ParseBool;
using Norwel::Dorvane::ParseFloat;
using Norwel::Dorvane::ParseInt;
using Norwel::Dorvane::SplitCommand;
using Tokens = std::vector<std::string>;

TEST(SplitCommand, CutsAtEveryCommaLikeGetline) {
    const struct {
        std::string text;
        Tokens tokens;
    } cases[] = {
        {"", {}},
        {"Start", {"Start"}},
        {"Start,", {"Start"}},
        {"SetUp,1,64,64", {"SetUp", "1", "64", "64"}},
        {"a,,b", {"a", "", "b"}},
        {",", {""}},
        {",,", {"", ""}},
        {" Start , 1 ", {" Start ", " 1 "}},
        {"a,b,,", {"a", "b", ""}},
    };
    // Each failure prints the input in quotes, so an empty text can be told apart from one made
    // only of spaces.
    for (const auto& c : cases) EXPECT_EQ(SplitCommand(c.text), c.tokens) << '"' << c.text << '"';
}

TEST(ParseBool, ReadsZeroAndOneAsFormattedInputDoes) {
    const struct {
        std::string token;
        bool value;
    } accepted[] = {{"0", false},   {"1", true},  {" 1", true}, {"1a", true},
                    {"\t0", false}, {"01", true}, {"1,", true}};
    for (const auto& c : accepted) EXPECT_EQ(ParseBool(c.token), c.value) << '"' << c.token << '"';
    // "-1" is a readable integer yet refused, as only 0 and 1 map to a bool; "x1" fails at its
    // first character.
    for (const std::string token : {"", "2", "-1", "true", "yes", "x1"})
        EXPECT_THROW(ParseBool(token), std::invalid_argument) << '"' << token << '"';
}

TEST(ParseNumbers, FollowStoiAndStofWithTheProtocolsTexts) {
    EXPECT_EQ(ParseInt(" 64"), 64);
    EXPECT_EQ(ParseInt("-7abc"), -7);
    EXPECT_FLOAT_EQ(ParseFloat("0.5"), 0.5f);
    const struct {
        std::string token;
        bool isFloat;
        std::string message;
        bool outOfRange;
    } failures[] = {
        {"abc", false, "invalid stoi argument", false},
        {"", false, "invalid stoi argument", false},
        {"99999999999", false, "stoi argument out of range", true},
        {"-2147483649", false, "stoi argument out of range", true},
        {"abc", true, "invalid stof argument", false},
        {"1e999", true, "stof argument out of range", true},
    };
    for (const auto& f : failures) {
        try {
            // Both branches are cast to void so the conditional has one type; ADD_FAILURE is
            // reached only when neither call threw.
            f.isFloat ? static_cast<void>(ParseFloat(f.token))
                      : static_cast<void>(ParseInt(f.token));
            ADD_FAILURE() << "no exception for " << f.token;
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(f.outOfRange) << f.token;
            EXPECT_EQ(std::string(e.what()), f.message);
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(f.outOfRange) << f.token;
            EXPECT_EQ(std::string(e.what()), f.message);
        }
    }
    EXPECT_EQ(ParseInt("2147483647"), 2147483647);
}

}  // namespace
