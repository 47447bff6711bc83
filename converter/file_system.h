#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/unique_fd.h"

namespace Norwel::Pellinor {

// What a name in a folder tree is, symbolic links followed.
enum class EntryKind {
    kRegularFile,
    kFolder,
    kFifo,
    kSocket,
    kDevice,
    kDanglingLink,  // a link to nothing, or to a link loop
    kOther,
};

// One entry of a folder walk.  Paths are UTF-16; a byte of a name that is not
// UTF-8 is kept as the unpaired surrogate U+DC80 + (byte - 0x80), so every
// path stays distinct and names the entry on disk (see EscapedText).
// An entry that could not be examined (kind kOther), or a folder that could
// not be searched, carries the errno of why; the walk goes on past it.
struct FolderEntry {
    std::u16string path;
    EntryKind kind = EntryKind::kOther;
    int error = 0;
};

// What a file-system operation could not do.
enum class FileSystemVerb {
    kExamine,
    kCreateFolder,
    kRemove,
    kUse,  // a path that the file system cannot name
};

// What could not be done, as the console says it: "examine", "create the
// folder", "remove", "use".
const char* VerbText(FileSystemVerb verb);

// A failed file-system operation: what could not be done, on which path,
// and the errno of why.  A std::filesystem::filesystem_error too, so it is
// caught as one.
class FileSystemError : public std::filesystem::filesystem_error {
public:
    FileSystemError(FileSystemVerb verb, const std::filesystem::path& path, int error);
    FileSystemVerb Verb() const { return verb_; }
    const std::filesystem::path& Path() const { return path1(); }
    int Errno() const { return code().value(); }

private:
    FileSystemVerb verb_;
};

// The file-system operations job planning needs; errors other than a missing
// path throw FileSystemError.
class IFileSystem {
public:
    virtual ~IFileSystem() = default;
    virtual bool is_regular_file(const std::u16string& path) = 0;
    virtual bool is_directory(const std::u16string& path) = 0;
    virtual bool exists(const std::u16string& path) = 0;
    virtual bool create_directory(const std::u16string& path) = 0;
    virtual bool remove_all(const std::u16string& path) = 0;
    virtual std::u16string Extension(const std::u16string& path) = 0;
    virtual std::u16string FileName(const std::u16string& path) = 0;
    virtual std::u16string ReplaceExtension(const std::u16string& path,
                                            const std::u16string& extension) = 0;
    virtual std::u16string Combine(const std::u16string& folder, const std::u16string& name) = 0;
    // Every entry below folder, each folder entered once by its identity (so
    // a link loop ends), the folder `notEntered` not at all unless it is the
    // walked folder itself; entries of one folder in name order.  Paths past
    // PATH_MAX are walked too.  A walked folder that cannot be searched is an
    // entry of its own, with its error.
    virtual std::vector<FolderEntry> RecursiveFileList(const std::u16string& folder,
                                                       const std::u16string& notEntered) = 0;
    // Equal texts for two paths of one file: device and inode of a path that
    // exists; for one that does not, the canonical form of its nearest
    // existing parent with the rest of the path appended.
    virtual std::u16string Identity(const std::u16string& path) = 0;
};

class FileSystem final : public IFileSystem {
public:
    bool is_regular_file(const std::u16string& path) override;
    bool is_directory(const std::u16string& path) override;
    bool exists(const std::u16string& path) override;
    bool create_directory(const std::u16string& path) override;
    bool remove_all(const std::u16string& path) override;
    std::u16string Extension(const std::u16string& path) override;
    std::u16string FileName(const std::u16string& path) override;
    std::u16string ReplaceExtension(const std::u16string& path,
                                    const std::u16string& extension) override;
    std::u16string Combine(const std::u16string& folder, const std::u16string& name) override;
    std::vector<FolderEntry> RecursiveFileList(const std::u16string& folder,
                                               const std::u16string& notEntered) override;
    std::u16string Identity(const std::u16string& path) override;
};

// A name by which the file at path opens while this lives: the path itself,
// or, for a path past PATH_MAX, which the readers cannot open, the file's
// name below /proc/self/fd/<descriptor of its folder, opened piece by
// piece>.  Throws std::runtime_error saying why when there is no regular
// file to open.
class OpenableName {
public:
    explicit OpenableName(const std::u16string& path);
    OpenableName(const OpenableName&) = delete;
    OpenableName& operator=(const OpenableName&) = delete;
    const std::u16string& Name() const { return name_; }

private:
    std::u16string name_;
    Norwel::Linux::UniqueFd folder_;
};

// A name as the file system gives it, as UTF-16: the bytes that begin no
// UTF-8 sequence are kept as escaped units (see HasEscapedBytes).
std::u16string FromNativeName(std::string_view bytes);
// Whether the path holds bytes of a name that is not UTF-8.
bool HasEscapedBytes(std::u16string_view path);
// The path as UTF-8 for the console (see ShownText): escaped bytes and
// control characters written as \xHH.
std::string EscapedText(std::u16string_view path);

}  // namespace Norwel::Pellinor
