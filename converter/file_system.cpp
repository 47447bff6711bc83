#include "converter/file_system.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Norwel::Pellinor {
namespace {

// Status of a path; a missing path is not an error, anything else throws
// under the name of the operation that asked.
fs::file_status StatusOf(const std::u16string& path, const char* operation) {
    std::error_code ec;
    const fs::path p(path);
    fs::file_status s = fs::status(p, ec);
    if (ec && s.type() != fs::file_type::not_found) {
        throw fs::filesystem_error(operation, p, ec);
    }
    return s;
}

}  // namespace

bool FileSystem::is_regular_file(const std::u16string& path) {
    return fs::is_regular_file(StatusOf(path, "status"));
}

bool FileSystem::is_directory(const std::u16string& path) {
    return fs::is_directory(StatusOf(path, "status"));
}

bool FileSystem::exists(const std::u16string& path) { return fs::exists(StatusOf(path, "exists")); }

bool FileSystem::create_directory(const std::u16string& path) {
    std::error_code ec;
    const fs::path p(path);
    const bool created = fs::create_directory(p, ec);
    if (ec) {
        throw fs::filesystem_error("create_directory", p, ec);
    }
    return created;
}

bool FileSystem::remove_all(const std::u16string& path) {
    std::error_code ec;
    const fs::path p(path);
    const auto removed = fs::remove_all(p, ec);
    if (ec) {
        throw fs::filesystem_error("remove_all", p, ec);
    }
    return removed > 0 && removed != static_cast<std::uintmax_t>(-1);
}

std::u16string FileSystem::extension(const std::u16string& path) {
    return fs::path(path).extension().u16string();
}

std::u16string FileSystem::filename(const std::u16string& path) {
    return fs::path(path).filename().u16string();
}

std::u16string FileSystem::replace_extension(const std::u16string& path,
                                             const std::u16string& extension) {
    return fs::path(path).replace_extension(fs::path(extension)).u16string();
}

std::u16string FileSystem::combine(const std::u16string& folder, const std::u16string& name) {
    return (fs::path(folder) / fs::path(name)).u16string();
}

std::vector<std::u16string> FileSystem::recursive_file_list(const std::u16string& folder) {
    std::vector<std::u16string> entries;
    std::error_code ec;
    const fs::path root(folder);
    fs::recursive_directory_iterator it(root, ec);
    if (ec) {
        throw fs::filesystem_error("recursive_directory_iterator::operator++", root, ec);
    }
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            throw fs::filesystem_error("recursive_directory_iterator::operator++", root, ec);
        }
        entries.push_back(it->path().u16string());
    }
    if (ec) {
        throw fs::filesystem_error("recursive_directory_iterator::operator++", root, ec);
    }
    return entries;
}

std::u16string FileSystem::absolute_normal(const std::u16string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec);
    if (ec) {
        p = fs::path(path);
    }
    return p.lexically_normal().u16string();
}

}  // namespace Norwel::Pellinor
