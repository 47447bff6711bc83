#pragma once
// An item's stored bytes as pieces in order: ranges of bytes held elsewhere
// (a map's encoded records, a header text, compressed blocks) and the small
// parts that only the item has.  Saving copies the pieces straight into the
// file's chunks instead of assembling the item in one buffer first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Norwel::Bruker {

class ItemBytes {
public:
    // Bytes that stay put and outlive this, inside the allocation (any
    // address that names it) given.  A range that directly follows the last
    // one in the same allocation joins it; ranges of separate allocations
    // never do, even where they touch in memory.  Without an allocation the
    // range is one of its own.
    void AppendView(const std::uint8_t* data, std::size_t size, const void* allocation = nullptr);
    // size bytes of fill kept here; returns where to write them, valid until
    // the next Append.
    std::uint8_t* AppendOwned(std::size_t size, std::uint8_t fill = 0);
    // A buffer that views point into, kept as long as this; keep it before
    // appending views of it.
    void Keep(std::unique_ptr<std::uint8_t[]> buffer);

    std::uint64_t Size() const { return size_; }
    std::size_t PieceCount() const { return pieces_.size(); }
    // Copies bytes [at, at + size) to out; the range lies within Size().
    void CopyTo(std::uint64_t at, std::uint8_t* out, std::size_t size) const;

private:
    struct Piece {
        std::uint64_t start;       // within the item
        const std::uint8_t* data;  // nullptr: in owned_ from ownedAt
        std::size_t ownedAt, size;
        const void* allocation;  // that data lies in; nullptr: its own
    };

    std::vector<Piece> pieces_;
    std::vector<std::uint8_t> owned_;
    std::vector<std::unique_ptr<std::uint8_t[]>> kept_;
    std::uint64_t size_ = 0;
};

}  // namespace Norwel::Bruker
