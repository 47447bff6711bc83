#include "bcf/bcf_metadata_reader.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace Norwel::Imaging::Spectrum {

namespace {

const std::string kDatabase = "TRTSpectrumDatabase/ClassInstance[@Type='TRTSpectrumDatabase']";
const std::string kPlanes = "TRTSpectrumDatabase/ClassInstance[@Type='TRTSpectrumDatabase']/"
                            "ClassInstance[@Type='TRTImageData']";
const std::string kSemData = "ClassInstance[@Type='TRTSEMData']";
const std::string kImageData = "ClassInstance[@Type='TRTImageData']";
const std::string kStageData = "ClassInstance[@Type='TRTSEMStageData']";
const std::string kSpectrum = "ClassInstance[@Type='TRTSpectrum']";
const std::string kSpectrumHeader =
    "ClassInstance[@Type='TRTSpectrum']/ClassInstance[@Type='TRTSpectrumHeader']";
const std::string kEsmaHeader =
    "ClassInstance[@Type='TRTSpectrum']/TRTHeaderedClass/ClassInstance[@Type='TRTESMAHeader']";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

pugi::xml_node Select(pugi::xml_node from, const char* query) {
    if (!from) {
        return {};
    }
    return from.select_node(query).node();
}

// The node that holds the element's text, so reading it again does not walk
// the element's children again; null when it has none.
pugi::xml_node TextNode(pugi::xml_node element) { return element.text().data(); }

uint16_t ToUInt16(pugi::xml_text text, const char* name) {
    const unsigned value = text.as_uint(0);
    if (value > 0xFFFF) {
        throw BcfMetadaReaderInvalidValueException(std::string("BCF header value ") + name + " = " +
                                                   text.get() + " does not fit 16 bits");
    }
    return static_cast<uint16_t>(value);
}

// One piece of the channel list, read as the C library's stoul reads base 10,
// with the range of a 32-bit unsigned long.
uint32_t ParseChannel(const char* p, const char* end) {
    while (p != end && IsSpace(*p)) {
        ++p;
    }
    if (p != end && *p == '+') {
        ++p;
    }
    if (p == end || *p < '0' || *p > '9') {
        throw std::invalid_argument("invalid stoul argument");
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            value = 0xFFFFFFFFu;
        }
    }
    if (overflow) {
        throw std::out_of_range("stoul argument out of range");
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

void BcfMetadaReader::Load(const std::string& text) {
    text_ = &text;
    planeCount_ = 0;
    planeWidth_ = {};
    planeHeight_ = {};
    planeItemSize_ = {};
    planeChildren_.clear();
    const pugi::xml_parse_result result =
        document_.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        document_.reset();
        throw BcfMetadaReaderParseException(std::string("BCF header XML does not parse: ") +
                                            result.description() + " at offset " +
                                            std::to_string(result.offset));
    }
    const pugi::xml_node planes = SelectNode(document_, kPlanes);
    planeWidth_ = TextNode(Select(planes, "Width"));
    planeHeight_ = TextNode(Select(planes, "Height"));
    planeItemSize_ = TextNode(Select(planes, "ItemSize"));
    for (const pugi::xml_node child : planes.children()) {
        if (child.type() == pugi::node_element) {
            planeChildren_.emplace(child.name(),
                                   child);  // keeps the first of a name, as the query does
        }
    }
    const int count = Select(planes, "PlaneCount").text().as_int(0);
    if (count < 0 || count > 32767) {
        throw BcfMetadaReaderInvalidValueException("BCF header gives a plane count of " +
                                                   std::to_string(count));
    }
    planeCount_ = count;
}

pugi::xml_node BcfMetadaReader::SelectNode(pugi::xml_node from, const std::string& query) const {
    return Select(from, query.c_str());
}

pugi::xml_node BcfMetadaReader::SpectrumDataNode(int index) const {
    return SelectNode(document_, kDatabase + "/SpectrumData" + std::to_string(index));
}

void BcfMetadaReader::GetUInt16(pugi::xml_node node, const char* query,
                                std::optional<uint16_t>& out) {
    out = ToUInt16(Select(node, query).text(), query);
}

double BcfMetadaReader::ParseDouble(const char* text) {
    while (IsSpace(*text)) {
        ++text;
    }
    if (*text == '+') {
        ++text;
    }
    std::string number(text);
    // Some files write a decimal comma.
    if (number.find('.') == std::string::npos) {
        const size_t comma = number.find(',');
        if (comma != std::string::npos && number.find(',', comma + 1) == std::string::npos) {
            number[comma] = '.';
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    return ec == std::errc() ? value : 0.0;
}

void BcfMetadaReader::GetDouble(pugi::xml_node node, const char* query,
                                std::optional<double>& out) {
    out = ParseDouble(Select(node, query).text().get());
}

void BcfMetadaReader::GetString(pugi::xml_node node, const char* query,
                                std::optional<std::string>& out) {
    out = std::string(Select(node, query).text().get());
}

std::vector<uint32_t> BcfMetadaReader::ParseChannelList(const std::string& text) {
    std::vector<uint32_t> values;
    values.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    const char* p = text.data();
    const char* end = p + text.size();
    for (;;) {
        const char* comma = std::find(p, end, ',');
        values.push_back(ParseChannel(p, comma));
        if (comma == end) {
            return values;
        }
        p = comma + 1;
    }
}

int BcfMetadaReader::GetHistogramDataType(pugi::xml_node spectrum, uint16_t width,
                                          uint16_t height) {
    std::optional<std::string> text;
    GetString(spectrum, "Channels", text);
    const std::vector<uint32_t> channels = ParseChannelList(*text);
    if (width == 0 || height == 0) {
        throw BcfMetadaReaderInvalidValueException(
            "BCF header gives an image of " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels; neither may be 0");
    }
    const uint64_t largest = *std::max_element(channels.begin(), channels.end());
    // 64-bit, so twice the largest count cannot wrap.
    const uint64_t perPixel = (2 * largest) / (uint64_t{width} * height);
    if (perPixel > 65535) {
        return 2;
    }
    return perPixel > 255 ? 1 : 0;
}

std::vector<uint32_t> BcfMetadaReader::GetChannels(int index) const {
    std::optional<std::string> text;
    GetString(SelectNode(SpectrumDataNode(index), kSpectrum), "Channels", text);
    return ParseChannelList(*text);
}

BcfSpectrumRecord BcfMetadaReader::GetSpectrumRecord(int index) const {
    BcfSpectrumRecord r;
    const pugi::xml_node database = SelectNode(document_, kDatabase);
    const pugi::xml_node spectrumData = SpectrumDataNode(index);

    const pugi::xml_node sem = SelectNode(database, kSemData);
    GetDouble(sem, "DX", r.DX);
    GetDouble(sem, "DY", r.DY);
    const pugi::xml_node image = SelectNode(database, kImageData);
    GetUInt16(image, "Height", r.Height);
    GetUInt16(image, "Width", r.Width);

    r.HistogramDataType = GetHistogramDataType(SelectNode(spectrumData, kSpectrum), r.Width.value(),
                                               r.Height.value());

    const pugi::xml_node header = SelectNode(spectrumData, kSpectrumHeader);
    GetUInt16(header, "ChannelCount", r.ChannelCount);
    GetDouble(header, "CalibLin", r.CalibLin);
    GetDouble(header, "CalibAbs", r.CalibAbs);
    GetDouble(header, "SigmaAbs", r.SigmaAbs);
    GetDouble(header, "SigmaLin", r.SigmaLin);
    const pugi::xml_node esma = SelectNode(spectrumData, kEsmaHeader);
    GetDouble(esma, "PrimaryEnergy", r.PrimaryEnergy);
    // Most files give the magnification in the SEM data only ("Mag"); the
    // spectrum's own ESMA value wins where there is one.
    if (Select(esma, "Magnification").text().empty()) {
        GetDouble(sem, "Mag", r.Magnification);
    } else {
        GetDouble(esma, "Magnification", r.Magnification);
    }
    GetDouble(esma, "DetectorAngle", r.DetectorAngle);
    GetDouble(esma, "ElevationAngle", r.ElevationAngle);
    GetDouble(esma, "AzimutAngle", r.AzimutAngle);
    GetDouble(SelectNode(database, kStageData), "Tilt", r.Tilt);
    return r;
}

BcfImagePlaneDescription BcfMetadaReader::GetPlaneDescription(int index) const {
    if (index > planeCount_) {
        index = planeCount_ - 1;
    }
    BcfImagePlaneDescription d;
    // Width, Height, ItemSize and the plane "Plane<index>" are the first such
    // children of the planes' section, looked up by Load.
    d.Width = ToUInt16(planeWidth_.text(), "Width");
    d.Height = ToUInt16(planeHeight_.text(), "Height");
    // A negative index keeps its minus sign: "Plane-1" is an element name, not a subtraction.
    const auto found = planeChildren_.find("Plane" + std::to_string(index));
    const pugi::xml_node plane = found == planeChildren_.end() ? pugi::xml_node() : found->second;
    GetString(plane, "Description", d.Description);
    GetString(plane, "LineCounter", d.LineCounter);
    GetString(plane, "Data", d.Data);
    switch (planeItemSize_.text().as_int(0)) {
    case 1:
        d.PixelDataType = 0;
        break;
    case 2:
        d.PixelDataType = 1;
        break;
    case 4:
        d.PixelDataType = 2;
        break;
    default:
        throw BcfMetadaReaderException();
    }
    return d;
}

}  // namespace Norwel::Imaging::Spectrum
