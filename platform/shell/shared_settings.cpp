/*
 * Edits the record's server-id table in place, keeping the used ids packed at the front in the
 * order they were added. The acquisition id follows RemoveId and ReplaceId.
 */
#include "platform/shell/shared_settings.h"

#include <algorithm>
#include <stdexcept>

namespace Norwel::Omrik::ShellLib {

void SharedSettings::AddId(std::uint64_t id) {
    if (id == 0) {
        throw std::runtime_error("A server id of 0 cannot be registered");
    }
    // A duplicate returns before the capacity check, so adding it again works even when the table
    // is full.
    if (std::find(std::begin(ids), std::end(ids), id) != std::end(ids)) {
        return;
    }
    const auto free = std::find(std::begin(ids), std::end(ids), 0u);
    if (free == std::end(ids)) {
        throw std::runtime_error("Too many instances are running: no free server slot");
    }
    // Ids stay in the order they were added, free slots after them.
    std::uint64_t used[kSlots];
    // Rebuilding the table instead of writing into the free slot also closes gaps other processes
    // left: {5,0,8,0,…} plus 9 gives {5,8,9,0,…}.
    const auto end = std::copy_if(std::begin(ids), std::end(ids), used,
                                  [](std::uint64_t value) { return value != 0; });
    std::fill(std::begin(ids), std::end(ids), 0u);
    std::copy(used, end, ids);
    // end - used is the count of kept ids, which is below kSlots because a free slot was found.
    ids[end - used] = id;
}

void SharedSettings::RemoveId(std::uint64_t id) {
    if (id == 0) {
        return;
    }
    std::uint64_t kept[kSlots];
    // Compaction also drops every copy of id.
    const auto end = std::copy_if(std::begin(ids), std::end(ids), kept,
                                  [id](std::uint64_t value) { return value != 0 && value != id; });
    std::fill(std::begin(ids), std::end(ids), 0u);
    std::copy(kept, end, ids);
    if (acquisitionId == id) {
        acquisitionId = 0;
    }
}

void SharedSettings::ReplaceId(std::uint64_t oldId, std::uint64_t newId) {
    if (oldId == 0 || newId == 0) {
        return;
    }
    // Every slot holding oldId changes in place, so the order is kept.
    for (std::uint64_t& slot : ids) {
        if (slot == oldId) {
            slot = newId;
        }
    }
    if (acquisitionId == oldId) {
        acquisitionId = newId;
    }
}

std::uint64_t SharedSettings::GetId() const {
    for (const std::uint64_t id : ids) {
        // After compaction, the first nonzero slot holds the earliest added id.
        if (id != 0) {
            return id;
        }
    }
    return 0;
}

std::vector<std::uint64_t> SharedSettings::GetIds() const {
    std::vector<std::uint64_t> result;
    for (const std::uint64_t id : ids) {
        if (id != 0) {
            result.push_back(id);
        }
    }
    return result;
}

}  // namespace Norwel::Omrik::ShellLib
