#pragma once
// Encodes a map's pixel records on worker threads while the caller hands over
// further pixels.  Pixels arrive as their channels with counts; they are
// encoded in batches, and the records are handed out by line at the end.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bruker/item_bytes.h"
#include "platform/bruker/pulse_encoder.h"

namespace Norwel::Bruker {

class MapEncoder {
public:
    // workers: how many encode (at least one).  A thread that cannot start
    // throws std::system_error "cannot start a thread: ..." after the
    // started ones have ended.
    MapEncoder(std::uint32_t height, unsigned workers);
    // Stops the workers; batches not yet encoded are dropped.
    ~MapEncoder();
    MapEncoder(const MapEncoder&) = delete;
    MapEncoder& operator=(const MapEncoder&) = delete;

    // One pixel with n > 0 channels with counts.  Waits while too many
    // batches are queued.  Throws std::bad_alloc.
    void Add(std::uint32_t x, std::uint32_t y, const std::uint32_t* channels,
             const std::uint32_t* values, std::uint32_t n);

    // Waits for every batch; false when a worker failed.
    bool Finish();

    // After Finish: the number of records of line y, and the records in
    // ascending column order appended to out as views of the batches, which
    // stay until this is destroyed.
    std::uint32_t LineRecords(std::uint32_t y) const { return std::uint32_t(lines_[y].size()); }
    void AppendLine(std::uint32_t y, ItemBytes& out) const;
    std::size_t LargestRecord() const { return largest_; }

private:
    void Stop() noexcept;

    struct Batch {
        struct Pixel {
            std::uint32_t x, y, first, count;
        };
        std::vector<std::uint32_t> channels, values;
        std::vector<Pixel> pixels;
        std::vector<std::uint8_t> bytes;
        struct Record {
            std::uint32_t x, offset, size;
        };
        std::vector<std::pair<std::uint32_t, Record>> records;  // by line
        std::size_t largest = 0;
    };
    struct Place {
        std::uint32_t batch;
        Batch::Record record;
    };

    void Submit();
    void Work();

    static constexpr std::size_t kBatchPixels = 256;

    std::vector<std::unique_ptr<Batch>> batches_;  // in the order they were filled
    std::unique_ptr<Batch> filling_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::uint32_t> queue_;
    std::size_t pending_ = 0;
    bool stop_ = false;
    bool failed_ = false;
    std::vector<std::thread> workers_;
    std::size_t maxQueued_ = 0;

    std::vector<std::vector<Place>> lines_;
    std::size_t largest_ = 0;
};

}  // namespace Norwel::Bruker
