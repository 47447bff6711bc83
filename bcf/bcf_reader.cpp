/*
 * Reads a BCF container through the SFSreader base and turns its items into spectrum images and
 * STEM images. Both constructors run Build, which reads the header item, loads it into the
 * metadata reader and the image reader, and pairs each spectrum item with the XML section its path
 * number names. Build also precomputes sizes and COM metadata per item. GetSpectrumImage decodes
 * one item on demand, within size and memory limits. GetImage returns a header image with metadata
 * derived from the first spectrum item and the image's detector name.
 */
#include "bcf/bcf_reader.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "bcf/bcf_com.h"
#include "bcf/bcf_com_metadata.h"
#include "bcf/spectrum_image_parser.h"

namespace Norwel::Imaging::Spectrum {

namespace {

constexpr char kSpectrumTag[] = "/EDSDatabase/SpectrumData";
constexpr char kHeaderPath[] = "/EDSDatabase/HeaderData";

// The number a spectrum path ends in; -1 without one.
int SectionNumber(const std::string& path) {
    size_t digits = path.size();
    while (digits > 0 && path[digits - 1] >= '0' && path[digits - 1] <= '9') --digits;
    const std::string number = path.substr(digits);
    if (number.empty() || number.size() > 9) return -1;
    return std::stoi(number);
}

}  // namespace

BcfReader::BcfReader(const std::u16string& path, const BcfReadOptions& options,
                     Thread::JobContext& job, const BcfReaderLimits& limits)
    : SFSreader(path), options_(options), limits_(limits), job_(job) {
    Build();
}

BcfReader::BcfReader(std::unique_ptr<SfsByteSource> source, const BcfReadOptions& options,
                     Thread::JobContext& job, const BcfReaderLimits& limits)
    : SFSreader(std::move(source)), options_(options), limits_(limits), job_(job) {
    Build();
}

BcfReader::~BcfReader() = default;

// The header must be loaded before records are fetched, and records must exist before sizes and
// metadata are derived from them.
void BcfReader::Build() {
    std::vector<std::string> paths;
    for (const auto& [path, item] : GetItems())
        if (path.size() > 24 && path.find(kSpectrumTag) != std::string::npos) paths.push_back(path);

    try {
        // The header is capped at the smaller of the configured limit and kMaxBcfHeaderBytes.
        headerText_ = GetFile(kHeaderPath)
                          .ReadAll(false, std::min(limits_.maxHeaderBytes, kMaxBcfHeaderBytes));
        metadataReader_.Load(headerText_);
        imageReader_ = std::make_unique<SpetrumImageReader>(headerText_);
    } catch (const std::bad_alloc&) {
        throw BcfReaderException("not enough memory for the BCF header (" +
                                 std::to_string(headerText_.size()) + " bytes of XML)");
    }

    // Each item goes with the XML section its path names; items are handed
    // out in the order of those numbers.
    std::vector<std::pair<int, std::string>> sections;
    for (size_t i = 0; i < paths.size(); ++i) {
        const int number = SectionNumber(paths[i]);
        // An item whose path ends in no number falls back to its position in the item list; the
        // first such item becomes section 0.
        sections.emplace_back(number >= 0 ? number : int(i), paths[i]);
    }
    // stable_sort keeps item-list order among items naming the same section.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    spectra_.resize(sections.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        spectra_[i].section = sections[i].first;
        spectra_[i].path = sections[i].second;
    }
    // Items that pair with one section share what it gives: a section (its
    // channel list above all) is read once however many items name it.
    for (auto& s : spectra_) {
        const auto [at, fresh] = records_.try_emplace(s.section);
        if (fresh) at->second = metadataReader_.GetSpectrumRecord(s.section);
        // Pointers into std::map stay valid as later records are inserted.
        s.record = &at->second;
    }
    for (auto& s : spectra_) s.sizes = GetSpectrumSizes(*s.record);
    const SfsCompression compression = GetCompression();
    for (auto& s : spectra_) s.metadata = CreateComMetadata(*s.record, options_, compression);
}

int BcfReader::GetSpectrumImageCount() { return int(spectra_.size()); }

BcfSpectrumImage BcfReader::GetSpectrumImage(int index) {
    if (index < 0 || size_t(index) >= spectra_.size()) throw BcfReaderNotInTheListException();
    const Spectrum& s = spectra_[size_t(index)];
    const int dataType = s.record->HistogramDataType;
    // Only data types 0 to 2 are decoded; the check runs before any item is opened.
    if (dataType < 0 || dataType > 2) throw BcfReaderUndefinedSpectDataTypeException();
    SfsItem& item = GetFile(s.path);
    SpectrumImageParser parser(item, s.sizes, s.metadata);
    parser.SetDecodingThreads(
        Thread::StageLoan(job_.Stages(), std::min<std::size_t>(job_.Workers(), 1024)));
    // The image is held whole: one the machine cannot hold is refused before
    // a header that merely claims a huge map takes all memory.
    const std::optional<std::uint64_t> available =
        limits_.availableMemory ? limits_.availableMemory() : std::nullopt;
    // With memory unknown, ~0ull leaves maxSpectrumImageBytes as the only bound.
    parser.LimitImageBytes(std::min(limits_.maxSpectrumImageBytes, available.value_or(~0ull)));
    try {
        return BcfSpectrumImage{parser.Parse(dataType), s.metadata};
    } catch (const std::bad_alloc&) {
        throw BcfReaderException("not enough memory for spectrum image " + std::to_string(index) +
                                 " (" + std::to_string(s.sizes.width.value_or(0)) + " x " +
                                 std::to_string(s.sizes.height.value_or(0)) + " pixels, item '" +
                                 s.path + "')");
    }
}

int BcfReader::GetImageCount() { return int(imageReader_->Images().size()); }

BcfImage BcfReader::GetImage(int index) {
    const auto& images = imageReader_->Images();
    if (index < 0 || size_t(index) >= images.size()) throw BcfReaderNotInTheListException();
    // Image metadata is derived from the first spectrum item, so a file with images but no spectra
    // throws here.
    if (spectra_.empty()) throw std::out_of_range("invalid vector<T> subscript");
    BcfImage result{images[size_t(index)], imageReader_->Names()[size_t(index)],
                    CopyComMetadata(spectra_.front().metadata)};
    ATL::CComPtr<IResultDescription> description;
    Check(result.metadata->get_ResultDescription(&description));
    Check(description->put_DetectorName(ComHelp::CreateOptionalString(result.name)));
    return result;
}

std::unique_ptr<IBcfReader> CreateBcfReader(const std::u16string& path,
                                            const BcfReadOptions& options,
                                            Thread::JobContext& job) {
    return std::make_unique<BcfReader>(path, options, job);
}

}  // namespace Norwel::Imaging::Spectrum
