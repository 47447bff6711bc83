#pragma once
// Reads the values a BCF file's XML header holds through XPath queries:
// calibration, geometry and sizes of each spectrum map, and the image planes.

#include "bcf/bcf_exceptions.h"
#include "bcf/bcf_limits.h"

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Norwel::Imaging::Spectrum {

// The XML values of one spectrum image, as the file gives them.
struct BcfSpectrumRecord {
    std::optional<double> PrimaryEnergy;
    std::optional<double> Magnification;  // the ESMA header's, else the SEM data's "Mag"
    std::optional<double> DX;
    std::optional<double> DY;
    std::optional<double> CalibLin;
    std::optional<double> CalibAbs;
    std::optional<double> SigmaAbs;
    std::optional<double> SigmaLin;
    std::optional<double> DetectorAngle;
    std::optional<double> Tilt;
    std::optional<double> AzimutAngle;
    std::optional<double> ElevationAngle;
    std::optional<uint16_t> Height;
    std::optional<uint16_t> Width;
    std::optional<uint16_t> ChannelCount;
    // Element width of the histograms: 0 8-bit, 1 16-bit, 2 32-bit.
    int HistogramDataType = 0;
};

// One image plane of the header.
struct BcfImagePlaneDescription {
    std::optional<std::string> Description;  // detector name
    std::optional<std::string> LineCounter;
    std::optional<std::string> Data;  // pixels in Base64
    std::optional<uint16_t> Width;
    std::optional<uint16_t> Height;
    // 0 8-bit, 1 16-bit, 2 32-bit.
    int PixelDataType = 0;
};

class BcfMetadaReader {
public:
    BcfMetadaReader() = default;
    BcfMetadaReader(const BcfMetadaReader&) = delete;
    BcfMetadaReader& operator=(const BcfMetadaReader&) = delete;

    // Parses the text (which must outlive the reader) and reads the plane
    // count; BcfMetadaReaderParseException when it is not well-formed XML or
    // larger than kMaxBcfHeaderBytes or kMaxBcfHeaderMarkup allow
    // (BcfLimitException).
    void Load(const std::string& text);

    BcfSpectrumRecord GetSpectrumRecord(int index) const;
    int GetPlaneCount() const { return planeCount_; }
    BcfImagePlaneDescription GetPlaneDescription(int index) const;
    // The sum spectrum ("Channels") of spectrum image index, one count per channel.
    std::vector<uint32_t> GetChannels(int index) const;

    // Histogram element width from the "Channels" list of a spectrum node.
    static int GetHistogramDataType(pugi::xml_node spectrum, uint16_t width, uint16_t height);
    // The same, naming the section (e.g. "SpectrumData0") in its errors.
    static int GetHistogramDataType(pugi::xml_node spectrum, uint16_t width, uint16_t height,
                                    const std::string& section);
    // Comma-separated decimal numbers; std::invalid_argument "invalid stoul
    // argument" for a piece that is no number, std::out_of_range "stoul
    // argument out of range" for one beyond 32 bits.
    static std::vector<uint32_t> ParseChannelList(const std::string& text);

    // Query relative to node, first result in document order, its text
    // converted; 0, 0.0 or "" when nothing is found.  The optional is always set.
    static void GetUInt16(pugi::xml_node node, const char* query, std::optional<uint16_t>& out);
    static void GetDouble(pugi::xml_node node, const char* query, std::optional<double>& out);
    static void GetString(pugi::xml_node node, const char* query, std::optional<std::string>& out);
    // A number as the header writes it: decimal point or decimal comma, exponent allowed.
    static double ParseDouble(const char* text);

    const pugi::xml_document& GetDocument() const { return document_; }
    const std::string* GetText() const { return text_; }

protected:
    pugi::xml_node SelectNode(pugi::xml_node from, const std::string& query) const;
    pugi::xml_node SpectrumDataNode(int index) const;

    pugi::xml_document document_;
    const std::string* text_ = nullptr;
    int planeCount_ = 0;

private:
    // Of the planes' section: the texts all its planes share and its element
    // children by name (the first of each name), resolved once by Load so
    // that describing a plane costs the same however many planes there are.
    pugi::xml_node planeWidth_;  // the text nodes
    pugi::xml_node planeHeight_;
    pugi::xml_node planeItemSize_;
    std::unordered_map<std::string_view, pugi::xml_node> planeChildren_;
    // Of the database section: the section itself, the sections every
    // spectrum shares and its "SpectrumData<n>" children by name (the first
    // of each), resolved once by Load so that a record costs the same
    // however many spectra there are.
    pugi::xml_node database_;
    pugi::xml_node semData_;
    pugi::xml_node imageData_;
    pugi::xml_node stageData_;
    std::unordered_map<std::string_view, pugi::xml_node> spectrumData_;
};

}  // namespace Norwel::Imaging::Spectrum
