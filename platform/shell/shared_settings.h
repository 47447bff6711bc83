#pragma once
// What the running instances share: the contents of the 808-byte instance
// segment.  Layout (native byte order, all processes are the same build):
//   byte 0        acquisition-instance flag (not 0: an acquisition instance runs)
//   bytes 1..7    reserved, 0
//   bytes 8..15   server id of the acquisition instance (0: not known)
//   bytes 16..807 99 server-id slots, 0 = free; ids are kept in the order they
//                 were added, the free slots after the used ones
// The segment is written by other processes: every operation copes with any
// bytes in it.  Callers hold the segment's lock around each operation.
//
// The record lives in a file of the user's rendezvous folder, named after
// the application's instance key (instance_segment.h, user_scope.h; layout
// notes in README.md beside this file).  The servers whose ids it holds
// listen in the same folder (data_exchanger.h).

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Norwel::Omrik::ShellLib {

struct SharedSettings {
    static constexpr std::size_t kSlots = 99;

    std::uint8_t acquisitionInstance;
    std::uint8_t reserved[7];
    std::uint64_t acquisitionId;
    std::uint64_t ids[kSlots];

    // Throws std::runtime_error for id 0 or when every slot is taken; an id
    // that is there already is not added twice.
    void AddId(std::uint64_t id);
    void RemoveId(std::uint64_t id);
    // Replaces the id in its slot (and as the acquisition id).
    void ReplaceId(std::uint64_t oldId, std::uint64_t newId);
    // The first id added of those still there; 0 when there is none.
    std::uint64_t GetId() const;
    std::vector<std::uint64_t> GetIds() const;

    void SetAcquisitionId(std::uint64_t id) { acquisitionId = id; }
    std::uint64_t GetAcquisitionId() const { return acquisitionId; }
};

static_assert(sizeof(SharedSettings) == 808);
static_assert(offsetof(SharedSettings, acquisitionId) == 8);
static_assert(offsetof(SharedSettings, ids) == 16);
static_assert(std::is_trivially_copyable_v<SharedSettings> &&
              std::is_standard_layout_v<SharedSettings>);

}  // namespace Norwel::Omrik::ShellLib
