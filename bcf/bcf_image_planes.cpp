/*
 * Turns the image planes in a BCF header into raw images. The constructor loads the header text
 * and finds the TRTImageData section. It chooses which planes to describe and hands each one to
 * MakeRawImage. MakeRawImage checks the pixel type and the Base64 length against the plane's size,
 * then creates a raw image through the COM factory and decodes straight into that image's buffer.
 * A plane with no data, only white space, or only zero bytes yields no image, and images_ and
 * names_ grow together, one entry per kept plane.
 */
#include "bcf/bcf_image_planes.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "bcf/bcf_com.h"
#include "bcf/bcf_reader_exceptions.h"

namespace Norwel::Imaging::Spectrum {

using ATL::CComPtr;

namespace {

// Table codes beyond the 64 digit values, so they never collide with a digit: '=' padding, white
// space, and every other byte.
constexpr std::uint8_t kFill = 64;
constexpr std::uint8_t kSpace = 254;
constexpr std::uint8_t kInvalid = 255;

// XPath to the TRTImageData instance inside the database instance, matched on the Type attribute.
const std::string kPlanesSection = "TRTSpectrumDatabase/ClassInstance[@Type='TRTSpectrumDatabase']/"
                                   "ClassInstance[@Type='TRTImageData']";
// Planes described times elements of their section: far above any real
// header (a few planes in a section of a few dozen elements).
constexpr double kMaxPlaneSearch = 1e7;

// Built at compile time, so lookups need no setup; every byte not listed maps to kInvalid.
constexpr std::array<std::uint8_t, 256> MakeAlphabet() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[std::uint8_t(chars[i])] = std::uint8_t(i);
    t[std::uint8_t('=')] = kFill;
    // Encoders break the data into lines; decoders skip white space.
    for (const char c : {' ', '\t', '\n', '\r', '\f', '\v'}) t[std::uint8_t(c)] = kSpace;
    return t;
}
constexpr auto kAlphabet = MakeAlphabet();

}  // namespace

// Counts every character other than white space, including ones outside the alphabet, which
// Base64Decode rejects later. Example: "AA==" gives count 4 and fill 2, so 4/4*3-2 = 1 byte; empty
// or white-space-only text gives 0.
std::size_t Base64DecodedSize(const std::string& text) {
    std::size_t count = 0, fill = 0;  // characters but white space; '=' since the last other
    for (const char ch : text) {
        const std::uint8_t c = kAlphabet[std::uint8_t(ch)];
        if (c == kSpace) continue;
        if (c == kFill) {
            ++fill;
        } else if (fill != 0) {
            throw std::invalid_argument(
                "Base64 padding '=' inside the data, before its character " +
                std::to_string(count + 1) + "; padding may only end it");
        }
        ++count;
    }
    if (count % 4 != 0) throw std::invalid_argument("Base64 requires multiple of 4.");
    // Three or more trailing '=' (e.g. "A===") cannot belong to one four-character group.
    if (fill > 2)
        throw std::invalid_argument("Base64 data ends in " + std::to_string(fill) +
                                    " '=', more padding than one group takes");
    return count / 4 * 3 - fill;
}

// Size and padding are checked before anything is written, so those failures leave out untouched;
// an invalid character throws partway, after earlier groups were already written.
void Base64Decode(const std::string& text, unsigned char* out, std::size_t outSize) {
    const std::size_t n = Base64DecodedSize(text);
    if (n != outSize) throw std::invalid_argument("Base64 data does not fit its buffer.");
    std::size_t written = 0;
    std::uint32_t v = 0;
    int group = 0;
    for (const char ch : text) {
        const std::uint8_t c = kAlphabet[std::uint8_t(ch)];
        if (c == kSpace) continue;
        if (c == kInvalid)
            throw std::invalid_argument("Base64 text holds a character outside its alphabet.");
        // '=' adds zero bits so its group still completes; the written < n guard then drops the
        // padded bytes, e.g. "AA==" writes 1 of its 3.
        v = (v << 6) | (c == kFill ? 0u : c);
        if (++group == 4) {
            const unsigned char bytes[3] = {std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                            std::uint8_t(v)};
            for (int k = 0; k < 3 && written < n; ++k) out[written++] = bytes[k];
            v = 0;
            group = 0;
        }
    }
}

// Used to treat an all-zero plane as having no image.
bool IsAnyByteSet(const unsigned char* data, std::size_t length) {
    return std::any_of(data, data + length, [](unsigned char b) { return b != 0; });
}

// Sets the format's size, encoding and bit depth, then asks the factory for a single image of that
// format.
CComPtr<IRawImage2> CreateRawImage(std::uint32_t width, std::uint32_t height,
                                   std::uint32_t bitsPerPixel, std::uint32_t encoding) {
    auto format = Create<IRawImageFormat>(CLSID_RawImageFormat);
    Check(format->put_Width(width));
    Check(format->put_Height(height));
    Check(format->put_Encoding(encoding));
    Check(format->put_BitsPerPixel(bitsPerPixel));
    Check(format->put_Property05(0));
    auto factory = Create<IRawImageFactory>(CLSID_RawImageFactory);
    CComPtr<IRawImage2> image;
    Check(factory->CreateImage(format, 1, &image));
    return image;
}

// Returns the image's own buffer, not a copy; a negative size reported by the buffer is clamped to
// 0, and bytes may be null when the size is not needed.
unsigned char* GetRawImageBuffer(IRawImage2* image, std::size_t* bytes) {
    CComPtr<IRawImageData> data;
    Check(image->get_Data(&data));
    if (!data) throw std::runtime_error("raw image without data");
    BYTE* address = nullptr;
    Check(data->GetBuffer(0, &address));
    if (bytes != nullptr) {
        LONGLONG size = 0;
        Check(data->get_BufferSize(&size));
        *bytes = size < 0 ? 0 : std::size_t(size);
    }
    return address;
}

SpetrumImageReader::SpetrumImageReader(const std::string& headerText) {
    Load(headerText);
    // A plane the section does not hold has no data and gives no image, so
    // only the planes that exist are described (the first always, which
    // checks the item size).  Their number times the section's size stays
    // bounded, so a hostile header cannot make reading it run for minutes.
    const pugi::xml_node section = SelectNode(GetDocument(), kPlanesSection);
    // Views of node names, used only while the section is scanned in this constructor.
    std::unordered_set<std::string_view> present;
    // Counts every child node, text and comments included, because each one is searched when a
    // plane is described.
    std::size_t children = 0;
    for (const pugi::xml_node child : section.children()) {
        ++children;
        if (child.type() == pugi::node_element) present.insert(child.name());
    }
    std::vector<int> described;
    // Example: GetPlaneCount() is 3 and the section holds Plane0 and Plane2, so planes 0 and 2 are
    // described.
    for (int i = 0; i < GetPlaneCount(); ++i)
        if (i == 0 || present.count("Plane" + std::to_string(i)) != 0) described.push_back(i);
    // The product is taken in doubles so it cannot overflow; e.g. 1000 planes in a section of
    // 10001 children exceed 1e7 and throw.
    if (double(described.size()) * double(children) > kMaxPlaneSearch)
        throw SpetrumImageReaderException("BCF header holds too many image planes (" +
                                          std::to_string(described.size()) + ") to read");
    for (const int i : described) {
        const BcfImagePlaneDescription plane = GetPlaneDescription(i);
        CComPtr<IRawImage2> image;
        // The failure names the plane.
        const std::string which = "Image plane " + std::to_string(i) + " ('" +
                                  plane.Description.value_or(std::string()) + "'): ";
        // Each exception is rethrown as its own type with the plane prefixed, so callers' catch
        // clauses still match.
        try {
            image = MakeRawImage(plane);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(which + e.what());
        } catch (const SpetrumImageReaderException& e) {
            throw SpetrumImageReaderException(which + e.what());
        }
        // Planes without an image are skipped, so the index in images_ can differ from the plane
        // number.
        if (image) {
            images_.push_back(image);
            names_.push_back(plane.Description.value_or(std::string()));
        }
    }
}

CComPtr<IRawImage2> SpetrumImageReader::MakeRawImage(const BcfImagePlaneDescription& plane) const {
    // value() throws std::bad_optional_access when a size is absent, even for a plane whose data
    // is empty.
    const std::uint32_t width = plane.Width.value();
    const std::uint32_t height = plane.Height.value();
    if (!plane.Data || plane.Data->empty()) return nullptr;
    std::uint32_t bytesPerSample;
    // Pixel type 0, 1 or 2 means 1, 2 or 4 bytes per sample; any other value throws.
    switch (plane.PixelDataType) {
    case 0:
        bytesPerSample = 1;
        break;
    case 1:
        bytesPerSample = 2;
        break;
    case 2:
        bytesPerSample = 4;
        break;
    default:
        throw SpetrumImageReaderException();
    }
    // Example: 512 x 384 pixels of 2 bytes need 393216 bytes, which is 524288 Base64 characters,
    // white space aside.
    const std::size_t expected = std::size_t(width) * height * bytesPerSample;
    const std::size_t found = Base64DecodedSize(*plane.Data);
    if (found == 0) return nullptr;  // white space only: no data
    if (found != expected)
        throw SpetrumImageReaderException(
            "Image plane data of " + std::to_string(found) + " bytes does not match its size of " +
            std::to_string(width) + " x " + std::to_string(height) + " pixels of " +
            std::to_string(bytesPerSample) + " bytes (" + std::to_string(expected) +
            " bytes). Halting...");
    auto image = CreateRawImage(width, height, 8 * bytesPerSample, 0);
    std::size_t capacity = 0;
    unsigned char* buffer = GetRawImageBuffer(image, &capacity);
    // The size is checked before decoding straight into the buffer, so Base64Decode writes no more
    // than the image holds.
    if (buffer == nullptr || capacity < expected)
        throw SpetrumImageReaderException("Raw image buffer too small. Halting...");
    Base64Decode(*plane.Data, buffer, expected);
    // A plane of zero bytes only is treated as absent, like empty data.
    if (!IsAnyByteSet(buffer, expected)) return nullptr;
    return image;
}

}  // namespace Norwel::Imaging::Spectrum
