/*
 * Guards a BCF map against the limits in bcf_limits.h. Each Check function compares one value with
 * its constant and, when the value is too large, throws BcfLimitException (CheckBcfValue throws
 * BcfValueException) with a message naming the holder, the value and the limit; otherwise it
 * returns without effect. CountBcfHeaderMarkup produces the count that CheckBcfHeaderMarkup
 * judges, and ShownBcfValue formats doubles for the messages. The functions keep no state, so they
 * may be called in any order.
 */
#include "bcf/bcf_limits.h"

#include <charconv>
#include <cstring>

#include "bcf/bcf_exceptions.h"

namespace Norwel::Imaging::Spectrum {

// Counts every '<' and every '=' anywhere in the text, quoted or not, with one memchr pass per
// character; for "<a b=\"1\" c='2'>x=y</a>" that is 2 + 3 = 5. The count is a cost estimate taken
// before any parse, not an XML analysis.
std::uint64_t CountBcfHeaderMarkup(std::string_view text) {
    std::uint64_t markup = 0;
    const char* end = text.data() + text.size();
    // The p != end test runs before memchr, so a search never starts past the text's end once the
    // last character has matched and ++p has stepped beyond it.
    for (const char c : {'<', '='}) {
        for (const char* p = text.data();
             p != end &&
             (p = static_cast<const char*>(std::memchr(p, c, std::size_t(end - p)))) != nullptr;
             ++p) {
            ++markup;
        }
    }
    return markup;
}

void CheckBcfBinCount(std::int64_t bins) {
    if (bins > kBcfBinCount)
        throw BcfLimitException("Map of " + std::to_string(bins) +
                                " bins: a BCF file holds at most " + std::to_string(kBcfBinCount) +
                                " bins");
}

namespace {

std::string Shape(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

}  // namespace

void CheckBcfScanSize(std::int64_t width, std::int64_t height) {
    const std::string shape = Shape(width, height);
    // The side check comes first: once both sides are at most 65535, width x height x 4096 is at
    // most about 1.8e13, so the 64-bit product below cannot wrap.
    if (width > kMaxBcfScanSide || height > kMaxBcfScanSide)
        throw BcfLimitException("Map of " + shape + ": a BCF file holds at most " +
                                std::to_string(kMaxBcfScanSide) + " columns and rows");
    if (width < 0 || height < 0) return;  // the library refuses these
    // Example: 4097 x 4096 x 4096 = 68,736,253,952 bytes is above the 64 GiB limit of
    // 68,719,476,736, while 4096 x 4096 lands exactly on it and passes.
    const std::uint64_t dense = std::uint64_t(width) * std::uint64_t(height) * kBcfBinCount;
    if (dense > kMaxBcfSpectrumImageBytes)
        throw BcfLimitException("Map of " + shape + " decodes to " + std::to_string(dense) +
                                " bytes at least, more than the " +
                                std::to_string(kMaxBcfSpectrumImageBytes) +
                                " bytes a BCF spectrum image may take");
}

void CheckBcfHeaderBytes(std::uint64_t bytes, const std::string& what) {
    if (bytes > kMaxBcfHeaderBytes)
        throw BcfLimitException(what + ": " + std::to_string(bytes) + " bytes, more than the " +
                                std::to_string(kMaxBcfHeaderBytes) +
                                " bytes a BCF header may take");
}

void CheckBcfHeaderMarkup(std::uint64_t markup, const std::string& what) {
    if (markup > kMaxBcfHeaderMarkup)
        throw BcfLimitException(what + ": " + std::to_string(markup) +
                                " tags and attribute values, more than the " +
                                std::to_string(kMaxBcfHeaderMarkup) + " a BCF header may hold");
}

void CheckBcfImageSize(const std::string& what, std::int64_t width, std::int64_t height,
                       std::int64_t mapWidth, std::int64_t mapHeight) {
    // Both sides must match exactly, so a smaller image fails as well as a larger one, unlike the
    // other checks, which refuse only values above a limit.
    if (width != mapWidth || height != mapHeight)
        throw BcfLimitException(what + " of " + Shape(width, height) + " differs from the map's " +
                                Shape(mapWidth, mapHeight) +
                                ": a BCF file holds its STEM images in the map's size");
}

std::string ShownBcfValue(double value) {
    char text[32];
    // With no format given, to_chars writes the shortest text that reads back to the same double;
    // if that does not fit the 32-character buffer, to_string's fixed six-decimal form is used
    // instead.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::to_string(value);
}

void CheckBcfValue(const std::string& field, double given, double checked,
                   const Norwel::Bruker::ValueRule& rule, const std::string& unit) {
    // The rule judges `checked`, the value as it reaches the library, while the message shows
    // `given`, as the caller wrote it; a space goes before the unit only when there is a unit.
    if (rule.accepts(checked)) return;
    throw BcfValueException(field + " of " + ShownBcfValue(given) + (unit.empty() ? "" : " ") +
                            unit + ": " + rule.says);
}

}  // namespace Norwel::Imaging::Spectrum
