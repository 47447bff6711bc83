/*
 * Builds the single-line XML texts of the container header and of a single spectrum file by
 * appending to a std::string, with pugixml used only to lift the detector's header element out of
 * the detector's own stored text. MapHeaderXml writes, in order, the database header, the SEM and
 * stage data, the DSP configuration, an image-data block holding one base64 plane per image, a
 * second image-data block of per-pixel times, and finally the sum spectrum through Spectrum.
 * SpectrumFileXml wraps that same Spectrum writer for a stand-alone spectrum file. The small
 * Element helpers keep every tag's opening and closing names matched. Number formatting, escaping,
 * base64 and the date and time text come from the text helpers.
 */
#include "platform/bruker/bcf_xml.h"

#include <pugixml.hpp>

#include <algorithm>

#include "platform/bruker/text.h"

namespace Norwel::Bruker {

namespace {

// Both texts start with this prologue, so every file produced here declares this encoding.
constexpr char kDeclaration[] = R"(<?xml version="1.0" encoding="WINDOWS-1252" standalone="yes"?>)";
// Mn K-alpha, keV: the second resolution value is given there.
constexpr double kMnKAlphaKeV = 5.8987;
// FWHM of a Gaussian over its sigma.
constexpr double kFwhmPerSigma = 2.3548;
// The pulse processor's settings of the vendor's acquisitions (channel of
// the zero peak, its rate per second, the gain, the shaping time in ns).
constexpr std::uint64_t kZeroPeakPosition = 95;
constexpr std::uint64_t kZeroPeakFrequency = 66666;
// A double, so it goes through the number overload of Element, unlike the three integer settings
// beside it.
constexpr double kAmplification = 2E4;
constexpr std::uint64_t kShapingTime = 275000;

// A pugixml output sink that appends whatever pugixml prints straight onto the text being built.
// It holds a reference, so that string must outlive the writer.
struct StringWriter : pugi::xml_writer {
    std::string& out;
    explicit StringWriter(std::string& o) : out(o) {}
    void write(const void* data, size_t size) override {
        out.append(static_cast<const char*>(data), size);
    }
};

// The number overload formats with AppendNumber. CommaElement below differs only in using
// AppendCommaNumber, which the SEM and stage fields use.
void Element(std::string& x, const char* name, double v) {
    x += '<';
    x += name;
    x += '>';
    AppendNumber(x, v);
    x += "</";
    x += name;
    x += '>';
}

void CommaElement(std::string& x, const char* name, double v) {
    x += '<';
    x += name;
    x += '>';
    AppendCommaNumber(x, v);
    x += "</";
    x += name;
    x += '>';
}

// Callers cast int widths and counts to uint64_t so that this overload is chosen over the double
// one.
void Element(std::string& x, const char* name, std::uint64_t v) {
    x += '<';
    x += name;
    x += '>';
    AppendUnsigned(x, v);
    x += "</";
    x += name;
    x += '>';
}

// The text overload escapes its content through AppendXmlText. It is used for the date and time
// fields.
void Element(std::string& x, const char* name, const std::string& text) {
    x += '<';
    x += name;
    x += '>';
    AppendXmlText(x, text);
    x += "</";
    x += name;
    x += '>';
}

// Writes count copies of value separated by commas. For example, count 3 and value 1 give
// <LineCounter>1,1,1</LineCounter>. Count 0 gives an empty element.
void CountList(std::string& x, const char* name, std::size_t count, std::uint32_t value) {
    x += '<';
    x += name;
    x += '>';
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) x += ',';
        AppendUnsigned(x, value);
    }
    x += "</";
    x += name;
    x += '>';
}

// Whether a plane holds anything: 0 for one of zeros only.
template <class Pixels>
void ValidElement(std::string& x, const Pixels& pixels) {
    // std::all_of is true on an empty range, so a plane with no pixels is also written as 0.
    const bool empty = std::all_of(pixels.begin(), pixels.end(), [](auto v) { return v == 0; });
    x += empty ? "<Valid>0</Valid>" : "<Valid>1</Valid>";
}

// Parses the detector's stored XML and copies its TRTDetectorHeader ClassInstance verbatim. It
// uses raw formatting so that no indentation or newlines break the one-line output.
void DetectorHeader(std::string& x, const Detector& detector) {
    pugi::xml_document document;
    document.load_buffer(detector.text.data(), detector.text.size());
    const pugi::xml_node header =
        document.select_node("//ClassInstance[@Type='TRTDetectorHeader']").node();
    StringWriter writer(x);
    header.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
}

// Writes one TRTSpectrum instance. The map's embedded spectrum passes a null name and gets no Name
// attribute; the .spx file passes "Spectrum". Both detector and microscope pointers are
// dereferenced, so they must be set.
void Spectrum(std::string& x, const SpectrumValues& s, const char* name) {
    const Detector& d = *s.detector;
    const Calibration& c = d.calibration;
    x += "<ClassInstance Type=\"TRTSpectrum\"";
    if (name != nullptr) {
        x += " Name=\"";
        x += name;
        x += '"';
    }
    x += "><TRTHeaderedClass>";
    // The records carry no pulse-processor settings: the values of the
    // vendor's acquisitions stand for them.
    x += "<ClassInstance Type=\"TRTSpectrumHardwareHeader\"><TRTKnownHeader><Type>RTHardware</Type>"
         "<Size>137</Size></TRTKnownHeader>";
    Element(x, "ZeroPeakPosition", kZeroPeakPosition);
    Element(x, "ZeroPeakFrequency", kZeroPeakFrequency);
    Element(x, "Amplification", kAmplification);
    Element(x, "ShapingTime", kShapingTime);
    x += "</ClassInstance>";
    DetectorHeader(x, d);
    x += "<ClassInstance Type=\"TRTESMAHeader\"><TRTKnownHeader><Type>RTESMA</Type><Size>662</Size>"
         "</TRTKnownHeader>";
    Element(x, "PrimaryEnergy", s.microscope->primaryEnergyKv);
    // No reference measurement: -1 for the factor and its deviation, 0 for
    // the base deviation.
    x += "<ReferenceFactor>-1</ReferenceFactor><ReferenceStdDev>-1</ReferenceStdDev>"
         "<BaseRefStdDev>0</BaseRefStdDev>";
    Element(x, "ElevationAngle", d.elevationDeg);
    Element(x, "AzimutAngle", d.azimuthDeg);
    Element(x, "DetectorAngle", d.incidentDeg);
    Element(x, "Magnification", s.microscope->magnification);
    x += "<DoCoatCorrection>0</DoCoatCorrection><CoatCorrection/></ClassInstance></"
         "TRTHeaderedClass>";

    x += "<ClassInstance Type=\"TRTSpectrumHeader\"><Size>82</Size>";
    Element(x, "Date", DateText());
    Element(x, "Time", TimeText());
    Element(x, "ChannelCount", std::uint64_t(s.channels));
    // Example of the plain-container shift: a first channel at -0.475 keV with 0.01 keV dispersion
    // gives CalibAbs = -0.475 + 0.005 = -0.47. A compressed container keeps -0.475.
    const double first = c.firstChannelKeV + (s.plain ? 0.5 * c.dispersionKeV : 0.0);
    Element(x, "CalibAbs", first);
    Element(x, "CalibLin", c.dispersionKeV);
    // sigma^2(E) = SigmaAbs + SigmaLin x E, keV.
    const double sigmaZero = c.fwhmZeroKeV / kFwhmPerSigma;
    const double sigmaMn = c.fwhmMnKeV / kFwhmPerSigma;
    Element(x, "SigmaAbs", sigmaZero * sigmaZero);
    Element(x, "SigmaLin", (sigmaMn * sigmaMn - sigmaZero * sigmaZero) / kMnKAlphaKeV);
    x += "</ClassInstance><Channels>";
    // Writes channels comma-separated values. When no sum is given, each one is 0.
    for (std::uint32_t i = 0; i < s.channels; ++i) {
        if (i > 0) x += ',';
        AppendUnsigned(x, s.sum != nullptr ? (*s.sum)[i] : 0);
    }
    x += "</Channels></ClassInstance>";
}

// The caller passes one itemSize for all planes, so an 8-bit image is widened to two bytes per
// pixel whenever any image of the map is 16-bit. Bytes are low first: 0x1234 is stored as 34 12.
// Size gives the raw byte count, before base64.
void Plane(std::string& x, std::size_t index, const MapImage& image, int itemSize) {
    const std::string tag = "Plane" + std::to_string(index);
    x += '<' + tag + '>';
    x += "<Description>";
    AppendXmlText(x, image.name);
    x += "</Description>";
    ValidElement(x, image.pixels);
    CountList(x, "LineCounter", std::size_t(image.descriptor.height), 1);
    std::vector<std::uint8_t> bytes(image.pixels.size() * std::size_t(itemSize));
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        bytes[i * itemSize] = std::uint8_t(image.pixels[i]);
        if (itemSize == 2) bytes[i * 2 + 1] = std::uint8_t(image.pixels[i] >> 8);
    }
    x += "<Data>";
    AppendBase64(x, bytes.data(), bytes.size());
    x += "</Data>";
    Element(x, "Size", std::uint64_t(bytes.size()));
    x += "</" + tag + '>';
}

// Opens a TRTImageData instance and leaves it open. The caller appends the planes, PhaseCount and
// the closing tag.
void ImageDataHead(std::string& x, const char* name, int itemSize, std::int32_t width,
                   std::int32_t height, std::size_t planes, const std::string& date,
                   const std::string& time) {
    x += "<ClassInstance Type=\"TRTImageData\"";
    if (name != nullptr) {
        x += " Name=\"";
        x += name;
        x += '"';
    }
    x += "><TRTHeaderedClass/>";
    Element(x, "ItemSize", std::uint64_t(itemSize));
    Element(x, "Width", std::uint64_t(width));
    Element(x, "Height", std::uint64_t(height));
    Element(x, "PlaneCount", std::uint64_t(planes));
    x += "<MultiImage>0</MultiImage><XCalibration>0</XCalibration><YCalibration>0</YCalibration>";
    Element(x, "Date", date);
    Element(x, "Time", time);
    x += "<ImageRect/>";
}

}  // namespace

// The scan, images, pixelTimes and both spectrum pointers are all dereferenced, so each must be
// set. The map call passes real data; the profile call passes no images, zero times and no sum.
std::string MapHeaderXml(const MapXml& map) {
    const Scan& scan = *map.scan;
    const Microscope& m = *map.spectrum.microscope;
    const Detector& d = *map.spectrum.detector;
    const std::vector<const MapImage*>& images = *map.images;
    const std::string date = DateText(), time = TimeText();

    std::string x;
    // A rough allowance per channel and per pixel that limits reallocation. The pixel-time plane
    // alone takes about 5.3 base64 characters per pixel.
    x.reserve(4096 + std::size_t(map.spectrum.channels) * 8 +
              std::size_t(scan.width) * scan.height * 8);
    x += kDeclaration;
    x += "<TRTSpectrumDatabase><RTHeader/><ClassInstance Type=\"TRTSpectrumDatabase\" Name=\"";
    x += map.name;
    x += "\"><Header>";
    Element(x, "Date", date);
    Element(x, "Time", time);
    x += "<FileVersion>1</FileVersion></Header>";

    x += "<ClassInstance Type=\"TRTSEMData\">";
    CommaElement(x, "HV", m.primaryEnergyKv);
    CommaElement(x, "WD", m.workingDistance);
    CommaElement(x, "Mag", m.magnification);
    CommaElement(x, "DX", scan.pixelWidthUm);
    CommaElement(x, "DY", scan.pixelHeightUm);
    x += "<Flags>16776960</Flags></ClassInstance>";

    // The records give no stage position: 0, as for a stage without
    // readout.
    x += "<ClassInstance Type=\"TRTSEMStageData\">";
    for (const char* axis : {"X", "Y", "Z", "Rotation"}) CommaElement(x, axis, 0.0);
    Element(x, "Tilt", d.tiltDeg);
    x += "<State>0</State></ClassInstance>";

    // Set to 2 if any one image is 16-bit, which makes SEBitCount 16 and every plane two bytes per
    // pixel.
    int itemSize = 1;
    for (const MapImage* image : images)
        if (image->descriptor.bytesPerPixel == 2) itemSize = 2;
    // Taken from the first image, since SpectrumMapSetImage rejects images of differing sizes.
    // With no images, the scan's size is used.
    const std::int32_t imageWidth = images.empty() ? scan.width : images.front()->descriptor.width;
    const std::int32_t imageHeight =
        images.empty() ? scan.height : images.front()->descriptor.height;

    x += "<ClassInstance Type=\"TRTDSPConfiguration\">";
    Element(x, "ImageWidth", std::uint64_t(imageWidth));
    Element(x, "ImageHeight", std::uint64_t(imageHeight));
    x += "<PixelAverage>1</PixelAverage><LineAverage>1</LineAverage>";
    Element(x, "SEBitCount", std::uint64_t(itemSize * 8));
    Element(x, "ChannelCount", std::uint64_t(images.size()));
    x += "<Channel0>1</Channel0>";
    for (std::size_t i = 0; i < images.size(); ++i) {
        const std::string tag = "ChannelName" + std::to_string(i);
        x += '<' + tag + '>';
        AppendXmlText(x, images[i]->name);
        x += "</" + tag + '>';
    }
    x += "<CounterIndex>0</CounterIndex><CounterChannelUsed>0</CounterChannelUsed>"
         "<TiltAngle>0</TiltAngle><CounterMode>0</CounterMode>";
    Element(x, "PixelTime", std::uint64_t(map.pixelTime));
    x += "</ClassInstance>";

    // The main image block carries no Name attribute, unlike the PixelTimes block after it.
    ImageDataHead(x, nullptr, itemSize, imageWidth, imageHeight, images.size(), date, time);
    for (std::size_t i = 0; i < images.size(); ++i) Plane(x, i, *images[i], itemSize);
    x += "<PhaseCount>0</PhaseCount></ClassInstance>";

    // Time per pixel, microseconds.
    ImageDataHead(x, "PixelTimes", 4, scan.width, scan.height, 1, date, time);
    {
        // Four bytes per pixel, low byte first. The vector is width x height, so the plane matches
        // the block's dimensions.
        const std::vector<std::uint32_t>& times = *map.pixelTimes;
        x += "<Plane0>";
        ValidElement(x, times);
        CountList(x, "LineCounter", std::size_t(scan.height), 1);
        std::vector<std::uint8_t> bytes(times.size() * 4);
        for (std::size_t i = 0; i < times.size(); ++i)
            for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = std::uint8_t(times[i] >> (8 * b));
        x += "<Data>";
        AppendBase64(x, bytes.data(), bytes.size());
        x += "</Data>";
        Element(x, "Size", std::uint64_t(bytes.size()));
        x += "</Plane0><PhaseCount>0</PhaseCount></ClassInstance>";
    }

    // This LineCounter and the fields after it belong to the database instance itself, after both
    // image blocks have been closed.
    CountList(x, "LineCounter", std::size_t(scan.height), 1);
    Element(x, "ChCount", std::uint64_t(map.spectrum.channels));
    // One map channel to each sum-spectrum channel: this library writes both
    // with the same channel count.
    x += "<DetectorCount>1</DetectorCount><ChannelFactor0>1</ChannelFactor0><SpectrumData0>";
    Spectrum(x, map.spectrum, nullptr);
    x += "</SpectrumData0></ClassInstance></TRTSpectrumDatabase>";
    return x;
}

// The same Spectrum writer as for the map, here given the name "Spectrum" and wrapped in its own
// root element.
std::string SpectrumFileXml(const SpectrumValues& spectrum) {
    std::string x = kDeclaration;
    x += "<TRTSpectrum><RTHeader/>";
    Spectrum(x, spectrum, "Spectrum");
    x += "</TRTSpectrum>";
    return x;
}

}  // namespace Norwel::Bruker
