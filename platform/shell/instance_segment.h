#pragma once
// The record that the running instances of one user share (SharedSettings,
// 808 bytes), kept in a file of the user's rendezvous folder (user_scope.h)
// and mapped into each process:
//   <folder>/<key>        the record; every attached process holds a shared
//                         flock on it, so a process that can take it
//                         exclusively knows that no other one is attached
//   <folder>/<key>.lock   the lock, an exclusive flock taken around each use
// A record that no process holds any more counts as gone: the next process
// to attach starts it afresh (zeroed), as if it had created it.  Both files
// must be regular files of this user; links are not followed.  The lock
// keeps processes apart, not threads: one object is used by one thread at a
// time.

#include <QString>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <utility>

#include "platform/linux/unique_fd.h"

namespace Norwel::Omrik::ShellLib {

class InstanceSegment {
public:
    static constexpr std::size_t kSize = 808;
    // How long a lock may be waited for before the wait counts as failed.
    static constexpr int kLockMilliseconds = 5000;

    // Thrown by Lock when the stop condition came true during the wait.
    class Stopped : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    InstanceSegment(const QString& folder, const QString& key);
    ~InstanceSegment();
    InstanceSegment(const InstanceSegment&) = delete;
    InstanceSegment& operator=(const InstanceSegment&) = delete;

    // Attaches, making the files when create is set; true when this process
    // started the record (no other process was attached).  Throws
    // std::runtime_error naming the file and the cause; without create, a
    // missing record is no error (false, not attached), and the record is
    // read as it is.  The lock is waited for as by Lock.
    bool Attach(bool create = true, const std::function<bool()>& stop = {});
    bool IsAttached() const { return data_ != nullptr; }
    void Detach();

    // Holds the lock until it goes or is released.
    class [[nodiscard]] Locked {
    public:
        explicit Locked(InstanceSegment& segment) noexcept : segment_(&segment) {}
        Locked(Locked&& other) noexcept : segment_(std::exchange(other.segment_, nullptr)) {}
        Locked& operator=(Locked&&) = delete;
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        ~Locked() { Release(); }
        void Release() noexcept {
            if (segment_ != nullptr) std::exchange(segment_, nullptr)->Unlock();
        }

    private:
        InstanceSegment* segment_;
    };

    // Waits at most kLockMilliseconds, calling stop (when given) while the
    // lock is taken by another process;
    // throws std::runtime_error when the lock is not had in time, Stopped when
    // stop returned true.
    Locked Lock(const std::function<bool()>& stop = {}) {
        Acquire(stop);
        return Locked(*this);
    }

    void* Data() const { return data_; }
    const QString& Path() const { return path_; }
    QString LockPath() const { return path_ + ".lock"; }

private:
    void Acquire(const std::function<bool()>& stop);
    void Unlock() noexcept;

    QString path_;
    Linux::UniqueFd recordFile_;
    Linux::UniqueFd lockFile_;
    void* data_ = nullptr;
};

}  // namespace Norwel::Omrik::ShellLib
