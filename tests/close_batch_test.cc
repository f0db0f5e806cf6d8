#include "util/close_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace cairn {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// Descriptors the batch does not hold sit among those it does, as an
// inherited one or a directory the walk opened would: the batch closes
// exactly its own, out of order and across the gaps.
TEST(CloseBatch, ClosesItsOwnAndNoOneElses) {
  std::vector<int> fds;
  for (int i = 0; i < 12; ++i) fds.push_back(openNull());
  std::vector<int> kept = {fds[3], fds[4], fds[9]};
  CloseBatch batch;
  for (size_t i : {11u, 0u, 1u, 2u, 5u, 6u, 7u, 8u, 10u}) batch.add(UniqueFd(fds[i]));
  EXPECT_EQ(batch.size(), 9u);
  for (int fd : fds) EXPECT_TRUE(isOpen(fd)) << fd << " closed before the flush";
  batch.flush();
  EXPECT_EQ(batch.size(), 0u);
  for (int fd : fds) {
    bool own = fd != kept[0] && fd != kept[1] && fd != kept[2];
    EXPECT_EQ(isOpen(fd), !own) << fd;
  }
  for (int fd : kept) ::close(fd);
}

// A full batch closes itself, and whatever is left goes with the batch.
TEST(CloseBatch, FlushesWhenFullAndWhenDestroyed) {
  std::vector<int> fds;
  {
    CloseBatch batch;
    for (size_t i = 0; i < CloseBatch::kMost; ++i) {
      fds.push_back(openNull());
      batch.add(UniqueFd(fds.back()));
    }
    EXPECT_EQ(batch.size(), 0u);
    for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << fd;
    fds.clear();
    for (int i = 0; i < 3; ++i) {
      fds.push_back(openNull());
      batch.add(UniqueFd(fds.back()));
    }
    for (int fd : fds) EXPECT_TRUE(isOpen(fd)) << fd;
  }
  for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << fd;
}

}  // namespace
}  // namespace cairn
