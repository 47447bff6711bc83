#pragma once
// The STEM images of a BCF header: every plane with a non-zero pixel as a
// COM raw image, with its detector name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bcf/bcf_metadata_reader.h"
#include "platform/com/atl.h"
#include "platform/norwel_spectrum/raw_image.h"

namespace Norwel::Imaging::Spectrum {

class SpetrumImageReader : public BcfMetadaReader {
public:
    explicit SpetrumImageReader(const std::string& headerText);

    // Null when the plane has no data or only zero pixels.
    ATL::CComPtr<IRawImage2> MakeRawImage(const BcfImagePlaneDescription& plane) const;

    const std::vector<ATL::CComPtr<IRawImage2>>& Images() const { return images_; }
    const std::vector<std::string>& Names() const { return names_; }

private:
    std::vector<ATL::CComPtr<IRawImage2>> images_;
    std::vector<std::string> names_;
};

ATL::CComPtr<IRawImage2> CreateRawImage(std::uint32_t width, std::uint32_t height,
                                        std::uint32_t bitsPerPixel, std::uint32_t encoding);
// The first buffer of the image and its size in bytes.
unsigned char* GetRawImageBuffer(IRawImage2* image, std::size_t* bytes = nullptr);

// The decoded length of a Base64 text, white space skipped as RFC 4648
// decoders skip line breaks; std::invalid_argument "Base64 requires multiple
// of 4." for a length that is not a multiple of 4, and for padding anywhere
// but at the end.
std::size_t Base64DecodedSize(const std::string& text);
// Decodes into out, which must hold exactly `outSize` = Base64DecodedSize
// bytes; a character outside the alphabet is std::invalid_argument.
void Base64Decode(const std::string& text, unsigned char* out, std::size_t outSize);

bool IsAnyByteSet(const unsigned char* data, std::size_t length);

}  // namespace Norwel::Imaging::Spectrum
