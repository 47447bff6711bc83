#pragma once
// The element paths of a BCF header item and the kind of value each holds,
// so that a file we write can be compared with files of the vendor's own
// software: every path the reference files share must be in ours, with a
// value of the same kind.
//
// A path names the elements from the root, "/"-separated; a ClassInstance is
// named by its type ("ClassInstance[TRTSpectrum]"; its Name is free text),
// and the trailing number of a numbered element is "#" (Plane0, Plane1:
// "Plane#"). Display-only classes (overlays, palettes, region and element
// lists, map configuration) are left out, and the detector header only
// counts as present: its content is the detector data text the caller hands
// over.

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bcf/sfs_reader.h"

namespace Norwel::Imaging::Spectrum::Testing {

enum class ValueKind { Parent, Empty, Number, Text, Base64 };

inline const char* KindName(ValueKind kind) {
    switch (kind) {
    case ValueKind::Parent:
        return "elements";
    case ValueKind::Empty:
        return "empty";
    case ValueKind::Number:
        return "number";
    case ValueKind::Text:
        return "text";
    case ValueKind::Base64:
        return "Base64";
    }
    return "?";
}

// Path -> the kinds of value found there (a path may occur more than once).
using HeaderPaths = std::map<std::string, std::set<ValueKind>>;

namespace HeaderPathsDetail {

inline bool Digit(char c) { return c >= '0' && c <= '9'; }

// Numbers in the vendor's forms: 2E1, -4.7225277E-1, a decimal comma
// (8,42176), and comma-separated lists of them (1,1,1 and 0.07,0.0058,).
inline bool IsNumber(const std::string& t) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    bool any = false;
    while (i < n) {
        if (t[i] == '-' || t[i] == '+') ++i;
        std::size_t digits = 0;
        while (i < n && Digit(t[i])) ++i, ++digits;
        if (i < n && t[i] == '.') {
            ++i;
            while (i < n && Digit(t[i])) ++i, ++digits;
        }
        if (digits == 0) return false;
        if (i < n && (t[i] == 'E' || t[i] == 'e')) {
            ++i;
            if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
            std::size_t exponent = 0;
            while (i < n && Digit(t[i])) ++i, ++exponent;
            if (exponent == 0) return false;
        }
        any = true;
        if (i == n) break;
        if (t[i] != ',') return false;
        ++i;  // a list (or a decimal comma); a trailing comma is allowed
    }
    return any;
}

// Base64 of some length: short words ("Copy", "SEI") stay text.
inline bool IsBase64(const std::string& t) {
    if (t.size() % 4 != 0 || t.empty()) return false;
    std::size_t end = t.size();
    while (end > 0 && t.size() - end < 2 && t[end - 1] == '=') --end;
    for (std::size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (!std::isalnum(c) && c != '+' && c != '/') return false;
    }
    return end < t.size() || t.size() >= 24;
}

inline ValueKind KindOf(const pugi::xml_node& node) {
    for (const pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element) return ValueKind::Parent;
    const std::string text = node.text().get();
    if (text.empty()) return ValueKind::Empty;
    if (IsNumber(text)) return ValueKind::Number;
    if (IsBase64(text)) return ValueKind::Base64;
    return ValueKind::Text;
}

inline bool DisplayOnly(const std::string& classType) {
    static const std::set<std::string> kTypes{
        "TRTImageOverlay",         "TRTImagePalette",
        "TRTScanElementList",      "TRTContainerClass",
        "TRTMapConfigurationData", "TRTElementInformationList",
        "TRTSpectrumRegionList",   "TRTHardwareInputChannelList"};
    return kTypes.count(classType) > 0;
}

inline std::string Segment(const pugi::xml_node& node) {
    std::string name = node.name();
    if (name == "ClassInstance") return name + "[" + node.attribute("Type").value() + "]";
    std::size_t end = name.size();
    while (end > 0 && Digit(name[end - 1])) --end;
    if (end > 0 && end < name.size()) name = name.substr(0, end) + "#";
    return name;
}

inline void Walk(const pugi::xml_node& node, const std::string& parent, HeaderPaths& out) {
    const std::string name = node.name();
    const std::string type = node.attribute("Type").value();
    if (name == "ClassInstance" && DisplayOnly(type)) return;
    if (name == "Palette") return;  // an image plane's display colours
    const std::string path = parent.empty() ? Segment(node) : parent + "/" + Segment(node);
    if (name == "ClassInstance" && type == "TRTDetectorHeader") {
        out[path].insert(ValueKind::Parent);
        return;
    }
    out[path].insert(KindOf(node));
    for (const pugi::xml_node child : node.children())
        if (child.type() == pugi::node_element) Walk(child, path, out);
}

}  // namespace HeaderPathsDetail

inline HeaderPaths WalkHeaderPaths(const std::string& xml) {
    pugi::xml_document document;
    if (!document.load_buffer(xml.data(), xml.size()))
        throw std::runtime_error("header item is no XML");
    HeaderPaths paths;
    for (const pugi::xml_node child : document.children())
        if (child.type() == pugi::node_element) HeaderPathsDetail::Walk(child, "", paths);
    return paths;
}

// The header item of a BCF file, read with our container reader.
inline std::string ReadHeaderXml(const std::u16string& path) {
    SFSreader reader(path);
    return reader.GetFile("/EDSDatabase/HeaderData").ReadAll(true);
}

// The paths of the shared samples' headers (NORWEL_SAMPLES_DIR/bcf), one
// set per sample; empty when a sample is absent.
inline std::vector<HeaderPaths> SampleHeaderPaths() {
    static const char* const kSamples[] = {"16x16_12bit_packed_8bit.bcf",
                                           "30x30_instructively_packed_16bit_compressed.bcf"};
    std::vector<HeaderPaths> paths;
    for (const char* name : kSamples) {
        const std::filesystem::path sample =
            std::filesystem::path(NORWEL_SAMPLES_DIR) / "bcf" / name;
        if (!std::filesystem::exists(sample)) return {};
        paths.push_back(WalkHeaderPaths(ReadHeaderXml(sample.u16string())));
    }
    return paths;
}

// What `ours` lacks of the paths every reference carries: one line per path,
// "<path>: missing" or "<path>: <kinds> expected, found <kinds>". A path the
// references share is compared by the kinds they share. Paths that begin
// with one of `notRequired` are not asked for.
inline std::vector<std::string> MissingPaths(const std::vector<HeaderPaths>& references,
                                             const HeaderPaths& ours,
                                             const std::vector<std::string>& notRequired = {}) {
    std::vector<std::string> missing;
    if (references.empty()) return missing;
    auto kinds = [](const std::set<ValueKind>& set) {
        std::string s;
        for (ValueKind k : set) {
            if (!s.empty()) s += '|';
            s += KindName(k);
        }
        return s;
    };
    for (const auto& [path, firstKinds] : references.front()) {
        std::set<ValueKind> shared = firstKinds;
        bool everywhere = true;
        for (std::size_t r = 1; r < references.size() && everywhere; ++r) {
            const auto it = references[r].find(path);
            if (it == references[r].end()) {
                everywhere = false;
                break;
            }
            std::set<ValueKind> both;
            std::set_intersection(shared.begin(), shared.end(), it->second.begin(),
                                  it->second.end(), std::inserter(both, both.begin()));
            shared = both;
        }
        if (!everywhere) continue;
        if (std::any_of(notRequired.begin(), notRequired.end(),
                        [&](const std::string& p) { return path.rfind(p, 0) == 0; }))
            continue;
        const auto it = ours.find(path);
        if (it == ours.end()) {
            missing.push_back(path + ": missing");
            continue;
        }
        if (!std::includes(it->second.begin(), it->second.end(), shared.begin(), shared.end()))
            missing.push_back(path + ": " + kinds(shared) + " expected, found " +
                              kinds(it->second));
    }
    return missing;
}

}  // namespace Norwel::Imaging::Spectrum::Testing
