/*
 * Checks FrameDecoder on frames made by its own Encode: whole or split arrival, each refusal case
 * under limits of 16 names of 64 bytes, and a frame one byte short.
 */
#include "platform/shell/frame_decoder.h"

#include <gtest/gtest.h>

namespace {

using Norwel::Omrik::ShellLib::FrameDecoder;
using State = FrameDecoder::State;

TEST(FrameDecoder, ReadsAFrameWholeOrByteByByte) {
    // An empty name and a non-ASCII UTF-8 name check that lengths, not separators, divide the
    // names.
    const std::vector<std::string> names = {"/data/a.emd", "", "b c \xc3\xa9.bcf"};
    // Bytes after the frame must not spoil it.
    const std::string frame =
        FrameDecoder::Encode(FrameDecoder::kKindFileNames, names) + "trailing";
    // Whole, one byte at a time, and in 5-byte pieces that cut across fields.
    for (const std::size_t piece : {frame.size(), std::size_t{1}, std::size_t{5}}) {
        FrameDecoder decoder(16, 64);
        State state = State::NeedMore;
        for (std::size_t at = 0; at < frame.size() && state == State::NeedMore; at += piece) {
            state = decoder.Feed(std::string_view(frame).substr(at, piece));
        }
        ASSERT_EQ(State::Complete, state) << piece;
        EXPECT_EQ(FrameDecoder::kKindFileNames, decoder.GetKind());
        EXPECT_EQ(names, decoder.GetNames());
    }
}

TEST(FrameDecoder, RefusesFramesOutsideTheLimits) {
    struct Case {
        const char* name;
        std::string frame;
    };
    std::string badVersion = FrameDecoder::Encode(FrameDecoder::kKindPing, {});
    // Byte 7 is the low byte of the version, which becomes 2.
    badVersion[7] = 2;
    std::string badKind = FrameDecoder::Encode(FrameDecoder::kKindPing, {});
    // Byte 8 is the kind; 9 is neither 1 nor 2.
    badKind[8] = 9;
    const Case cases[] = {
        {"WrongMagic", "HELLO, THIS IS NOT A FRAME"},
        {"WrongVersion", badVersion},
        {"UnknownKind", badKind},
        {"TooManyNames",
         FrameDecoder::Encode(FrameDecoder::kKindFileNames, std::vector<std::string>(17, "x"))},
        {"NameTooLong", FrameDecoder::Encode(FrameDecoder::kKindFileNames, {std::string(65, 'x')})},
    };
    for (const Case& c : cases) {
        FrameDecoder decoder(16, 64);
        EXPECT_EQ(State::Refused, decoder.Feed(c.frame)) << c.name;
        EXPECT_TRUE(decoder.GetNames().empty()) << c.name;
        // A refused decoder stays refused.
        EXPECT_EQ(State::Refused, decoder.Feed("more")) << c.name;
    }
}

TEST(FrameDecoder, APartialFrameWaitsForMore) {
    const std::string frame = FrameDecoder::Encode(FrameDecoder::kKindFileNames, {"abc"});
    FrameDecoder decoder(16, 64);
    // The 20-byte frame minus its last byte holds the header and the length but only two of the
    // three name bytes, so no name is kept yet.
    EXPECT_EQ(State::NeedMore, decoder.Feed(frame.substr(0, frame.size() - 1)));
    EXPECT_TRUE(decoder.GetNames().empty());
    EXPECT_EQ(State::Complete, decoder.Feed(frame.substr(frame.size() - 1)));
}

}  // namespace
