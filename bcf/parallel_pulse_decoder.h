#pragma once
// Decoding of a spectrum item's rows on several threads.  The calling thread
// reads the item in order and cuts it into batches of whole rows (records
// have variable lengths, so only a sequential pass finds where rows begin);
// the job's stage threads decode the batches, each into a row sink of its own.  The
// result is the one the sequential decoder gives: the same rows in the sink,
// and on corrupt data or a count too wide for T, the outcome of the earliest
// row that went wrong.

#include <cstddef>
#include <memory>

#include "bcf/pulse_data_decoder.h"
#include "imaging/thread/stage_threads.h"

namespace Norwel::Imaging::Spectrum {

// Row sinks for the threads of one decoding.
template <typename T>
class SpectrumRowSinks {
public:
    virtual ~SpectrumRowSinks() = default;
    // Called once the item's sizes are known to match, before any row.
    virtual void BeginImage() = 0;
    // Whether rows may go to several sinks at once; otherwise one sink takes
    // every row in order on the calling thread.
    virtual bool RowsInParallel() const = 0;
    // A sink for one thread; called after BeginImage.
    virtual std::unique_ptr<SpectrumRowSink<T>> NewSink() = 0;
};

// Bytes of rows handed to a decoding thread at a time (a row is never split).
inline constexpr std::size_t kPulseBatchBytes = std::size_t(256) << 10;
// A row longer than this is not held: it and the rows after it are decoded
// on the calling thread, straight from the item, so that a hostile item
// cannot make the batches in flight take more than a few of these.
inline constexpr std::size_t kMaxHeldPulseRowBytes = std::size_t(8) << 20;

// Decodes a whole spectrum item (from its first byte) with the stage
// threads decoding besides the calling one (none: on the calling thread
// alone).  Returns and throws as DecodePulseData.
template <typename T>
bool DecodePulseDataInParallel(PulseDataSource& source, const BcfSpectrumSizes& sizes,
                               SpectrumRowSinks<T>& sinks, Thread::StageLoan stages,
                               std::size_t batchBytes = kPulseBatchBytes,
                               std::size_t maxHeldRowBytes = kMaxHeldPulseRowBytes);

}  // namespace Norwel::Imaging::Spectrum
