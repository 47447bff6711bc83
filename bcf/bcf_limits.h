#pragma once
// What a BCF map may hold, one set for both sides: the writer refuses a map
// beyond these before it writes anything, and the reader refuses a file
// beyond them.  Each is set from what the instruments write, so that their
// files pass both ways.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bcf/bcf_exceptions.h"
#include "platform/bruker/value_ranges.h"

namespace Norwel::Imaging::Spectrum {

// Channels per pixel: the reader decodes into histograms of 4096 bins, the
// most the instruments record (their maps carry 1024 to 4096).
inline constexpr std::int32_t kBcfBinCount = 4096;
// Columns and rows of a map: 16-bit fields of the header.
inline constexpr std::int32_t kMaxBcfScanSide = 65535;
// Dense size of one decoded spectrum image (width x height x 4096 bins of at
// least one byte): a 4096 x 4096 map of 8-bit counts.
inline constexpr std::uint64_t kMaxBcfSpectrumImageBytes = std::uint64_t(64) << 30;
// Largest header text: it holds the STEM images in Base64, so thirteen 16-bit
// images of a 4096 x 4096 map fit with room to spare; the parse holds it
// twice.
inline constexpr std::uint64_t kMaxBcfHeaderBytes = std::uint64_t(1) << 30;
// Most tags ('<') and attribute values ('=') a header may hold: each costs
// up to two parsed nodes of 64 bytes, thirty times what a tag like "<a/>x"
// takes in the text, and the header is parsed twice.  Real headers hold a
// few thousand; this allows some 15,000 spectrum sections.
inline constexpr std::uint64_t kMaxBcfHeaderMarkup = std::uint64_t(512) << 10;
// Item sizes and offsets within an item: 32-bit fields of the SFS container.
inline constexpr std::uint64_t kMaxSfsItemBytes = 0xFFFFFFFF;

// The tags and attribute values of a text, as the limit counts them.
std::uint64_t CountBcfHeaderMarkup(std::string_view text);

// Each throws BcfLimitException (bcf/bcf_exceptions.h) naming the limit and the value when the
// value is above it (what is below any map is the library's to refuse);
// `what` says what holds the value.
void CheckBcfBinCount(std::int64_t bins);
void CheckBcfScanSize(std::int64_t width, std::int64_t height);
void CheckBcfHeaderBytes(std::uint64_t bytes, const std::string& what);
void CheckBcfHeaderMarkup(std::uint64_t markup, const std::string& what);
// The reader takes the map's columns and rows, and every image's, from the
// images' one description: an image (`what`) of another size than the map
// would not read back.
void CheckBcfImageSize(const std::string& what, std::int64_t width, std::int64_t height,
                       std::int64_t mapWidth, std::int64_t mapHeight);

// The values of the map's calibration, microscope, geometry and scan, by the
// data-generation library's own rules (platform/bruker/value_ranges.h): a
// value that reaches the library as `checked` must pass `rule`, or
// BcfValueException names the field and the value as it was given ("CalibLin
// of nan: the energy calibration must be a finite positive number").  `unit`
// follows the value when given.
void CheckBcfValue(const std::string& field, double given, double checked,
                   const Norwel::Bruker::ValueRule& rule, const std::string& unit = "");
// The value as the texts show it: the shortest decimal that reads back.
std::string ShownBcfValue(double value);

}  // namespace Norwel::Imaging::Spectrum
