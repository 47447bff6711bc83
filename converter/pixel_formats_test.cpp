#include "converter/pixel_formats.h"

#include <gtest/gtest.h>

namespace Norwel::PellinorLib {
namespace {

using Norwel::EmdFileStorage::ImagePixelFormat;

// A STEM image the map takes comes back from the BCF file in its own format
// and size; the others are refused on the way in.
TEST(PixelFormatsTest, WhatAMapTakesReadsBackAsItWent) {
    for (int f = int(ImagePixelFormat::UInt8); f <= int(ImagePixelFormat::Opaque128C); ++f) {
        const auto format = ImagePixelFormat(f);
        const PixelFormatFacts* facts = FactsOfFormat(format);
        ASSERT_NE(facts, nullptr) << f;
        EXPECT_EQ(facts->format, format);
        if (!facts->written) continue;
        ASSERT_TRUE(facts->bcfPixelType.has_value()) << f;
        EXPECT_EQ(FormatOfBcfPixelType(*facts->bcfPixelType), format) << f;
        EXPECT_EQ(facts->bytesPerPixel, Norwel::EmdFileStorage::ImagePixelFormatSize(format)) << f;
    }
    EXPECT_EQ(FactsOfFormat(ImagePixelFormat(99)), nullptr);
}

}  // namespace
}  // namespace Norwel::PellinorLib
