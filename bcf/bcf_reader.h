#pragma once
// The read side of a BCF file: spectrum images decoded into COM spectrum
// images with their COM metadata, and STEM images as COM raw images with
// their detector names.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bcf/bcf_image_planes.h"
#include "bcf/bcf_limits.h"
#include "bcf/bcf_metadata_reader.h"
#include "bcf/bcf_read_options.h"
#include "bcf/bcf_reader_exceptions.h"
#include "bcf/pulse_data_decoder.h"
#include "bcf/sfs_reader.h"
#include "imaging/thread/job_context.h"
#include "platform/com/atl.h"
#include "platform/linux/available_memory.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_spectrum/raw_image.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace Norwel::Imaging::Spectrum {

struct BcfSpectrumImage {
    ATL::CComPtr<SpectrumLib::ISpectrumImage> image;
    ATL::CComPtr<IMetadata> metadata;
};

struct BcfImage {
    ATL::CComPtr<IRawImage2> image;
    std::string name;
    ATL::CComPtr<IMetadata> metadata;
};

class IBcfReader {
public:
    virtual ~IBcfReader() = default;
    virtual int GetSpectrumImageCount() = 0;
    virtual BcfSpectrumImage GetSpectrumImage(int index) = 0;
    virtual int GetImageCount() = 0;
    virtual BcfImage GetImage(int index) = 0;
};

// Bounds on what a file may make the reader allocate.
struct BcfReaderLimits {
    // Dense size of one decoded spectrum image (width x height x 4096 bins).
    std::uint64_t maxSpectrumImageBytes = kMaxBcfSpectrumImageBytes;
    // Inflated size of the header item; above kMaxBcfHeaderBytes the header
    // is refused whatever this allows.
    std::uint64_t maxHeaderBytes = kMaxBcfHeaderBytes;
    // The memory the system can still give: a spectrum image larger than
    // this is refused whatever the limits above allow; unknown memory
    // refuses none.
    Norwel::Linux::AvailableMemoryFunction availableMemory = Norwel::Linux::AvailableMemoryBytes;
};

class BcfReader : public IBcfReader, public SFSreader {
public:
    // A spectrum image's pulse data is decoded on the job's stage threads,
    // one per worker of the job (SpectrumImageParser::SetDecodingThreads);
    // the job outlives the reader.
    BcfReader(const std::u16string& path, const BcfReadOptions& options, Thread::JobContext& job,
              const BcfReaderLimits& limits = {});
    // A container from any byte source (memory, for instance).
    BcfReader(std::unique_ptr<SfsByteSource> source, const BcfReadOptions& options,
              Thread::JobContext& job, const BcfReaderLimits& limits = {});
    ~BcfReader() override;

    int GetSpectrumImageCount() override;
    BcfSpectrumImage GetSpectrumImage(int index) override;
    int GetImageCount() override;
    BcfImage GetImage(int index) override;

    // Path of spectrum image i and the XML section it is paired with.
    const std::string& GetSpectrumPath(int index) const { return spectra_.at(size_t(index)).path; }
    int GetSpectrumSection(int index) const { return spectra_.at(size_t(index)).section; }
    const BcfSpectrumRecord& GetSpectrumRecord(int index) const {
        return *spectra_.at(size_t(index)).record;
    }
    const BcfMetadaReader& GetMetadataReader() const { return metadataReader_; }

private:
    struct Spectrum {
        std::string path;
        int section = 0;
        const BcfSpectrumRecord* record = nullptr;  // in records_
        BcfSpectrumSizes sizes;
        ATL::CComPtr<IMetadata> metadata;
    };

    void Build();

    BcfReadOptions options_;
    BcfReaderLimits limits_;
    std::string headerText_;
    BcfMetadaReader metadataReader_;
    // One per section, shared by the spectra that name it.
    std::map<int, BcfSpectrumRecord> records_;
    std::unique_ptr<SpetrumImageReader> imageReader_;
    std::vector<Spectrum> spectra_;
    Thread::JobContext& job_;
};

// Decodes on the job's stage threads, one per worker of the job; the job
// outlives the reader.
std::unique_ptr<IBcfReader> CreateBcfReader(const std::u16string& path,
                                            const BcfReadOptions& options, Thread::JobContext& job);

}  // namespace Norwel::Imaging::Spectrum
