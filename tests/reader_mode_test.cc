// memberFileMode: what a member's header makes of its kind and bits.
#include "reader_testutil.h"

namespace cairn {
namespace {

using namespace readertest;

std::string describe(const FileMode& m) {
  char perm[8];
  std::snprintf(perm, sizeof perm, "%04o", m.perm);
  return std::string(perm) + (m.directory ? " dir" : "");
}

TEST(MemberFileMode, Table) {
  struct Case {
    int64_t mode;
    char typeflag;
    const char* want;
  };
  const Case cases[] = {
      {0104755, '0', "4755"},
      {0100644, '1', "0644"},
      {040755, '0', "0755 dir"},
      {0755, '5', "0755 dir"},
      {041777, '0', "1777 dir"},
      {02750, '6', "2750"},
      {0120777, '0', "0777"},
      {0140755, '0', "0755"},
      {0170755, '0', "0755"},                          // no such file type
      {0240755, '5', "0755 dir"},                      // only the typeflag says so
      {0240755, '0', "0755"},                          // type bits beyond 040000
      {(int64_t{1} << 32) | 040700, '0', "0700 dir"},  // bits above 32 ignored
      {07777, 'x', "7777"},
      {0755, 'D', "0755 dir"},  // GNU incremental directory
  };
  for (const Case& c : cases) {
    EntryHeader h;
    h.mode = c.mode;
    h.typeflag = c.typeflag;
    EXPECT_EQ(describe(memberFileMode(h)), c.want)
        << "mode " << std::oct << c.mode << " typeflag " << c.typeflag;
  }
  // A name ending in "/" makes a directory of a regular file only, as tars
  // before POSIX wrote directories.
  const std::tuple<char, const char*, const char*> byName[] = {
      {'0', "d/", "0755 dir"}, {'\0', "a/d/", "0755 dir"}, {'0', "d", "0755"},
      {'\0', "d/.", "0755"},   {'2', "d/", "0755"},        {'7', "d/", "0755"},
  };
  for (const auto& [typeflag, name, want] : byName) {
    EntryHeader h;
    h.mode = 0755;
    h.typeflag = typeflag;
    h.name = name;
    EXPECT_EQ(describe(memberFileMode(h)), want) << name << " typeflag " << int(typeflag);
  }
}

}  // namespace
}  // namespace cairn
