// Fuzzes the SFS container reader, the item stream and the XML header reader
// from raw bytes.  Input starting with '<' is taken as a header text alone.

#include "bcf/bcf_metadata_reader.h"
#include "bcf/sfs_item_stream.h"
#include "bcf/sfs_reader.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

using namespace Norwel::Imaging::Spectrum;

namespace {

void ReadHeader(const std::string& text) {
    BcfMetadaReader reader;
    reader.Load(text);
    for (int i = 0; i < reader.GetPlaneCount() && i < 8; ++i) {
        reader.GetPlaneDescription(i);
    }
    try {
        reader.GetSpectrumRecord(0);
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
}

void ReadContainer(const uint8_t* data, size_t size) {
    SFSreader reader(MakeSfsMemoryView(data, size));
    for (const auto& entry : reader.GetItems()) {
        SfsItem& item = reader.GetFile(entry.first);
        try {
            const std::string all = item.ReadAll(true);
            if (entry.first.find("HeaderData") != std::string::npos) {
                ReadHeader(all);
            }
        } catch (const std::runtime_error&) {
        }
        try {
            SfsItemStream stream(item);
            while (!stream.AtEnd()) {
                stream.ReadU32();
                stream.Skip(stream.ReadU16() % 64);
            }
        } catch (const std::runtime_error&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        if (size != 0 && data[0] == '<') {
            ReadHeader(std::string(reinterpret_cast<const char*>(data), size));
        } else {
            ReadContainer(data, size);
        }
    } catch (const std::runtime_error&) {
        // Every fault of the input surfaces as one of the reader's exceptions.
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }
    return 0;
}
