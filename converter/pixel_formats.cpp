/*
 * Maps EMD image pixel formats to and from BCF raw-image pixel types through one constant table.
 * Both lookups scan the table from the top with std::find_if, so when several rows match, the
 * first one wins. UInt32 has two rows: FactsOfFormat gives the one with type 2, and a search for
 * type 6 still yields UInt32.
 */
#include "converter/pixel_formats.h"

#include <algorithm>
#include <array>

namespace Norwel::PellinorLib {
namespace {

using Norwel::EmdFileStorage::ImagePixelFormat;

// The first row of a format or a pixel type is the one it looks up.
constexpr std::array<PixelFormatFacts, 13> kPixelFormats{{
    {ImagePixelFormat::UInt8, 0, 1, true},
    {ImagePixelFormat::UInt16, 1, 2, true},
    {ImagePixelFormat::Int16, 5, 2, true},
    {ImagePixelFormat::UInt32, 2, 4, false},
    {ImagePixelFormat::UInt32, 6, 4, false},
    {ImagePixelFormat::Int32, std::nullopt, 4, false},
    {ImagePixelFormat::Float32, 8, 4, false},
    {ImagePixelFormat::Opaque64A, 10, 0, false},
    {ImagePixelFormat::Opaque64B, 11, 0, false},
    {ImagePixelFormat::Opaque64C, 12, 0, false},
    {ImagePixelFormat::Opaque128A, 13, 0, false},
    {ImagePixelFormat::Opaque128B, 14, 0, false},
    {ImagePixelFormat::Opaque128C, 15, 0, false},
}};

}  // namespace

// Returns a pointer into the static table, so it stays valid for the whole program; an unlisted
// format gives nullptr.
const PixelFormatFacts* FactsOfFormat(ImagePixelFormat format) {
    const auto row = std::find_if(kPixelFormats.begin(), kPixelFormats.end(),
                                  [&](const PixelFormatFacts& f) { return f.format == format; });
    return row == kPixelFormats.end() ? nullptr : &*row;
}

// Int32's row has no pixel type and never matches, so no type reads back as Int32; type 3, for
// instance, finds no row.
std::optional<ImagePixelFormat> FormatOfBcfPixelType(int pixelType) {
    const auto row =
        std::find_if(kPixelFormats.begin(), kPixelFormats.end(),
                     [&](const PixelFormatFacts& f) { return f.bcfPixelType == pixelType; });
    if (row == kPixelFormats.end()) return std::nullopt;
    return row->format;
}

}  // namespace Norwel::PellinorLib
