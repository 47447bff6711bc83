/*
 * On SIGINT, SIGTERM or SIGHUP, deletes the running job's temporary files and exits with 128 plus
 * the signal number. InterruptibleJob opens the output's folder, copies the writer's
 * temporary-name pattern into fixed storage and then sets `armed`. The handler touches only that
 * storage: it lists the folder with getdents64 and unlinks each matching name. The two pattern
 * builders shorten the output's name so the temporary name fits the folder's name limit.
 */
#include "converter/interruption.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>

#include "converter/console_text.h"
#include "platform/linux/unique_fd.h"

namespace Norwel::Pellinor {
namespace {

namespace fs = std::filesystem;

// The pattern as the handler reads it: plain bytes, no allocation.
struct FixedPattern {
    char prefix[NAME_MAX + 1];
    std::size_t prefixLength;
    std::size_t randomLength;
    char suffix[16];
    std::size_t suffixLength;
};

// The job a signal cleans up after.  A signal handler can only reach fixed
// storage; `armed` says when the rest is complete.
struct Registered {
    std::atomic<bool> armed{false};
    Norwel::Linux::UniqueFd folder;
    FixedPattern pattern;
};

// A single slot, so constructing a second InterruptibleJob replaces the first.
Registered theJob;

// The random middle is not checked, only the total length. For example, prefix ".out.emd." (9)
// plus 12 plus ".tmp" (4) matches 25-byte names only.
bool FixedMatches(const FixedPattern& p, const char* name, std::size_t length) {
    return length == p.prefixLength + p.randomLength + p.suffixLength &&
           std::memcmp(name, p.prefix, p.prefixLength) == 0 &&
           std::memcmp(name + length - p.suffixLength, p.suffix, p.suffixLength) == 0;
}

FixedPattern Fix(const TemporaryNamePattern& pattern) {
    FixedPattern fixed{};
    fixed.prefixLength = std::min(pattern.prefix.size(), sizeof fixed.prefix - 1);
    std::memcpy(fixed.prefix, pattern.prefix.data(), fixed.prefixLength);
    fixed.randomLength = pattern.randomLength;
    fixed.suffixLength = std::min(pattern.suffix.size(), sizeof fixed.suffix - 1);
    std::memcpy(fixed.suffix, pattern.suffix.data(), fixed.suffixLength);
    return fixed;
}

// Async-signal-safe: raw directory reads and unlinkat only.
void RemoveRegisteredTemporaries() {
    // While `armed` is false, the job is half set up or already gone, so nothing is removed.
    if (!theJob.armed.load(std::memory_order_acquire)) return;
    const int folder = theJob.folder.Get();
    // Static because a handler must not allocate. The alignment lets the records below be read in
    // place.
    alignas(8) static char buffer[32768];
    // Rewinding lets each signal scan the folder from its start.
    if (::lseek(folder, 0, SEEK_SET) != 0) return;
    while (true) {
        // A raw getdents64 call avoids readdir, which may allocate. A result of 0 means the end of
        // the folder; a negative result is an error.
        const long read = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (read <= 0) return;
        for (long at = 0; at < read;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
            const std::size_t nameLength = std::strlen(entry->name);
            if (FixedMatches(theJob.pattern, entry->name, nameLength))
                ::unlinkat(folder, entry->name, 0);
            // The record length includes padding, so this lands on the next record.
            at += entry->length;
        }
    }
}

extern "C" void OnInterrupt(int signal) {
    RemoveRegisteredTemporaries();
    ::_exit(128 + signal);
}

fs::path FolderOf(const fs::path& output) {
    return output.has_parent_path() ? output.parent_path() : fs::path(".");
}

std::size_t LongestName(const fs::path& folder) {
    // On failure or no limit, falls back to NAME_MAX.
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return longest > 0 ? std::size_t(longest) : std::size_t(NAME_MAX);
}

// The name cut to at most `limit` bytes, not inside a UTF-8 sequence.
std::string Cut(const std::string& name, std::size_t limit) {
    if (name.size() <= limit) return name;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

}  // namespace

bool TemporaryNamePattern::Matches(const char* name, std::size_t length) const {
    return FixedMatches(Fix(*this), name, length);
}

TemporaryNamePattern EmdTemporaryName(const std::string& output) {
    const fs::path target(output);
    // A dot, a dot, 12 random characters and ".tmp", 18 in all. With a limit of 255, the stem
    // keeps at most 237 bytes.
    constexpr std::size_t kAdded = 1 + 1 + 12 + 4;
    const std::size_t longest = LongestName(FolderOf(target));
    const std::string stem =
        Cut(target.filename().string(), longest > kAdded ? longest - kAdded : 1);
    return {"." + stem + ".", 12, ".tmp"};
}

TemporaryNamePattern BcfTemporaryName(const std::string& output) {
    const fs::path target(output);
    constexpr std::size_t kAdded = 11;  // ".tmp-XXXXXX"
    const std::size_t longest = LongestName(FolderOf(target));
    const std::string stem =
        Cut(target.filename().string(), (longest > kAdded + 1 ? longest : NAME_MAX) - kAdded);
    return {stem + ".tmp-", 6, ""};
}

void RemoveTemporariesOnInterrupt() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // The other two signals are blocked while the handler runs, so it is never re-entered.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

InterruptibleJob::InterruptibleJob(const std::u16string& output) {
    const std::string path = ToUtf8(output);
    // Disarming first keeps a signal from scanning while the folder and pattern are being
    // replaced.
    theJob.armed.store(false, std::memory_order_release);
    theJob.folder.Reset(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!theJob.folder) return;
    // Any extension other than ".emd" gets the BCF writer's pattern.
    const bool emd = fs::path(path).extension() == ".emd";
    theJob.pattern = Fix(emd ? EmdTemporaryName(path) : BcfTemporaryName(path));
    // This release pairs with the handler's acquire, so the folder and pattern are visible once it
    // reads true.
    theJob.armed.store(true, std::memory_order_release);
}

InterruptibleJob::~InterruptibleJob() {
    // Disarms before the folder is closed, so the handler never uses a closed descriptor.
    theJob.armed.store(false, std::memory_order_release);
    theJob.folder.Reset();
}

}  // namespace Norwel::Pellinor
