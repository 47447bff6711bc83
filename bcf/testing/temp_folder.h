#pragma once
// A fresh folder under the system's temporary folder, removed with all it
// holds when the test ends.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Norwel::Imaging::Spectrum::Testing {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "bcf_test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::u16string File(const std::string& name) const { return (path_ / name).u16string(); }

private:
    std::filesystem::path path_;
};

}  // namespace Norwel::Imaging::Spectrum::Testing
