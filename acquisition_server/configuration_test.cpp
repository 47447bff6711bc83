/*
 * Tests the configuration reader and its two checks. ParseConfiguration turns whitespace-separated
 * text into an endpoint, a reply peer id, an event peer id and the allow= addresses that follow
 * them. EndpointProblem and ConfigurationProblem each return an empty string when a value is
 * accepted, and otherwise the refusal text. Each table row is parsed from a fresh istringstream,
 * and its text is streamed into the failure message so that a failing row names itself.
 */
#include "acquisition_server/configuration.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Norwel::Dorvane::ParseConfiguration;

TEST(Configuration, ReadsThreeWhiteSpaceSeparatedTokens) {
    // Missing tokens come back empty. Tokens after the third are dropped, so "extra tokens" leaves
    // the three values intact. CR-LF line ends parse like LF, and leading spaces and tabs are
    // skipped.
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
    // The limit is inclusive: a reply peer id of exactly kMaxConfigurationToken bytes is kept,
    // while one byte more makes the whole parse throw.
    const std::string longest(Norwel::Dorvane::kMaxConfigurationToken, 'c');
    std::istringstream fits("tcp://*:7000 " + longest + " events");
    EXPECT_EQ(ParseConfiguration(fits).replyPeerId, longest);
    std::istringstream tooLong("tcp://*:7000 " + longest + "c events");
    try {
        ParseConfiguration(tooLong);
        ADD_FAILURE() << "a value beyond the limit was taken";
    } catch (const std::runtime_error& e) {
        // The refusal names the limit as 4096 bytes, and no partial configuration is returned.
        EXPECT_EQ(std::string(e.what()), "a value is longer than 4096 bytes");
    }
}

}  // namespace

namespace {

using Norwel::Dorvane::EndpointProblem;

TEST(Configuration, ByteOrderMarksAndAllowedAddresses) {
    // A full UTF-8 byte order mark before the endpoint is dropped, but two of its three bytes are
    // kept as part of the endpoint. The allow= tokens after the third value are collected in
    // order. Any other later token is skipped, even one of 5000 bytes, without reaching the length
    // limit. An allow= token in third place is the event peer id, not an address.
    const struct {
        std::string text;
        std::string endpoint;
        std::vector<std::string> allowed;
    } cases[] = {
        {"\xEF\xBB\xBFtcp://*:7000 control events", "tcp://*:7000", {}},
        {"\xEF\xBBtcp://*:7000 control events", "\xEF\xBBtcp://*:7000", {}},  // not a mark: kept
        {"tcp://*:7000 control events allow=127.0.0.1 note allow=::1",
         "tcp://*:7000",
         {"127.0.0.1", "::1"}},
        {"tcp://*:7000 control events " + std::string(5000, 'x') + " allow=10.0.0.1",
         "tcp://*:7000",
         {"10.0.0.1"}},
        {"tcp://*:7000 control allow=10.0.0.1",
         "tcp://*:7000",
         {}},  // the third value, not an address
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        const auto config = ParseConfiguration(in);
        EXPECT_EQ(config.endpoint, c.endpoint) << c.text;
        EXPECT_EQ(config.allowedPeerAddresses, c.allowed) << c.text;
    }
    // UTF-16 text with a byte order mark in either byte order is refused, and so is an allow= with
    // no address after it. Each makes the parse throw rather than return values.
    for (const std::string& bad :
         {std::string("\xFF\xFEt\0c\0p\0", 8), std::string("\xFE\xFF\0t\0c\0p", 8),
          std::string("tcp://*:7000 control events allow=")}) {
        std::istringstream in(bad);
        EXPECT_THROW(ParseConfiguration(in), std::runtime_error);
    }
}

TEST(Configuration, EndpointsThatCannotBeServed) {
    const std::string kPortRule =
        "its port must be a number from 1 to 65535, or * for one the system picks";
    const struct {
        std::string endpoint;
        std::string problem;  // empty: left to ZeroMQ's bind
    } cases[] = {
        {"tcp://127.0.0.1:5555", ""},
        {"tcp://*:1", ""},
        {"tcp://*:65535", ""},
        {"tcp://*:*", ""},
        {"tcp://[::1]:7000", ""},
        {"tcp://eth0:7000", ""},
        {"ipc:///tmp/dorvane.ipc", ""},
        {"", ""},
        {"not-an-endpoint", ""},
        {"tcp://*:0", kPortRule},
        {"tcp://*:65536", kPortRule},
        {"tcp://127.0.0.1:99999", kPortRule},
        {"tcp://127.0.0.1:071091", kPortRule},
        {"tcp://127.0.0.1:-1", kPortRule},
        {"tcp://127.0.0.1:+80", kPortRule},
        {"tcp://127.0.0.1:80x", kPortRule},
        {"tcp://127.0.0.1:", kPortRule},
        {"tcp://127.0.0.1", kPortRule},
        {"inproc://mainSocket", "no outside client can reach an in-process endpoint"},
        {"tcp://127.0.0.1:80\x7f", "it holds a control character"},
        {std::string("tcp://127.0.0.1:80\0x", 20), "it holds a control character"},
        {"ws://127.0.0.1:118703", "only tcp:// and ipc:// endpoints are served"},
        {"wss://127.0.0.1:5555", "only tcp:// and ipc:// endpoints are served"},
        {"udp://127.0.0.1:5555", "only tcp:// and ipc:// endpoints are served"},
        {"ipc://@dorvane",
         "an abstract local name (ipc://@...) can be reached by every local user; name a path, "
         "whose socket is made for this user alone"},
    };
    for (const auto& c : cases) EXPECT_EQ(EndpointProblem(c.endpoint), c.problem) << c.endpoint;
}

}  // namespace

namespace {

using Norwel::Dorvane::ConfigurationProblem;

// Values that read well but cannot work, each named in the refusal.
TEST(Configuration, ValuesThatCannotWork) {
    // 255 bytes is the longest peer id that ConfigurationProblem accepts. At 256 bytes the refusal
    // quotes the first 64 bytes, followed by "...", and gives the full length. An endpoint with no
    // peer ids is served. A peer id starting with allow= in any letter case is refused.
    const std::string longest(255, 'c');
    const struct {
        std::string text;
        std::string problem;  // empty: served
    } cases[] = {
        {"tcp://*:7000 control events", ""},
        {"tcp://*:7000 " + longest + " events", ""},
        {"tcp://*:7000", ""},
        {"tcp://*:7000 control control",
         "the reply peer id and the event peer id are both \"control\"; the events need an id of "
         "their own"},
        {"tcp://*:7000 control " + longest + "c",
         "the event peer id \"" + std::string(64, 'c') +
             "...\" (256 bytes) is longer than 255 bytes, which no ZeroMQ peer can have"},
        {"tcp://*:7000 control allow=127.0.0.1",
         "the event peer id \"allow=127.0.0.1\" starts with \"allow=\"; the endpoint and the two "
         "peer ids come first"},
        {"tcp://*:7000 ALLOW=127.0.0.1 events",
         "the reply peer id \"ALLOW=127.0.0.1\" starts with \"allow=\"; the endpoint and the two "
         "peer ids come first"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        EXPECT_EQ(ConfigurationProblem(ParseConfiguration(in)), c.problem) << c.text;
    }
}

TEST(Configuration, AllowInOtherLetterCaseIsRefused) {
    // A later token that is allow= in other letter case is not skipped like an ordinary extra
    // token: the parse throws and asks for lower case.
    for (const char* token : {"Allow=127.0.0.1", "ALLOW=10.0.0.1"}) {
        std::istringstream in(std::string("tcp://*:7000 control events ") + token);
        try {
            ParseConfiguration(in);
            ADD_FAILURE() << token << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "\"" + std::string(token) + "\" is not \"allow=\": write it in lower case");
        }
    }
}

}  // namespace
