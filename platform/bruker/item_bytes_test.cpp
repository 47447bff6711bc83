// An item's pieces: every range of the item reads back as the bytes laid end
// to end, across views, owned parts and views that joined; only views of one
// allocation join.

#include "platform/bruker/item_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace Norwel::Bruker {
namespace {

TEST(ItemBytes, EveryRangeReadsAsThePiecesEndToEnd) {
    std::vector<std::uint8_t> held(40);
    std::iota(held.begin(), held.end(), std::uint8_t(100));
    ItemBytes item;
    std::vector<std::uint8_t> expected;
    // Room up front: GCC 12 at -O3 sees a growth path of insert that it
    // cannot rule out and warns of an overflow there.
    expected.reserve(held.size() + 16);
    // A view of held's bytes, as part of the allocation given.
    auto viewOf = [&](const void* allocation, std::size_t at, std::size_t size) {
        item.AppendView(held.data() + at, size, allocation);
        expected.insert(expected.end(), held.begin() + long(at), held.begin() + long(at + size));
    };
    auto view = [&](std::size_t at, std::size_t size) { viewOf(held.data(), at, size); };
    auto owned = [&](std::size_t size, std::uint8_t fill) {
        item.AppendOwned(size, fill);
        expected.insert(expected.end(), size, fill);
    };
    owned(3, 1);
    view(0, 5);
    view(5, 7);  // joins the view before
    // Touching the views before in memory, but separate allocations.
    viewOf(held.data() + 12, 12, 3);
    viewOf(nullptr, 15, 2);
    viewOf(nullptr, 17, 3);
    view(20, 1);
    owned(0, 9);
    owned(2, 2);
    owned(1, 3);  // joins the owned part before
    view(21, 0);
    view(21, 19);  // follows the view before the owned part in memory only
    std::uint8_t* last = item.AppendOwned(4);
    last[1] = 7;
    expected.insert(expected.end(), {0, 7, 0, 0});
    EXPECT_EQ(item.PieceCount(), 9u);
    ASSERT_EQ(item.Size(), expected.size());
    for (std::size_t at = 0; at <= expected.size(); ++at)
        for (std::size_t size = 0; at + size <= expected.size(); ++size) {
            std::vector<std::uint8_t> got(size);
            item.CopyTo(at, got.data(), size);
            ASSERT_EQ(got, std::vector<std::uint8_t>(expected.begin() + long(at),
                                                     expected.begin() + long(at + size)))
                << at << " + " << size;
        }
}

}  // namespace
}  // namespace Norwel::Bruker
