/*
 * Maps one user's instance record into this process and keeps a separate lock file beside it to
 * serialise access. Attach opens both files through OpenOwnFile, which refuses links, non-regular
 * files and files of other uids. It then takes the lock with Acquire, decides whether this process
 * starts the record afresh, takes a shared flock on the record, grows the file to kSize, maps it
 * and drops the lock. The shared flock lasts as long as the record descriptor stays open, and it
 * is what lets a later process see that others are still attached.
 */
#include "platform/shell/instance_segment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace Norwel::Omrik::ShellLib {
namespace {

QString Cause() { return QString::fromLocal8Bit(std::strerror(errno)); }

[[noreturn]] void Fail(const QString& what, const QString& path, const QString& cause) {
    throw std::runtime_error(
        QString("The instance %1 %2 cannot be used: %3").arg(what, path, cause).toStdString());
}

// None when it is missing and may be.
Linux::UniqueFd OpenOwnFile(const QString& what, const QString& path, bool create) {
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link, which
    // is reported as such below; mode 0600 only matters when O_CREAT makes the file.
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    Linux::UniqueFd file(::open(QFile::encodeName(path).constData(), flags, 0600));
    if (!file) {
        // Without create, a missing file is not an error: the empty descriptor tells the caller
        // that nothing is there.
        if (!create && errno == ENOENT) {
            return file;
        }
        Fail(what, path, errno == ELOOP ? QString("it is a symbolic link") : Cause());
    }
    struct stat status {};
    QString cause;
    // The checks run on the opened descriptor, not on the path, so they describe the very file
    // that will be used.
    if (::fstat(file.Get(), &status) != 0) {
        cause = Cause();
    } else if (!S_ISREG(status.st_mode)) {
        cause = "it is not a regular file";
    } else if (status.st_uid != ::getuid()) {
        cause = QString("it belongs to uid %1, not to this user (uid %2)")
                    .arg(status.st_uid)
                    .arg(::getuid());
    }
    if (!cause.isEmpty()) {
        Fail(what, path, cause);
    }
    return file;
}

}  // namespace

InstanceSegment::InstanceSegment(const QString& folder, const QString& key)
    : path_(folder + '/' + key) {}

InstanceSegment::~InstanceSegment() { Detach(); }

bool InstanceSegment::Attach(bool create, const std::function<bool()>& stop) {
    if (IsAttached()) {
        return false;
    }
    // The lock file is opened first because Acquire needs it; a missing one without create returns
    // before anything else is opened.
    lockFile_ = OpenOwnFile("lock", LockPath(), create);
    if (!lockFile_) {
        return false;
    }
    try {
        recordFile_ = OpenOwnFile("record", path_, create);
        if (!recordFile_) {
            Detach();
            return false;
        }
        Acquire(stop);
    } catch (...) {
        // Any throw from OpenOwnFile or Acquire, including Stopped, closes what was opened before
        // it propagates.
        Detach();
        throw;
    }
    // Under the lock: no other process tests for attached ones meanwhile, so
    // the shared flock that follows an exclusive one is had at once.
    bool fresh = false;
    QString cause;
    // Only an exclusive flock proves that no other process holds its shared one. Truncating to 0
    // then makes the size step below refill the record with zeros. Without create, an existing
    // record is read as it is.
    if (create && ::flock(recordFile_.Get(), LOCK_EX | LOCK_NB) == 0) {
        fresh = true;
        if (::ftruncate(recordFile_.Get(), 0) != 0) {
            cause = Cause();
        }
    } else if (errno != EWOULDBLOCK && create) {
        // Only EWOULDBLOCK means other holders; any other error is reported.
        cause = Cause();
    }
    struct stat status {};
    // On a fresh record this converts the exclusive flock into the shared one that marks this
    // process as attached.
    if (cause.isEmpty() && ::flock(recordFile_.Get(), LOCK_SH | LOCK_NB) != 0) {
        cause = "it cannot be shared: " + Cause();
    } else if (cause.isEmpty() && ::fstat(recordFile_.Get(), &status) != 0) {
        // ftruncate fills new bytes with zeros, so a record just cut to 0 bytes becomes 808 zero
        // bytes.
        cause = Cause();
    } else if (cause.isEmpty() && status.st_size < static_cast<off_t>(kSize) &&
               ::ftruncate(recordFile_.Get(), kSize) != 0) {
        cause = Cause();
    }
    if (cause.isEmpty()) {
        // MAP_SHARED makes each write visible to every other process that maps the file.
        void* data =
            ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, recordFile_.Get(), 0);
        if (data == MAP_FAILED) {
            cause = "it cannot be mapped: " + Cause();
        } else {
            data_ = data;
        }
    }
    // The lock is dropped on success and on failure alike; the shared flock on the record stays.
    Unlock();
    if (!cause.isEmpty()) {
        Detach();
        Fail("record", path_, cause);
    }
    return fresh;
}

// Undoes whatever part of Attach took place; the destructor also runs it.
void InstanceSegment::Detach() {
    if (data_ != nullptr) {
        ::munmap(data_, kSize);
        data_ = nullptr;
    }
    recordFile_.Reset();
    lockFile_.Reset();
}

void InstanceSegment::Acquire(const std::function<bool()>& stop) {
    if (!lockFile_) {
        throw std::runtime_error("The instance record " + path_.toStdString() + " is not attached");
    }
    // The start is taken once, so kLockMilliseconds bounds the whole wait, not each try.
    const auto start = std::chrono::steady_clock::now();
    // Polling with LOCK_NB lets stop and the deadline be checked between tries, which a blocking
    // flock would not allow.
    while (::flock(lockFile_.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            Fail("lock", LockPath(), Cause());
        }
        // stop is called only after a failed try, never when the first try succeeds.
        if (stop && stop()) {
            throw Stopped("Stopped while waiting for the instance lock " +
                          LockPath().toStdString());
        }
        if (std::chrono::steady_clock::now() - start >=
            std::chrono::milliseconds(kLockMilliseconds)) {
            Fail("lock", LockPath(),
                 QString("another process has held it for more than %1 s (a Kestrum of this user "
                         "that hangs?)")
                     .arg(kLockMilliseconds / 1000));
        }
        // With 10 ms between tries, a 5000 ms wait makes about 500 tries.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void InstanceSegment::Unlock() noexcept {
    // This runs from Locked's destructor and from Attach, so it reports nothing.
    if (lockFile_) {
        ::flock(lockFile_.Get(), LOCK_UN);
    }
}

}  // namespace Norwel::Omrik::ShellLib
