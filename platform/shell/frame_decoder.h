#pragma once
// Reads the hand-off frame of data_exchanger.h as its bytes arrive: header
// ("OMRK", version 1, kind, count), then count names of a byte length each.
// Every length is checked against the limits before anything is kept, so a
// hostile client can make it hold no more than the limits allow.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Norwel::Omrik::ShellLib {

class FrameDecoder {
public:
    enum class State { NeedMore, Complete, Refused };

    static constexpr std::uint8_t kKindFileNames = 1;
    static constexpr std::uint8_t kKindPing = 2;

    FrameDecoder(std::uint32_t maxNames, std::uint32_t maxNameBytes)
        : maxNames_(maxNames), maxNameBytes_(maxNameBytes) {}

    // Takes the next bytes; bytes after a complete frame are ignored.
    State Feed(std::string_view bytes);

    State GetState() const { return state_; }
    std::uint8_t GetKind() const { return kind_; }
    // The names, UTF-8 as sent; complete once the state is Complete.
    const std::vector<std::string>& GetNames() const { return names_; }
    const char* GetRefusal() const { return refusal_; }

    static std::string Encode(std::uint8_t kind, const std::vector<std::string>& names);

private:
    State Refuse(const char* why);

    std::uint32_t maxNames_;
    std::uint32_t maxNameBytes_;
    std::string buffer_;
    State state_ = State::NeedMore;
    bool header_ = false;
    std::uint8_t kind_ = 0;
    std::uint32_t remaining_ = 0;
    std::vector<std::string> names_;
    const char* refusal_ = "";
};

}  // namespace Norwel::Omrik::ShellLib
