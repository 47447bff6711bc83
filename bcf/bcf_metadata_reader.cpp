/*
 * Parses a BCF XML header with pugixml and answers queries about its spectrum images and image
 * planes. Load must come first: it checks the text's size and markup count, parses it, and caches
 * the nodes that later queries start from. These are the planes' Width, Height, ItemSize and
 * children, and the database's SEM, image and stage sections and its SpectrumData<n> children;
 * Load then reads the plane count. GetSpectrumRecord, GetChannels and GetPlaneDescription read
 * values from those cached nodes through short relative XPath queries, and the static Get* helpers
 * convert each result, giving 0, 0.0 or an empty string when a node is missing.
 */
#include "bcf/bcf_metadata_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Norwel::Imaging::Spectrum {

namespace {

const std::string kDatabase = "TRTSpectrumDatabase/ClassInstance[@Type='TRTSpectrumDatabase']";
constexpr std::string_view kSpectrumDataName = "SpectrumData";
const std::string kPlanes = "TRTSpectrumDatabase/ClassInstance[@Type='TRTSpectrumDatabase']/"
                            "ClassInstance[@Type='TRTImageData']";
const std::string kSpectrum = "ClassInstance[@Type='TRTSpectrum']";
const std::string kSpectrumHeader =
    "ClassInstance[@Type='TRTSpectrum']/ClassInstance[@Type='TRTSpectrumHeader']";
const std::string kEsmaHeader =
    "ClassInstance[@Type='TRTSpectrum']/TRTHeaderedClass/ClassInstance[@Type='TRTESMAHeader']";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A null start gives a null node instead of running a query, so a chain of Select calls over
// missing sections stays null all the way down to a default value.
pugi::xml_node Select(pugi::xml_node from, const char* query) {
    if (!from) {
        return {};
    }
    return from.select_node(query).node();
}

// The node that holds the element's text, so reading it again does not walk
// the element's children again; null when it has none.
pugi::xml_node TextNode(pugi::xml_node element) { return element.text().data(); }

// A missing or non-numeric text reads as 0; a value above 65535 throws, naming the query and the
// raw text, instead of being truncated.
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
    // Works like stoul on one piece between commas: leading white space and one '+' are skipped,
    // at least one digit is required, and reading stops at the first non-digit, so "12x" gives 12.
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
        // The value saturates at 0xFFFFFFFF while the remaining digits are still consumed, so a
        // long run of digits cannot wrap the 64-bit accumulator; "4294967296" ends in
        // out_of_range.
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

// Whether "ClassInstance[@Type='<type>']" selects the node.
bool IsClassInstance(pugi::xml_node node, const char* type) {
    // Tests in code what the [@Type='...'] predicate of the queries tests, which lets Load sort
    // the database's children in a single pass instead of one query per section.
    return node.type() == pugi::node_element && std::strcmp(node.name(), "ClassInstance") == 0 &&
           std::strcmp(node.attribute("Type").value(), type) == 0;
}

// "SpectrumData<n>" of spectrum index n (a negative one keeps its sign).
std::string SpectrumDataName(int index) {
    return std::string(kSpectrumDataName) + std::to_string(index);
}

// The parse-free checks of the text's size, so a hostile header is refused
// before the parse holds it several times over.
void CheckHeaderSize(const std::string& text) {
    // Both checks work on the raw text, and the markup figure is the one from
    // CountBcfHeaderMarkup.
    CheckBcfHeaderBytes(text.size(), "BCF header XML");
    CheckBcfHeaderMarkup(CountBcfHeaderMarkup(text), "BCF header XML");
}

}  // namespace

void BcfMetadaReader::Load(const std::string& text) {
    // Every cached node and every string_view key points into document_, so all of them are
    // cleared before the document is reset or reparsed; a Load that throws leaves a reader with a
    // plane count of 0 and no cached sections.
    text_ = &text;
    planeCount_ = 0;
    planeWidth_ = {};
    planeHeight_ = {};
    planeItemSize_ = {};
    planeChildren_.clear();
    database_ = {};
    semData_ = {};
    imageData_ = {};
    stageData_ = {};
    spectrumData_.clear();
    document_.reset();
    CheckHeaderSize(text);
    const pugi::xml_parse_result result =
        document_.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        document_.reset();
        throw BcfMetadaReaderParseException(std::string("BCF header XML does not parse: ") +
                                            result.description() + " at offset " +
                                            std::to_string(result.offset));
    }
    // kPlanes selects the first TRTImageData instance in document order; when there is none, every
    // cached plane node stays null and later lookups return defaults.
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
    database_ = SelectNode(document_, kDatabase);
    for (const pugi::xml_node child : database_.children()) {
        if (child.type() != pugi::node_element) {
            continue;
        }
        // Only the first child of each type is kept, matching the first node the XPath query would
        // return, and one child can fill at most one of the three.
        if (!semData_ && IsClassInstance(child, "TRTSEMData")) {
            semData_ = child;
        } else if (!imageData_ && IsClassInstance(child, "TRTImageData")) {
            imageData_ = child;
        } else if (!stageData_ && IsClassInstance(child, "TRTSEMStageData")) {
            stageData_ = child;
        }
        const std::string_view name = child.name();
        // The prefix test also stores names such as "SpectrumDataX"; SpectrumDataNode only ever
        // looks up names built from an integer.
        if (name.substr(0, kSpectrumDataName.size()) == kSpectrumDataName) {
            spectrumData_.emplace(name, child);  // keeps the first of a name, as the query does
        }
    }
    // The count is read last, after all caching, and a missing PlaneCount gives 0; a value outside
    // 0..32767 throws and leaves planeCount_ at the 0 set above.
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
    // This is a lookup in the map Load built, not a query, so its cost does not grow with the
    // number of spectra; an unknown index gives a null node, and every value read under it
    // defaults.
    const auto found = spectrumData_.find(SpectrumDataName(index));
    return found == spectrumData_.end() ? pugi::xml_node() : found->second;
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
    // The text is copied so the decimal comma can be replaced. A ',' is taken as the decimal point
    // only when the text has no '.' and exactly one ',', so "1,5" reads as 1.5, while "1,234,5" is
    // left alone and parses as 1.
    std::string number(text);
    // Some files write a decimal comma.
    if (number.find('.') == std::string::npos) {
        const size_t comma = number.find(',');
        if (comma != std::string::npos && number.find(',', comma + 1) == std::string::npos) {
            number[comma] = '.';
        }
    }
    double value = 0.0;
    // from_chars reads the longest number at the start and ignores what follows; text with no
    // number at the start gives 0.0.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    (void)end;
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: infinite (or 0 for a tiny one), never 0 for 1E999.
        return std::strtod(number.c_str(), nullptr);
    }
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
    // Each comma starts one more piece, so the reserve is exact.
    values.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1);
    const char* p = text.data();
    const char* end = p + text.size();
    // Every piece between commas must be a number: an empty text, a trailing comma or two commas
    // in a row throws invalid_argument, and a list that is returned always holds at least one
    // value.
    for (;;) {
        const char* comma = std::find(p, end, ',');
        values.push_back(ParseChannel(p, comma));
        if (comma == end) {
            return values;
        }
        p = comma + 1;
    }
}

namespace {

// The channel list of a spectrum section; a piece that is no 32-bit number
// fails with the same class, its text naming the section and the piece.
std::vector<uint32_t> ChannelsOf(pugi::xml_node spectrum, const std::string& section) {
    std::optional<std::string> text;
    BcfMetadaReader::GetString(spectrum, "Channels", text);
    try {
        // On failure the list is parsed again piece by piece, only to find which piece failed; the
        // catch takes logic_error because both invalid_argument and out_of_range derive from it.
        return BcfMetadaReader::ParseChannelList(*text);
    } catch (const std::logic_error& e) {
        // Which piece: the first that a list of it alone refuses.
        std::size_t piece = 0, begin = 0;
        for (;; ++piece) {
            const std::size_t comma = text->find(',', begin);
            // For the last piece comma is npos, and substr then takes the rest of the text.
            // Example: "1,x,3" stops at piece 1, which is reported as value 2.
            const std::string one = text->substr(begin, comma - begin);
            try {
                BcfMetadaReader::ParseChannelList(one);
            } catch (const std::logic_error&) {
                break;
            }
            if (comma == std::string::npos) break;
            begin = comma + 1;
        }
        const std::string where = "BCF header " + section + " Channels: value " +
                                  std::to_string(piece + 1) + " of the list ";
        // The thrown type is kept, so callers can still tell a non-number from a value beyond 32
        // bits.
        if (dynamic_cast<const std::out_of_range*>(&e) != nullptr) {
            throw std::out_of_range(where + "does not fit 32 bits (" + e.what() + ")");
        }
        throw std::invalid_argument(where + "is not a number (" + e.what() + ")");
    }
}

}  // namespace

int BcfMetadaReader::GetHistogramDataType(pugi::xml_node spectrum, uint16_t width,
                                          uint16_t height) {
    return GetHistogramDataType(spectrum, width, height, "the spectrum");
}

int BcfMetadaReader::GetHistogramDataType(pugi::xml_node spectrum, uint16_t width, uint16_t height,
                                          const std::string& section) {
    // The channels are parsed before the size check, so a bad list is reported ahead of a zero
    // width or height.
    const std::vector<uint32_t> channels = ChannelsOf(spectrum, section);
    if (width == 0 || height == 0) {
        throw BcfMetadaReaderInvalidValueException(
            "BCF header gives an image of " + std::to_string(width) + " x " +
            std::to_string(height) + " pixels; neither may be 0");
    }
    // ChannelsOf either returns at least one value or throws, so max_element always points into
    // the vector.
    const uint64_t largest = *std::max_element(channels.begin(), channels.end());
    // 64-bit, so twice the largest count cannot wrap.
    const uint64_t perPixel = (2 * largest) / (uint64_t{width} * height);
    if (perPixel > 65535) {
        return 2;
    }
    return perPixel > 255 ? 1 : 0;
}

std::vector<uint32_t> BcfMetadaReader::GetChannels(int index) const {
    return ChannelsOf(SelectNode(SpectrumDataNode(index), kSpectrum), SpectrumDataName(index));
}

BcfSpectrumRecord BcfMetadaReader::GetSpectrumRecord(int index) const {
    BcfSpectrumRecord r;
    const pugi::xml_node spectrumData = SpectrumDataNode(index);

    const pugi::xml_node sem = semData_;
    GetDouble(sem, "DX", r.DX);
    GetDouble(sem, "DY", r.DY);
    const pugi::xml_node image = imageData_;
    // A missing Width or Height reads as 0, which GetHistogramDataType then refuses, and since
    // GetUInt16 always sets the optional, value() below always has something to read.
    GetUInt16(image, "Height", r.Height);
    GetUInt16(image, "Width", r.Width);

    r.HistogramDataType = GetHistogramDataType(SelectNode(spectrumData, kSpectrum), r.Width.value(),
                                               r.Height.value(), SpectrumDataName(index));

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
    // Tilt comes from the stage section cached by Load; without that section it reads as 0.0.
    GetDouble(stageData_, "Tilt", r.Tilt);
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
    // The byte width per pixel maps to type code 0, 1 or 2; a missing ItemSize reads as 0 and
    // throws, as does any other size.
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
