#pragma once
// Threads for the stages of a pipeline: loops that wait on one another (one
// filling a bounded queue, others emptying it), so every loop of a run must
// run at the same time, which a parallel-for over the pool's workers does not
// promise.  The job keeps these threads between runs and lends them out; runs
// may overlap (a pipeline inside another's stage takes threads of its own).

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace Norwel::Imaging::Thread {

class StageThreads {
public:
    using Loop = std::function<void(std::size_t index)>;

    // The loops of one Start, running at once.  Waits for them when it goes.
    class Run {
    public:
        Run() = default;
        Run(Run&&) noexcept = default;
        Run& operator=(Run&& other) noexcept;
        ~Run();

        // Waits for every loop; rethrows what the first one that failed threw.
        void Wait();
        std::size_t Size() const noexcept { return size_; }

    private:
        friend class StageThreads;
        struct State;
        std::shared_ptr<State> state_;
        std::size_t size_ = 0;
    };

    StageThreads();
    // Runs still out are waited for first.
    ~StageThreads();
    StageThreads(const StageThreads&) = delete;
    StageThreads& operator=(const StageThreads&) = delete;

    // Runs loop(0) to loop(count - 1), each on a thread of its own, while the
    // caller goes on.  Every thread is there before the first loop starts: when
    // one cannot be started, no loop runs and the error is thrown.
    [[nodiscard]] Run Start(std::size_t count, Loop loop);

    // Ends the threads no run is using; later runs start new ones.  What a
    // thread freed stays in its malloc arena, which only a thread that
    // starts after it ended can take over.
    void EndIdle();

    // Threads there now, busy or idle.
    std::size_t ThreadCount() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The stage threads a pipeline may take: count of a job's threads, or none,
// which runs the pipeline on its caller alone.  A count below two is none:
// one stage thread beside the caller gains nothing.
class StageLoan {
public:
    // None.
    StageLoan() = default;
    StageLoan(StageThreads& threads, std::size_t count)
        : threads_(count > 1 ? &threads : nullptr), count_(count > 1 ? count : 0) {}

    bool None() const noexcept { return threads_ == nullptr; }
    StageThreads& Threads() const noexcept { return *threads_; }
    std::size_t Count() const noexcept { return count_; }
    // The same threads, at most limit of them.
    StageLoan AtMost(std::size_t limit) const {
        return None() ? StageLoan() : StageLoan(*threads_, std::min(count_, limit));
    }

private:
    StageThreads* threads_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace Norwel::Imaging::Thread
