#include "acquisition_server/configuration.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Norwel::Dorvane::ParseConfiguration;

TEST(Configuration, ReadsThreeWhiteSpaceSeparatedTokens) {
    const struct {
        std::string text;
        std::string endpoint, reply, event;
    } cases[] = {
        {"tcp://*:7000\ncontrol\nevents\n", "tcp://*:7000", "control", "events"},
        {"  tcp://127.0.0.1:5555 \t control   events extra tokens\n", "tcp://127.0.0.1:5555",
         "control", "events"},
        {"tcp://*:7000\r\ncontrol\r\nevents\r\n", "tcp://*:7000", "control", "events"},
        {"tcp://*:7000 control", "tcp://*:7000", "control", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        const auto config = ParseConfiguration(in);
        EXPECT_EQ(config.endpoint, c.endpoint) << c.text;
        EXPECT_EQ(config.replyPeerId, c.reply) << c.text;
        EXPECT_EQ(config.eventPeerId, c.event) << c.text;
    }
}

TEST(Configuration, RefusesAValueThatNeverEnds) {
    const std::string longest(Norwel::Dorvane::kMaxConfigurationToken, 'c');
    std::istringstream fits("tcp://*:7000 " + longest + " events");
    EXPECT_EQ(ParseConfiguration(fits).replyPeerId, longest);
    std::istringstream tooLong("tcp://*:7000 " + longest + "c events");
    try {
        ParseConfiguration(tooLong);
        ADD_FAILURE() << "a value beyond the limit was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "a value is longer than 4096 bytes");
    }
}

}  // namespace
