#include "converter/file_system.h"

#include "converter/console_text.h"
#include "platform/win32/code_page.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace Norwel::Pellinor {
namespace {

// The first and last unit that stand for a byte of a name that is not UTF-8.
constexpr char16_t kFirstEscape = 0xDC80;
constexpr char16_t kLastEscape = 0xDCFF;

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Splits text into runs of text, run(view), and the units that stand for a
// byte, escaped(byte).
template <class Run, class Escaped>
void ForEachPiece(std::u16string_view text, Run run, Escaped escaped) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) {
            i += 2;
        } else if (text[i] >= kFirstEscape && text[i] <= kLastEscape) {
            if (i > start) run(text.substr(start, i - start));
            escaped(static_cast<unsigned char>(text[i] - 0xDC00));
            start = ++i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) run(text.substr(start));
}

// The bytes the file system knows the path by.
fs::path Native(std::u16string_view path) {
    std::string bytes;
    bytes.reserve(path.size());
    ForEachPiece(
        path,
        [&](std::u16string_view run) {
            const int length = static_cast<int>(run.size());
            const int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, run.data(),
                                                   length, nullptr, 0, nullptr, nullptr);
            if (needed <= 0) {
                throw fs::filesystem_error("Cannot convert character sequence",
                                           std::make_error_code(std::errc::illegal_byte_sequence));
            }
            const std::size_t at = bytes.size();
            bytes.resize(at + static_cast<std::size_t>(needed));
            WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, run.data(), length, &bytes[at],
                                needed, nullptr, nullptr);
        },
        [&](unsigned char byte) { bytes += char(byte); });
    return fs::path(std::move(bytes));
}

// The path as UTF-16, each byte that begins no UTF-8 sequence escaped.
std::u16string Wide(const fs::path& path) {
    const std::string& text = path.native();
    const auto decode = [](const char* bytes, std::size_t count, char16_t* out) {
        return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, static_cast<int>(count),
                                   out, out ? 2 : 0);
    };
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // The shortest well-formed sequence here, at most four bytes.
        std::size_t length = 1;
        while (length <= 4 && i + length <= text.size() &&
               decode(text.data() + i, length, nullptr) <= 0) {
            ++length;
        }
        if (length > 4 || i + length > text.size()) {
            out += char16_t(0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        char16_t units[2];
        out.append(units, static_cast<std::size_t>(decode(text.data() + i, length, units)));
        i += length;
    }
    return out;
}

// Status of a path; a missing path is not an error, anything else throws
// under the name of the operation that asked.
fs::file_status StatusOf(const std::u16string& path, const char* operation) {
    std::error_code ec;
    const fs::path p = Native(path);
    fs::file_status s = fs::status(p, ec);
    if (ec && s.type() != fs::file_type::not_found) {
        throw fs::filesystem_error(operation, p, ec);
    }
    return s;
}

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> IdOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

// The kind of the entry with links followed, and its identity when it is a
// folder; nothing when the entry is gone.
std::optional<EntryKind> Classify(const fs::path& path, std::optional<FileId>& folder) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
        return EntryKind::kDanglingLink;
    }
    if (S_ISREG(st.st_mode)) {
        return EntryKind::kRegularFile;
    }
    if (S_ISDIR(st.st_mode)) {
        folder = FileId{st.st_dev, st.st_ino};
        return EntryKind::kFolder;
    }
    if (S_ISFIFO(st.st_mode)) {
        return EntryKind::kFifo;
    }
    if (S_ISSOCK(st.st_mode)) {
        return EntryKind::kSocket;
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        return EntryKind::kDevice;
    }
    return EntryKind::kOther;
}

constexpr char kWalkOperation[] = "recursive_directory_iterator::operator++";

// The entries of one folder in name order.
std::vector<fs::path> FolderNames(const fs::path& folder) {
    std::vector<fs::path> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path());
    }
    if (ec) {
        throw fs::filesystem_error(kWalkOperation, folder, ec);
    }
    std::sort(names.begin(), names.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return names;
}

}  // namespace

bool HasEscapedBytes(std::u16string_view path) {
    bool escaped = false;
    ForEachPiece(
        path, [](std::u16string_view) {}, [&](unsigned char) { escaped = true; });
    return escaped;
}

std::string EscapedText(std::u16string_view path) {
    std::string out;
    ForEachPiece(
        path, [&](std::u16string_view run) { out += ToUtf8(run); },
        [&](unsigned char byte) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(byte));
            out += hex;
        });
    return out;
}

bool FileSystem::is_regular_file(const std::u16string& path) {
    return fs::is_regular_file(StatusOf(path, "status"));
}

bool FileSystem::is_directory(const std::u16string& path) {
    return fs::is_directory(StatusOf(path, "status"));
}

bool FileSystem::exists(const std::u16string& path) { return fs::exists(StatusOf(path, "exists")); }

bool FileSystem::create_directory(const std::u16string& path) {
    std::error_code ec;
    const fs::path p = Native(path);
    const bool created = fs::create_directory(p, ec);
    if (ec) {
        throw fs::filesystem_error("create_directory", p, ec);
    }
    return created;
}

bool FileSystem::remove_all(const std::u16string& path) {
    std::error_code ec;
    const fs::path p = Native(path);
    const auto removed = fs::remove_all(p, ec);
    if (ec) {
        throw fs::filesystem_error("remove_all", p, ec);
    }
    return removed > 0 && removed != static_cast<std::uintmax_t>(-1);
}

std::u16string FileSystem::extension(const std::u16string& path) {
    return Wide(Native(path).extension());
}

std::u16string FileSystem::filename(const std::u16string& path) {
    return Wide(Native(path).filename());
}

std::u16string FileSystem::replace_extension(const std::u16string& path,
                                             const std::u16string& extension) {
    return Wide(Native(path).replace_extension(Native(extension)));
}

std::u16string FileSystem::combine(const std::u16string& folder, const std::u16string& name) {
    return Wide(Native(folder) / Native(name));
}

std::vector<FolderEntry> FileSystem::recursive_file_list(const std::u16string& folder,
                                                         const std::u16string& notEntered) {
    const fs::path root = Native(folder);
    const std::optional<FileId> rootId = IdOf(root);
    if (!rootId) {
        throw fs::filesystem_error(kWalkOperation, root,
                                   std::error_code(errno, std::system_category()));
    }
    // Breadth first: a folder reached by several paths is entered by the
    // shortest, and every folder once; the one not to enter counts as entered.
    std::set<FileId> entered{*rootId};
    if (!notEntered.empty()) {
        if (const std::optional<FileId> id = IdOf(Native(notEntered))) {
            entered.insert(*id);
        }
    }
    std::deque<fs::path> pending{root};
    std::vector<FolderEntry> entries;
    while (!pending.empty()) {
        const fs::path current = std::move(pending.front());
        pending.pop_front();
        for (fs::path& path : FolderNames(current)) {
            std::optional<FileId> id;
            const std::optional<EntryKind> kind = Classify(path, id);
            if (!kind) {
                continue;  // gone since the listing
            }
            entries.push_back({Wide(path), *kind});
            if (id && entered.insert(*id).second) {
                pending.push_back(std::move(path));
            }
        }
    }
    return entries;
}

std::u16string FileSystem::identity(const std::u16string& path) {
    const fs::path p = Native(path);
    if (const std::optional<FileId> id = IdOf(p)) {
        return u"file " + Wide(std::to_string(id->first) + ":" + std::to_string(id->second));
    }
    std::error_code ec;
    fs::path absolute = fs::absolute(p, ec);
    if (ec) {
        absolute = p;
    }
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) {
        canonical = absolute;
    }
    return u"path " + Wide(canonical.lexically_normal());
}

}  // namespace Norwel::Pellinor
