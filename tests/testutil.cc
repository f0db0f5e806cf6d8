/*
 * Builds the scratch state tests run against and inspects the results: temporary directories,
 * small files, digests and the state of other threads. RootDirTest ties the directory helpers
 * together: its setup makes and opens "top" inside a TempDir, and its teardown removes that tree
 * before the TempDir's own destructor clears the rest. The digest code pads a message to whole
 * blocks and folds them one by one into eight state words.
 */
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace cairn {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cairn_test.XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `tmpl` is the real path only once
  // this succeeds.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
  path_ = tmpl;
}

void removeTree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  std::vector<std::string> names;  // of the directories entered below `path`
  while (fd >= 0) {
    // Everything but directories goes; the first directory is entered.
    std::string sub;
    // closedir closes the descriptor it was given, and `fd` is still needed for the calls relative
    // to it, so the listing gets a duplicate.
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) {
      ::close(fd);
      break;
    }
    ::rewinddir(d);
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Without following links, a symlink to a directory counts as a plain entry and is unlinked;
      // its target stays untouched.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        sub = name;
        break;
      }
      ::unlinkat(fd, name.c_str(), 0);
    }
    ::closedir(d);
    if (!sub.empty()) {
      int next = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
      // `names` ends with the name of the directory `fd` is open on, and is empty when that is
      // `path` itself. With a/b below `path` it holds a, b; climbing removes b from a, pops it and
      // scans a afresh.
      names.push_back(sub);
      continue;
    }
    if (names.empty()) {
      ::close(fd);
      break;
    }
    // Empty now: back up, and it goes. One that stays ends the removal
    // rather than being entered again.
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up >= 0 && ::unlinkat(up, names.back().c_str(), AT_REMOVEDIR) != 0) {
      ::close(up);
      up = -1;
    }
    names.pop_back();
    fd = up;
  }
  ::rmdir(path.c_str());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which would terminate the
  // program from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string fileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

bool putFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. fchmod is needed because the umask limits the mode given to
  // open, and an existing file keeps its old one.
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            ::fchmod(fd, mode) == 0;
  return ::close(fd) == 0 && ok;
}

std::vector<std::string> directoryNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  // For /proc/self/fd the list includes the descriptor this listing itself holds, so only
  // differences between two such counts are meaningful.
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

constexpr std::array<uint32_t, 64> kSha256Rounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must lie in 1 to 31: with 0 the left shift would be by 32, which is undefined.
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256Block(std::array<uint32_t, 8>& h, const uint8_t* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // Bytes are taken big-endian: 61 62 63 80 in hex becomes 0x61626380.
    w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
           uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (size_t i = 0; i < 64; ++i) {
    uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                  kSha256Rounds[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from the last variable back so each takes its neighbour's old value; `e`
    // needs `d` before `d` is overwritten.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // The message, a one bit, zeros, and its length in bits: whole blocks.
  std::string m(data);
  // 3 bytes pad to one block of 64. 56 bytes become 57 here, so the zeros run to 120 and the
  // length ends a second block.
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (8 * i));
  for (size_t off = 0; off < m.size(); off += 64) {
    sha256Block(h, reinterpret_cast<const uint8_t*>(m.data()) + off);
  }
  std::string hex;
  for (uint32_t v : h) {
    char buf[9];
    // The zero padding keeps each word at eight digits, 64 in all.
    std::snprintf(buf, sizeof buf, "%08x", v);
    hex += buf;
  }
  return hex;
}

std::string dirChain(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i == 0 ? "d" : "/d";
  return s;
}

void RootDirTest::SetUp() {
  std::string top = dir_.file("top");
  ASSERT_EQ(::mkdir(top.c_str(), 0755), 0);
  root_ = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_, 0);
}

void RootDirTest::TearDown() {
  ::close(root_);
  // Teardown runs even when a setup assertion failed, so `root_` may still be -1 and "top" absent.
  removeTree(dir_.file("top"));
}

bool sleepsInCall(pid_t tid, const std::atomic<bool>& done, std::initializer_list<long> calls) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done.load() && std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    long call = -1;
    // A thread that is running shows a word instead of a number, so extraction fails and the
    // search is skipped; the file is reopened each round for a fresh state.
    if (in >> call && std::find(calls.begin(), calls.end(), call) != calls.end()) return true;
    std::this_thread::yield();
  }
  return false;
}

}  // namespace cairn
