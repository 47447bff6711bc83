/*
 * Assembles an item's bytes as an ordered list of pieces, where each piece is either a view of
 * outside memory or a range of the owned_ buffer. size_ is the running total and gives each new
 * piece its start, so starts ascend. CopyTo relies on that order when it searches. A view's memory
 * must outlive this object; Keep can hold a buffer for that purpose. Adjacent appends into the
 * same memory merge into one piece.
 */
#include "platform/bruker/item_bytes.h"

#include <algorithm>
#include <cstring>

namespace Norwel::Bruker {

// A view merges into the previous piece only if both share the same non-null allocation and the
// new bytes follow on directly. A null allocation always starts a new piece.
void ItemBytes::AppendView(const std::uint8_t* data, std::size_t size, const void* allocation) {
    if (size == 0) return;
    if (!pieces_.empty() && allocation != nullptr) {
        Piece& last = pieces_.back();
        if (last.data != nullptr && last.allocation == allocation &&
            last.data + last.size == data) {
            last.size += size;
            size_ += size;
            return;
        }
    }
    // Stores the pointer without copying the bytes.
    pieces_.push_back({size_, data, 0, size, allocation});
    size_ += size;
}

std::uint8_t* ItemBytes::AppendOwned(std::size_t size, std::uint8_t fill) {
    const std::size_t at = owned_.size();
    // A size of 0 adds no piece and returns the end of owned_.
    if (size == 0) return owned_.data() + at;
    // Reserve the piece first: a failure leaves this as it was.
    if (pieces_.empty() || pieces_.back().data != nullptr ||
        pieces_.back().ownedAt + pieces_.back().size != at) {
        pieces_.reserve(pieces_.size() + 1);
        owned_.resize(at + size, fill);
        pieces_.push_back({size_, nullptr, at, 0, nullptr});
    } else {
        owned_.resize(at + size, fill);
    }
    pieces_.back().size += size;
    size_ += size;
    return owned_.data() + at;
}

void ItemBytes::Keep(std::unique_ptr<std::uint8_t[]> buffer) { kept_.push_back(std::move(buffer)); }

void ItemBytes::CopyTo(std::uint64_t at, std::uint8_t* out, std::size_t size) const {
    if (size == 0) return;
    // The last piece starting at or before at.
    auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                                  [](std::uint64_t a, const Piece& p) { return a < p.start; });
    // at must lie below the total size, and at plus size must not exceed it. Example: with pieces
    // at starts 0 (10 bytes) and 10 (5 bytes), at 8 and size 4 copy 2 bytes from the first piece
    // at offset 8, then 2 from the second at offset 0.
    for (--piece; size > 0; ++piece) {
        const std::size_t offset = std::size_t(at - piece->start);
        const std::size_t n = std::min(size, piece->size - offset);
        const std::uint8_t* from =
            piece->data != nullptr ? piece->data : owned_.data() + piece->ownedAt;
        std::memcpy(out, from + offset, n);
        out += n;
        at += n;
        size -= n;
    }
}

}  // namespace Norwel::Bruker
