#include "tar/extract.h"

#include <gtest/gtest.h>

namespace cairn {
namespace {

TEST(IsWithinRoot, Table) {
  struct Case {
    const char* root;
    const char* target;
    bool within;
  } cases[] = {
      {"/tmp/x", "/tmp/x", true},
      {"/tmp/x", "/tmp/x/a", true},
      {"/tmp/x/", "/tmp/x/a/b", true},
      {"/tmp/x", "/tmp/xy", false},  // a sibling sharing the prefix
      {"/tmp/x", "/tmp", false},
      {"/tmp/x", "/x", false},
      {"/tmp/x", "/tmp/x/../y", false},
      {"/tmp//x/.", "/tmp/x/f", true},
      {"/", "/", true},
      {"/", "/etc/passwd", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWithinRoot(c.root, c.target), c.within) << c.root << " " << c.target;
  }
}

}  // namespace
}  // namespace cairn
