/*
 * Checks SharedSettings on zeroed local copies: the order and uniqueness of ids, the acquisition
 * id following replace and remove, a full table, and gaps left by other writers.
 */
#include "platform/shell/shared_settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Norwel::Omrik::ShellLib::SharedSettings;

SharedSettings Empty() {
    SharedSettings settings;
    // The struct has no initialisers, so a default-made local holds indeterminate values until it
    // is zeroed.
    std::memset(&settings, 0, sizeof settings);
    return settings;
}

TEST(SharedSettings, IdsKeepTheirOrderAndTheFirstIsTheId) {
    SharedSettings settings = Empty();
    EXPECT_EQ(0u, settings.GetId());
    settings.AddId(7);
    settings.AddId(9);
    settings.AddId(7);  // not twice
    settings.AddId(11);
    EXPECT_EQ((std::vector<std::uint64_t>{7, 9, 11}), settings.GetIds());
    EXPECT_EQ(7u, settings.GetId());
    settings.RemoveId(7);
    EXPECT_EQ(9u, settings.GetId());
    // 9 was first, and ReplaceId keeps the slot, so 13 stays first.
    settings.ReplaceId(9, 13);
    EXPECT_EQ((std::vector<std::uint64_t>{13, 11}), settings.GetIds());
    settings.RemoveId(42);
    EXPECT_EQ(2u, settings.GetIds().size());
    EXPECT_THROW(settings.AddId(0), std::runtime_error);
}

TEST(SharedSettings, TheAcquisitionIdFollowsReplaceAndRemove) {
    SharedSettings settings = Empty();
    settings.AddId(7);
    settings.SetAcquisitionId(7);
    settings.acquisitionInstance = 1;
    settings.ReplaceId(7, 9);
    EXPECT_EQ(9u, settings.GetAcquisitionId());
    settings.RemoveId(9);
    EXPECT_EQ(0u, settings.GetAcquisitionId());
    // RemoveId clears acquisitionId but never touches acquisitionInstance.
    EXPECT_EQ(1, settings.acquisitionInstance);  // the flag is its owner's to clear
}

TEST(SharedSettings, AFullTableRefusesAndGapsLeftByOthersAreCompacted) {
    SharedSettings settings = Empty();
    for (std::uint64_t id = 1; id <= SharedSettings::kSlots; ++id) {
        settings.AddId(id);
    }
    EXPECT_THROW(settings.AddId(1000), std::runtime_error);
    // Another writer may leave any bytes: a gap in the middle.
    settings.ids[3] = 0;
    settings.ids[SharedSettings::kSlots - 1] = 0;
    settings.AddId(1000);
    const auto ids = settings.GetIds();
    ASSERT_EQ(SharedSettings::kSlots - 1, ids.size());
    EXPECT_EQ(1000u, ids.back());
    EXPECT_EQ(5u, ids[3]);
}

}  // namespace
