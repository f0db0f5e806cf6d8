// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/stream.h"

namespace cairn {

// n bytes that differ from one to the next and are never zero; `seed`
// shifts the sequence, so two patterns of one length differ.
inline std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('!' + (i * 7 + static_cast<size_t>(seed) * 13) % 90);
  return s;
}

// The SHA-256 digest of `data` in lower-case hex, as sha256sum prints it:
// content digests pinned in the tree are checked with it.
std::string sha256Hex(std::string_view data);

// True once thread `tid` of this process sleeps in the kernel in one of
// the system calls `calls` (SYS_* numbers), as /proc shows it; false once
// `done` says it got past them, or should neither come within a minute.
// How a test sees a thread held where it wants it, without timing.
bool sleepsInCall(pid_t tid, const std::atomic<bool>& done, std::initializer_list<long> calls);

// Counts write calls, failed ones included, so a test can see that nothing
// was even tried after a failure.
class CountingOutputStream final : public OutputStream {
 public:
  explicit CountingOutputStream(OutputStream& inner) : inner_(inner) {}
  Error write(Bytes data) override {
    ++calls;
    return inner_.write(data);
  }
  int calls = 0;

 private:
  OutputStream& inner_;
};

// The bytes of the file at `path`, or "<missing>" when it cannot be opened.
std::string fileContent(const std::string& path);

// Makes (or truncates) the file at `path` holding `data`, with bits `mode`;
// false on any failure.
bool putFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// The names in the directory `dir`, sorted, without "." and "..".
std::vector<std::string> directoryNames(const std::string& dir);

// Removes the directory `path` and everything beneath it a level at a time,
// through descriptors, climbing back by "..": as fast at 10,000 levels as
// at ten, where a removal by whole paths takes time that grows with the
// square of the depth. Nothing may change the tree meanwhile.
void removeTree(const std::string& path);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// "d/d/.../d", `levels` of them: 3,000 make a path 5,999 bytes long.
std::string dirChain(int levels);

// For tests that open paths beneath a directory: "top", made in a fresh
// temporary directory and opened O_PATH as `root_`, is removed after the
// test with everything beneath it, however deep.
class RootDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  TempDir dir_;
  int root_ = -1;
};

}  // namespace cairn
