// The archives GNU tar, bsdtar and Python's tarfile made for the fuzz corpus,
// read through ArchiveReader, must hold what tests/golden/peer_members.tsv
// pins for them: each member's name, typeflag, size, content digest and link
// target, as tarfile read them once. So reading these dialects is checked
// whatever peers are installed, and at the reader, apart from extraction's
// rules (which refuse, for one, a member whose parent is missing).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive_testutil.h"
#include "memory_stream.h"
#include "testutil.h"

namespace cairn {
namespace {

const std::string kTestsDir = CAIRN_TESTS_DIR;

// One line of the pinned data.
struct PinnedMember {
  std::string name;
  std::string typeflag;  // "NUL" for a zero byte
  int64_t size = 0;
  std::string sha256;    // "-": no content
  std::string linkname;  // "-": none
  std::string why;       // why cairn's reading differs from tarfile's, if it does
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Archive name -> its members in order.
std::map<std::string, std::vector<PinnedMember>> pinnedMembers() {
  std::map<std::string, std::vector<PinnedMember>> out;
  std::istringstream in(readFile(kTestsDir + "/golden/peer_members.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = splitTabs(line);
    EXPECT_TRUE(f.size() == 6 || f.size() == 7) << line;
    if (f.size() < 6) continue;
    out[f[0]].push_back({f[1], f[2], std::stoll(f[3]), f[4], f[5], f.size() == 7 ? f[6] : ""});
  }
  return out;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits the first block.
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(PeerArchives, EveryPeerArchiveIsPinned) {
  std::set<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(kTestsDir + "/fuzz/corpus/reader")) {
    std::string name = e.path().filename().string();
    for (const char* peer : {"gnu-", "bsdtar-", "py-"}) {
      if (name.starts_with(peer)) found.insert(name);
    }
  }
  std::set<std::string> pinned;
  for (const auto& [archive, members] : pinnedMembers()) pinned.insert(archive);
  EXPECT_FALSE(found.empty());
  EXPECT_EQ(pinned, found);
}

TEST(PeerArchives, ReaderGivesThePinnedMembers) {
  for (const auto& [archive, pinned] : pinnedMembers()) {
    std::string data = readFile(kTestsDir + "/fuzz/corpus/reader/" + archive);
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(archive + (seekable ? ", file" : ", pipe"));
      StringInputStream in(data, seekable, seekable ? SIZE_MAX : 61);
      tartest::ReadResult got = tartest::readWholeArchive(in);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.members.size(), pinned.size()) << testing::PrintToString(got.names());
      for (size_t i = 0; i < pinned.size(); ++i) {
        const PinnedMember& want = pinned[i];
        const EntryHeader& h = got.members[i].header;
        const std::string& content = got.members[i].content;
        SCOPED_TRACE(want.name + (want.why.empty() ? "" : " (" + want.why + ")"));
        EXPECT_EQ(h.name, want.name);
        EXPECT_EQ(h.typeflag == '\0' ? std::string("NUL") : std::string(1, h.typeflag),
                  want.typeflag);
        EXPECT_EQ(h.size, want.size);
        EXPECT_EQ(h.linkname, want.linkname == "-" ? "" : want.linkname);
        if (want.sha256 == "-") {
          EXPECT_EQ(content, "");
        } else {
          EXPECT_EQ(static_cast<int64_t>(content.size()), want.size);
          EXPECT_EQ(sha256Hex(content), want.sha256);
        }
      }
    }
  }
}

}  // namespace
}  // namespace cairn
