#include "converter/file_system.h"

#include "converter/console_text.h"
#include "platform/linux/unique_fd.h"
#include "platform/win32/code_page.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;
using Norwel::Linux::UniqueFd;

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
                throw FileSystemError(FileSystemVerb::kUse, {}, EILSEQ);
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
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8SequenceLength(std::string_view(text).substr(i));
        if (length <= 1) {
            // ASCII as it is; a byte that begins no sequence escaped.
            const auto byte = static_cast<unsigned char>(text[i]);
            out += length == 1 ? char16_t(byte) : char16_t(0xDC00 + byte);
            ++i;
            continue;
        }
        char16_t units[2];
        out.append(units, static_cast<std::size_t>(
                              MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + i,
                                                  static_cast<int>(length), units, 2)));
        i += length;
    }
    return out;
}

// Opens a path of any length: one past PATH_MAX is opened piece by piece,
// each piece relative to the folder before it.  -1 and errno on failure.
UniqueFd OpenAnyLength(const std::string& path, int flags) {
    std::size_t start = 0;
    UniqueFd folder;
    while (path.size() - start >= PATH_MAX) {
        const std::size_t cut = path.rfind('/', start + PATH_MAX - 1);
        if (cut == std::string::npos || cut <= start) {
            errno = ENAMETOOLONG;
            return UniqueFd();
        }
        const std::string piece = path.substr(start, cut - start);
        UniqueFd next(::openat(folder.Get() < 0 ? AT_FDCWD : folder.Get(), piece.c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.Get() < 0) {
            return UniqueFd();
        }
        folder = std::move(next);
        start = cut + 1;
    }
    return UniqueFd(::openat(folder.Get() < 0 ? AT_FDCWD : folder.Get(), path.c_str() + start,
                             flags | O_CLOEXEC));
}

// stat (follow) or lstat of a path of any length; errno on failure.
bool StatAnyLength(const std::string& path, struct stat& st, bool follow) {
    const int how = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    if (path.size() < PATH_MAX) {
        return ::fstatat(AT_FDCWD, path.c_str(), &st, how) == 0;
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    const UniqueFd parent = OpenAnyLength(path.substr(0, slash), O_PATH | O_DIRECTORY);
    return parent.Get() >= 0 && ::fstatat(parent.Get(), path.c_str() + slash + 1, &st, how) == 0;
}

// Status of a path; a missing path is not an error, anything else throws
// under the name of the operation that asked.
fs::file_status StatusOf(const std::u16string& path) {
    const fs::path p = Native(path);
    struct stat st {};
    if (!StatAnyLength(p.native(), st, true)) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return fs::file_status(fs::file_type::not_found);
        }
        throw FileSystemError(FileSystemVerb::kExamine, p, errno);
    }
    fs::file_type type = fs::file_type::unknown;
    if (S_ISREG(st.st_mode)) {
        type = fs::file_type::regular;
    } else if (S_ISDIR(st.st_mode)) {
        type = fs::file_type::directory;
    } else if (S_ISFIFO(st.st_mode)) {
        type = fs::file_type::fifo;
    } else if (S_ISSOCK(st.st_mode)) {
        type = fs::file_type::socket;
    } else if (S_ISCHR(st.st_mode)) {
        type = fs::file_type::character;
    } else if (S_ISBLK(st.st_mode)) {
        type = fs::file_type::block;
    }
    return fs::file_status(type, static_cast<fs::perms>(st.st_mode & 07777));
}

using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> IdOf(const fs::path& path) {
    struct stat st {};
    if (!StatAnyLength(path.native(), st, true)) {
        return std::nullopt;
    }
    return FileId{st.st_dev, st.st_ino};
}

// The entry `name` of the open folder, links followed: its kind, and its
// identity when it is a folder.  Nothing when it is gone; kind kOther and
// the error when it cannot be examined.
std::optional<FolderEntry> Examine(int folder, const char* name, std::optional<FileId>& id) {
    FolderEntry entry;
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return std::nullopt;  // gone since the listing
        }
        entry.error = errno;
        return entry;
    }
    if (S_ISLNK(st.st_mode) && ::fstatat(folder, name, &st, 0) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
            entry.kind = EntryKind::kDanglingLink;
        } else {
            entry.error = errno;
        }
        return entry;
    }
    if (S_ISREG(st.st_mode)) {
        entry.kind = EntryKind::kRegularFile;
    } else if (S_ISDIR(st.st_mode)) {
        id = FileId{st.st_dev, st.st_ino};
        entry.kind = EntryKind::kFolder;
    } else if (S_ISFIFO(st.st_mode)) {
        entry.kind = EntryKind::kFifo;
    } else if (S_ISSOCK(st.st_mode)) {
        entry.kind = EntryKind::kSocket;
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        entry.kind = EntryKind::kDevice;
    }
    return entry;
}

// One entry found in a folder, with the identity of a folder to enter.
struct Found {
    fs::path path;
    FolderEntry entry;
    std::optional<FileId> folder;
};

// The entries of one folder in name order; the errno when the folder cannot
// be opened or read to its end (with what was read before).
int ListFolder(const fs::path& folder, std::vector<Found>& found) {
    UniqueFd fd = OpenAnyLength(folder.native(), O_RDONLY | O_DIRECTORY);
    if (!fd) {
        return errno;
    }
    // The listing owns the descriptor once it is made.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd.Get()), ::closedir);
    if (listing == nullptr) {
        return errno;
    }
    static_cast<void>(fd.Release());
    std::vector<std::string> names;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(listing.get());
        if (d == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            names.emplace_back(d->d_name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Found f;
        if (std::optional<FolderEntry> entry =
                Examine(::dirfd(listing.get()), name.c_str(), f.folder)) {
            f.path = folder / name;
            f.entry = std::move(*entry);
            found.push_back(std::move(f));
        }
    }
    return error;
}

}  // namespace

FileSystemError::FileSystemError(FileSystemVerb verb, const fs::path& path, int error)
    : fs::filesystem_error(VerbText(verb), path, std::error_code(error, std::generic_category())),
      verb_(verb) {}

OpenableName::OpenableName(const std::u16string& path) : name_(path) {
    const std::string native = Native(path).native();
    if (native.size() < PATH_MAX) {
        return;
    }
    // The file by the name of its folder's descriptor: the name that is
    // opened is no link, so no reader resolves it back to the long path.
    const std::size_t slash = native.rfind('/');
    UniqueFd folder = slash == std::string::npos || slash == 0
                          ? UniqueFd()
                          : OpenAnyLength(native.substr(0, slash), O_PATH | O_DIRECTORY);
    if (folder.Get() < 0) {
        throw std::runtime_error(
            "File cannot be opened: " +
            std::error_code(slash == std::string::npos || slash == 0 ? ENAMETOOLONG : errno,
                            std::generic_category())
                .message());
    }
    // Only a regular file: reading a FIFO put there would block the run.
    struct stat st {};
    if (::fstatat(folder.Get(), native.c_str() + slash + 1, &st, 0) != 0) {
        throw std::runtime_error("File cannot be opened: " +
                                 std::error_code(errno, std::generic_category()).message());
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("File cannot be opened: not a regular file");
    }
    folder_ = std::move(folder);
    name_ = u"/proc/self/fd/" + Wide(std::to_string(folder_.Get())) + u"/" +
            Wide(native.substr(slash + 1));
}

std::u16string FromNativeName(std::string_view bytes) { return Wide(fs::path(bytes)); }

bool HasEscapedBytes(std::u16string_view path) {
    bool escaped = false;
    ForEachPiece(
        path, [](std::u16string_view) {}, [&](unsigned char) { escaped = true; });
    return escaped;
}

const char* VerbText(FileSystemVerb verb) {
    switch (verb) {
    case FileSystemVerb::kExamine:
        return "examine";
    case FileSystemVerb::kCreateFolder:
        return "create the folder";
    case FileSystemVerb::kRemove:
        return "remove";
    case FileSystemVerb::kUse:
        break;
    }
    return "use";
}

std::string EscapedText(std::u16string_view path) {
    std::string out;
    // A byte alone that is not ASCII begins no UTF-8 sequence: it shows as \xHH.
    ForEachPiece(
        path, [&](std::u16string_view run) { out += ShownText(ToUtf8(run)); },
        [&](unsigned char byte) { out += ShownText(std::string(1, char(byte))); });
    return out;
}

bool FileSystem::is_regular_file(const std::u16string& path) {
    return fs::is_regular_file(StatusOf(path));
}

bool FileSystem::is_directory(const std::u16string& path) {
    return fs::is_directory(StatusOf(path));
}

bool FileSystem::exists(const std::u16string& path) { return fs::exists(StatusOf(path)); }

bool FileSystem::create_directory(const std::u16string& path) {
    std::error_code ec;
    const fs::path p = Native(path);
    const bool created = fs::create_directory(p, ec);
    if (ec) {
        throw FileSystemError(FileSystemVerb::kCreateFolder, p, ec.value());
    }
    return created;
}

bool FileSystem::remove_all(const std::u16string& path) {
    std::error_code ec;
    const fs::path p = Native(path);
    const auto removed = fs::remove_all(p, ec);
    if (ec) {
        throw FileSystemError(FileSystemVerb::kRemove, p, ec.value());
    }
    return removed > 0 && removed != static_cast<std::uintmax_t>(-1);
}

std::u16string FileSystem::Extension(const std::u16string& path) {
    return Wide(Native(path).extension());
}

std::u16string FileSystem::FileName(const std::u16string& path) {
    return Wide(Native(path).filename());
}

std::u16string FileSystem::ReplaceExtension(const std::u16string& path,
                                            const std::u16string& extension) {
    return Wide(Native(path).replace_extension(Native(extension)));
}

std::u16string FileSystem::Combine(const std::u16string& folder, const std::u16string& name) {
    return Wide(Native(folder) / Native(name));
}

std::vector<FolderEntry> FileSystem::RecursiveFileList(const std::u16string& folder,
                                                       const std::u16string& notEntered) {
    const fs::path root = Native(folder);
    std::vector<FolderEntry> entries;
    const std::optional<FileId> rootId = IdOf(root);
    if (!rootId) {
        entries.push_back({folder, EntryKind::kFolder, errno});
        return entries;
    }
    // Breadth first: a folder reached by several paths is entered by the
    // shortest, and every folder once; the one not to enter counts as entered.
    std::set<FileId> entered{*rootId};
    if (!notEntered.empty()) {
        if (const std::optional<FileId> id = IdOf(Native(notEntered))) {
            entered.insert(*id);
        }
    }
    // Folders to enter, with the index of their entry (none for the root):
    // one that cannot be searched is marked there, and the walk goes on.
    std::deque<std::pair<fs::path, std::optional<std::size_t>>> pending{{root, std::nullopt}};
    while (!pending.empty()) {
        const auto [current, index] = std::move(pending.front());
        pending.pop_front();
        std::vector<Found> found;
        if (const int error = ListFolder(current, found); error != 0) {
            if (index) {
                entries[*index].error = error;
            } else {
                entries.push_back({folder, EntryKind::kFolder, error});
            }
        }
        for (Found& f : found) {
            f.entry.path = Wide(f.path);
            entries.push_back(std::move(f.entry));
            if (f.folder && entered.insert(*f.folder).second) {
                pending.emplace_back(std::move(f.path), entries.size() - 1);
            }
        }
    }
    return entries;
}

std::u16string FileSystem::Identity(const std::u16string& path) {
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
