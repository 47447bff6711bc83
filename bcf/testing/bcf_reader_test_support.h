#pragma once
// Helpers of the reader tests: a COM apartment for the test's thread and
// readers of what the reader hands out.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/com/atl.h"
#include "platform/norwel_metadata/norwel_metadata_lib.h"
#include "platform/norwel_spectrum/spectrum_lib.h"

namespace Norwel::Imaging::Spectrum::Testing {

class ComApartment {
public:
    ComApartment() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
    ~ComApartment() { CoUninitialize(); }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
};

// Every value of a COM spectrum image, pixel after pixel, widened.
inline std::vector<std::uint64_t> ReadValues(SpectrumLib::ISpectrumImage* image) {
    SpectrumLib::SpectrumEncoding encoding{};
    LONGLONG bytes = 0;
    if (FAILED(image->get_Encoding(&encoding)) || FAILED(image->get_DataSize(&bytes)))
        throw std::runtime_error("spectrum image getters failed");
    ATL::CComQIPtr<ISequentialStream> stream(image);
    if (!stream) throw std::runtime_error("no ISequentialStream");
    std::vector<unsigned char> raw(static_cast<size_t>(bytes));
    ULONG read = 0;
    if (FAILED(stream->Read(raw.data(), ULONG(raw.size()), &read)) || read != raw.size())
        throw std::runtime_error("short read");
    const size_t element = size_t(1) << int(encoding);
    std::vector<std::uint64_t> values(raw.size() / element);
    for (size_t i = 0; i < values.size(); ++i) {
        std::uint64_t v = 0;
        std::memcpy(&v, raw.data() + i * element, element);
        values[i] = v;
    }
    return values;
}

// Where the image's values first differ from the rows of dense pixels (each
// row width x bins elements, row after row); empty when they are equal.
template <typename T>
std::string FirstDifference(SpectrumLib::ISpectrumImage* image,
                            const std::vector<std::vector<T>>& rows) {
    const std::vector<std::uint64_t> values = ReadValues(image);
    std::size_t at = 0;
    for (std::size_t y = 0; y < rows.size(); ++y)
        for (std::size_t i = 0; i < rows[y].size(); ++i, ++at)
            if (at >= values.size() || values[at] != rows[y][i])
                return "row " + std::to_string(y) + " element " + std::to_string(i);
    return at == values.size() ? "" : "the image holds more values than the rows";
}

inline std::string DetectorNameOf(IMetadata* metadata) {
    ATL::CComPtr<IResultDescription> result;
    ATL::CComPtr<IOptionalString> name;
    if (FAILED(metadata->get_ResultDescription(&result)) ||
        FAILED(result->get_DetectorName(&name)) || !name)
        return "<none>";
    ATL::CComBSTR text;
    name->get_Value(&text);
    std::string out;
    for (char16_t c : text.View()) out.push_back(char(c));
    return out;
}

}  // namespace Norwel::Imaging::Spectrum::Testing
