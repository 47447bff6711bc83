/*
 * Checks UniqueFd against real descriptors opened on /dev/null, asking fcntl(F_GETFD) after each
 * step whether the number is still open. The tests cover closing at scope end, moves, move
 * assignment and swap. They also cover Release, Reset and Close, and check that errno is kept
 * across a close.
 */
#include "platform/linux/unique_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace Norwel::Linux {
namespace {

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// F_GETFD fails on a number that is not open, so a closed descriptor reads false.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwnsOnceAndOnlyThat) {
    int fd = -1;
    {
        const UniqueFd owner(OpenNull());
        fd = owner.Get();
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(owner);
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_FALSE(IsOpen(fd));

    const UniqueFd none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.Get(), -1);
    const UniqueFd failedOpen(-1);
    EXPECT_FALSE(failedOpen);
}

TEST(UniqueFdTest, MoveHandsTheDescriptorOn) {
    UniqueFd first(OpenNull());
    const int fd = first.Get();
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    EXPECT_EQ(second.Get(), fd);

    // Assignment closes what the target held before.
    UniqueFd third(OpenNull());
    const int replaced = third.Get();
    third = std::move(second);
    EXPECT_FALSE(IsOpen(replaced));
    EXPECT_EQ(third.Get(), fd);
    EXPECT_TRUE(IsOpen(fd));

    // first has been empty since the move above, so the swap leaves third empty and first holding
    // fd.
    swap(first, third);
    EXPECT_EQ(first.Get(), fd);
    EXPECT_FALSE(third);
    EXPECT_TRUE(IsOpen(fd));
}

TEST(UniqueFdTest, ReleaseResetAndClose) {
    UniqueFd owner(OpenNull());
    const int fd = owner.Release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(IsOpen(fd));

    owner.Reset(fd);
    // Reset closes the old number only when it differs from the new one, so taking fd a second
    // time keeps it open.
    owner.Reset(fd);  // the same descriptor again stays open
    EXPECT_TRUE(IsOpen(fd));
    owner.Reset();
    EXPECT_FALSE(IsOpen(fd));

    UniqueFd closing(OpenNull());
    const int closed = closing.Get();
    EXPECT_EQ(closing.Close(), 0);
    EXPECT_FALSE(closing);
    EXPECT_FALSE(IsOpen(closed));
    EXPECT_EQ(closing.Close(), 0);  // nothing left to close
}

// A failure's errno survives the owners that go with it.
TEST(UniqueFdTest, ClosingKeepsErrno) {
    {
        const UniqueFd owner(OpenNull());
        // errno is set while owner is still alive, so the close in its destructor runs afterwards
        // and has to put errno back.
        errno = ENAMETOOLONG;
    }
    EXPECT_EQ(errno, ENAMETOOLONG);
    UniqueFd owner(OpenNull());
    errno = EACCES;
    owner.Reset();
    EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace Norwel::Linux
