// The descriptor owner: closes what it holds exactly once, on every road.
#include "nuvdbsnap/foundation/unique_fd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFdTest, ClosesWhenItGoesAndMovesWithoutClosing) {
    int const a = OpenNull();
    ASSERT_GE(a, 0);
    {
        nuvfd::UniqueFd owner(a);
        nuvfd::UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(a, moved.get());
        EXPECT_TRUE(IsOpen(a));
        nuvfd::UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_EQ(-1, moved.get());
        EXPECT_TRUE(IsOpen(a));
    }
    EXPECT_FALSE(IsOpen(a));
}

TEST(UniqueFdTest, ResetClosesTheOldOneAndReleaseGivesItUp) {
    int const a = OpenNull(), b = OpenNull();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    nuvfd::UniqueFd owner(a);
    owner.reset(a);  // the same descriptor again: kept open
    EXPECT_TRUE(IsOpen(a));
    owner.reset(b);
    EXPECT_FALSE(IsOpen(a));
    EXPECT_EQ(b, owner.release());
    EXPECT_FALSE(owner.valid());
    owner.reset();
    EXPECT_TRUE(IsOpen(b));
    ::close(b);
}

TEST(UniqueFdTest, ClosingKeepsTheCallersErrno) {
    int const a = OpenNull();
    ASSERT_GE(a, 0);
    {
        nuvfd::UniqueFd owner(a);
        ::close(a);  // closing it again fails with EBADF inside the owner
        errno = ENOSPC;
    }
    EXPECT_EQ(ENOSPC, errno);
}

}  // namespace
