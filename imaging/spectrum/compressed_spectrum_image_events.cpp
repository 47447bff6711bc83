/*
 * Counts events into the image and serializes it. AddEvents and RemoveEvents take the exclusive
 * lock and check every event against the shape before anything changes. They then sort the batch
 * so that events of one (row, bin) cell are adjacent, and add or subtract one per event through
 * the cell table's cached rows in the image's element type. GetSerializedSize and both Write
 * overloads flush the cell table before reading it, then emit the stream envelope and each cell as
 * a two-byte little-endian length followed by its bytes. The buffer Write hands out that same
 * stream in pieces across calls and keeps its place in write_item_ and write_offset_.
 */
#include "imaging/spectrum/compressed_spectrum_image.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

#include "imaging/spectrum/spectrum_stream.h"

namespace Norwel::Imaging::Spectrum {

namespace {

// Adds delta to one value per event in the element type; events of one cell
// should follow each other so every cell is loaded into the cache once.
template <typename T>
void ApplyEvents(CompressedCellTable& cells, const SpectrumEvent* events, std::size_t count,
                 int delta) {
    // For unsigned T, a delta of -1 becomes the type's maximum, so the addition wraps and acts as
    // a subtraction: for UInt8, 0 + 255 gives 255, and adding 1 then gives 0.
    const T step = static_cast<T>(delta);
    T* row = nullptr;
    std::uint32_t row_key = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < count; ++i) {
        const SpectrumEvent& e = events[i];
        // bin and y are 16-bit, so the key names one cell uniquely, and a new row pointer is
        // fetched only when the cell changes.
        const std::uint32_t key = (std::uint32_t(e.bin) << 16) | e.y;
        // The null test makes the first event fetch a row whatever the starting key is.
        if (key != row_key || !row) {
            row = cells.CachedRowAs<T>(e.y, e.bin, 0);
            row_key = key;
        }
        // x is not checked here; ChangeByEvents checks the whole batch before this runs.
        row[e.x] = static_cast<T>(row[e.x] + step);
    }
}

// The length is written low byte first in two bytes, so a cell is at most 65535 bytes, and an
// empty cell is just two zero bytes.
void AppendCell(std::string& out, CompressedCellTable::Cell cell) {
    out.push_back(static_cast<char>(cell.length & 0xFF));
    out.push_back(static_cast<char>(cell.length >> 8));
    if (cell.length != 0) out.append(reinterpret_cast<const char*>(cell.data), cell.length);
}

// Scratch of the event sort, kept by the image between calls.
struct EventScratch {
    std::vector<SpectrumEvent>& pass;
    std::vector<SpectrumEvent>& sorted;
    std::vector<std::uint64_t>& bin_counters;
    std::vector<std::uint64_t>& row_counters;
};

// Stable counting sort by bin, then by row: the events of one cell end adjacent.
const SpectrumEvent* SortEvents(const SpectrumEvent* events, std::size_t count, EventScratch s) {
    // The scratch is resized only when the batch size changes, for example a 2000-event call after
    // a 1000-event call.
    if (s.pass.size() != count) {
        s.pass.resize(count);
        s.sorted.resize(count);
    }
    std::uint16_t max_bin = 0;
    std::uint16_t max_row = 0;
    for (std::size_t i = 0; i < count; ++i) {
        max_bin = std::max(max_bin, events[i].bin);
        max_row = std::max(max_row, events[i].y);
    }
    // The counters span only 0 to the largest bin and row present in this batch.
    s.bin_counters.assign(std::size_t(max_bin) + 1, 0);
    s.row_counters.assign(std::size_t(max_row) + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
        ++s.bin_counters[events[i].bin];
        ++s.row_counters[events[i].y];
    }
    std::uint64_t sum = 0;
    // Turns the counts into exclusive prefix sums, the first slot of each key: counts {2, 0, 3}
    // become {0, 2, 2}.
    for (std::uint64_t& c : s.bin_counters) sum += std::exchange(c, sum);
    sum = 0;
    for (std::uint64_t& c : s.row_counters) sum += std::exchange(c, sum);
    for (std::size_t i = 0; i < count; ++i) s.pass[s.bin_counters[events[i].bin]++] = events[i];
    // The second pass is stable, so the result is ordered by row and, within a row, by bin from
    // the first pass.
    for (std::size_t i = 0; i < count; ++i) s.sorted[s.row_counters[s.pass[i].y]++] = s.pass[i];
    // The pointer is into the image's scratch and holds only until the next sort.
    return s.sorted.data();
}

void ChangeByEvents(const SpectrumHeader& header, CompressedCellTable& cells,
                    const SpectrumEvent* events, std::size_t count, int delta,
                    EventScratch scratch) {
    // An empty batch returns before any check, so count 0 changes nothing.
    if (count == 0) return;
    // The whole batch is checked before any cell is touched, so one bad event leaves the image as
    // it was.
    CheckSpectrumEvents(events, count, header.size, header.bin_count);
    std::uint16_t last_row = 0;
    for (std::size_t i = 0; i < count; ++i) last_row = std::max(last_row, events[i].y);
    // CheckWritable gets the largest row of the batch before any change.
    cells.CheckWritable(last_row);
    // A single event needs no ordering and leaves the scratch alone.
    const SpectrumEvent* ordered = count > 1 ? SortEvents(events, count, scratch) : events;
    DispatchEncoding(header.encoding, [&](auto tag) {
        ApplyEvents<typename decltype(tag)::type>(cells, ordered, count, delta);
    });
}

}  // namespace

void CompressedSpectrumImage::AddEvents(const SpectrumEvent* events, std::size_t count) {
    // Exclusive, since events change cells and reuse the shared sort scratch.
    std::unique_lock lock(lock_);
    ChangeByEvents(header_, *cells_, events, count, +1,
                   {event_pass_, event_sorted_, bin_counters_, row_counters_});
}

void CompressedSpectrumImage::RemoveEvents(const SpectrumEvent* events, std::size_t count) {
    std::unique_lock lock(lock_);
    ChangeByEvents(header_, *cells_, events, count, -1,
                   {event_pass_, event_sorted_, bin_counters_, row_counters_});
}

std::int64_t CompressedSpectrumImage::GetSerializedSize() {
    // Exclusive rather than shared, because Flush is called on the cell table.
    std::unique_lock lock(lock_);
    std::int64_t size =
        static_cast<std::int64_t>(SpectrumStreamEnvelope(header_, kCompressedStreamMagic).size());
    cells_->Flush();
    const std::size_t cells = cells_->CellCount();
    // Each cell costs two length bytes plus its payload, the same bytes AppendCell emits.
    for (std::size_t i = 0; i < cells; ++i) size += 2 + cells_->GetCell(i).length;
    return size;
}

std::int64_t CompressedSpectrumImage::Write(std::ostream& stream) {
    std::unique_lock lock(lock_);
    std::int64_t written = WriteSpectrumStreamHeader(stream, header_);
    cells_->Flush();
    // Cells go out in batches: one stream call per cell would dominate.
    std::string batch;
    constexpr std::size_t kBatch = std::size_t(1) << 20;
    // A batch is sent once it reaches 1 MiB, so it can run past kBatch by at most one cell of 2 +
    // 65535 bytes. Reserving that much keeps the string from growing.
    batch.reserve(kBatch + 2 + 0xFFFF);
    const std::size_t cells = cells_->CellCount();
    for (std::size_t i = 0; i < cells; ++i) {
        AppendCell(batch, cells_->GetCell(i));
        // The last cell sends the final partial batch; with no cells only the header is written.
        if (batch.size() >= kBatch || i + 1 == cells) {
            stream.write(batch.data(), static_cast<std::streamsize>(batch.size()));
            written += static_cast<std::int64_t>(batch.size());
            batch.clear();
        }
    }
    return written;
}

std::int64_t CompressedSpectrumImage::Write(char* buffer, std::size_t size) {
    // Returns 0 without locking and without moving the piecewise position.
    if (size == 0 || !buffer) return 0;
    std::unique_lock lock(lock_);
    std::int64_t delivered = 0;
    // Copies what is left of item bytes from the write offset; true when the item is complete.
    auto deliver = [&](const char* item, std::size_t item_size) {
        // The resets below keep write_offset_ within the item, so this difference does not wrap.
        const std::size_t take = std::min<std::size_t>(item_size - write_offset_, size);
        std::memcpy(buffer, item + write_offset_, take);
        buffer += take;
        size -= take;
        write_offset_ += take;
        delivered += static_cast<std::int64_t>(take);
        return write_offset_ == item_size;
    };
    // Between calls an item is never delivered whole, so an offset at or past
    // its end means the image changed and shrank it: the pieces no longer
    // form one stream, and it begins again.
    if (write_item_ >= 0) {
        cells_->Flush();
        const auto cells = static_cast<std::int64_t>(cells_->CellCount());
        if (write_item_ < cells &&
            write_offset_ >= 2u + cells_->GetCell(static_cast<std::size_t>(write_item_)).length) {
            write_item_ = -1;
            write_offset_ = 0;
        }
    }
    if (write_item_ == -1) {
        const std::string envelope = SpectrumStreamEnvelope(header_, kCompressedStreamMagic);
        // A header that shrank below the bytes already sent starts again from its first byte.
        if (write_offset_ >= envelope.size()) write_offset_ = 0;
        // If the buffer fills inside the header, the offset is kept for the next call.
        if (!deliver(envelope.data(), envelope.size())) return delivered;
        write_item_ = 0;
        write_offset_ = 0;
    }
    cells_->Flush();
    const auto cells = static_cast<std::int64_t>(cells_->CellCount());
    // Also covers an image with no cells: the stream ends after the header and the next call
    // starts over.
    if (write_item_ >= cells) {
        write_item_ = -1;
        write_offset_ = 0;
        return delivered;
    }
    std::string item;
    while (size > 0) {
        item.clear();
        AppendCell(item, cells_->GetCell(static_cast<std::size_t>(write_item_)));
        // A cell cut off by the end of the buffer keeps its item and offset for the next call.
        if (!deliver(item.data(), item.size())) break;
        write_offset_ = 0;
        if (++write_item_ == cells) {
            // After the last cell the position goes back to the header, so the call after a
            // complete stream starts a new one.
            write_item_ = -1;
            break;
        }
    }
    return delivered;
}

}  // namespace Norwel::Imaging::Spectrum
