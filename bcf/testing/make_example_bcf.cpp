// Writes the repository's example map: make_example_bcf <output.bcf>.

#include <exception>
#include <filesystem>
#include <iostream>

#include "bcf/bcf_exporter.h"
#include "bcf/testing/example_map.h"
#include "bcf/testing/test_spectrum_image.h"

// Returns 2 for a wrong argument count, 1 when building or exporting the map throws a standard
// exception, and 0 otherwise.
int main(int argc, char** argv) {
    using namespace Norwel::Imaging::Spectrum;
    if (argc != 2) {
        std::cerr << "usage: make_example_bcf <output.bcf>\n";
        return 2;
    }
    try {
        Testing::ExampleMap map = Testing::MakeExampleMap();
        // Dense reads kWidth·kHeight·kBins unsigned short values from counts, x fastest and then
        // y.
        auto view = Testing::TestSpectrumImage::Dense<unsigned short>(
            {Testing::ExampleMap::kWidth, Testing::ExampleMap::kHeight}, Testing::ExampleMap::kBins,
            map.info, map.counts);
        Norwel::Imaging::Thread::JobContext job(0);
        // The output path is made absolute and passed as UTF-16.
        BcfExporter(std::filesystem::absolute(argv[1]).u16string(), u"")
            .Export(view, map.geometry, nullptr, map.planes, map.names, true, job);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
