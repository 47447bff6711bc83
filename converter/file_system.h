#pragma once

#include <string>
#include <vector>

namespace Norwel::Pellinor {

// The file-system operations job planning needs; errors other than a missing
// path throw std::filesystem::filesystem_error named after the operation.
class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    virtual bool is_regular_file(const std::u16string& path) = 0;
    virtual bool is_directory(const std::u16string& path) = 0;
    virtual bool exists(const std::u16string& path) = 0;
    virtual bool create_directory(const std::u16string& path) = 0;
    virtual bool remove_all(const std::u16string& path) = 0;
    virtual std::u16string extension(const std::u16string& path) = 0;
    virtual std::u16string filename(const std::u16string& path) = 0;
    virtual std::u16string replace_extension(const std::u16string& path,
                                             const std::u16string& extension) = 0;
    virtual std::u16string combine(const std::u16string& folder, const std::u16string& name) = 0;
    virtual std::vector<std::u16string> recursive_file_list(const std::u16string& folder) = 0;
    // The path made absolute and lexically normal, as it is when it cannot be
    // made absolute; two spellings of one file give the same text.
    virtual std::u16string absolute_normal(const std::u16string& path) = 0;
};

class FileSystem final : public IFileSystem {
public:
    bool is_regular_file(const std::u16string& path) override;
    bool is_directory(const std::u16string& path) override;
    bool exists(const std::u16string& path) override;
    bool create_directory(const std::u16string& path) override;
    bool remove_all(const std::u16string& path) override;
    std::u16string extension(const std::u16string& path) override;
    std::u16string filename(const std::u16string& path) override;
    std::u16string replace_extension(const std::u16string& path,
                                     const std::u16string& extension) override;
    std::u16string combine(const std::u16string& folder, const std::u16string& name) override;
    std::vector<std::u16string> recursive_file_list(const std::u16string& folder) override;
    std::u16string absolute_normal(const std::u16string& path) override;
};

}  // namespace Norwel::Pellinor
