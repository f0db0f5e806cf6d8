#include "util/diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "testutil.h"

namespace cairn {
namespace {

// 2015-06-01 09:05:07 UTC.
constexpr std::time_t kJune = 1433149507;
const char kBerlin[] = "/usr/share/zoneinfo/Europe/Berlin";

// formatDiagnostic sets TZ; every test leaves it as it found it.
class DiagTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(DiagTest, LineInUtc) {
  EXPECT_EQ(formatDiagnostic("Missing arguments", kJune, ""),
            "2015/06/01 09:05:07 Missing arguments\n");
  EXPECT_EQ(formatDiagnostic("x", 0, ""), "1970/01/01 00:00:00 x\n");
  EXPECT_EQ(formatDiagnostic("", kJune, ""), "2015/06/01 09:05:07 \n");
  // 2038 and later must not wrap.
  EXPECT_EQ(formatDiagnostic("late", 4102444799, ""), "2099/12/31 23:59:59 late\n");
}

TEST_F(DiagTest, LineInZoneFile) {
  ASSERT_EQ(::access(kBerlin, R_OK), 0) << "tzdata missing";
  struct Case {
    std::time_t when;
    const char* stamp;
  };
  const Case cases[] = {
      {kJune, "2015/06/01 11:05:07"},       // summer time, UTC+2
      {1420448707, "2015/01/05 10:05:07"},  // winter time, UTC+1
      {1427590799, "2015/03/29 01:59:59"},  // the last second before the change
      {1427590800, "2015/03/29 03:00:00"},  // and the first after it
      {1445734799, "2015/10/25 02:59:59"},  // back again in autumn
      {1445734800, "2015/10/25 02:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatDiagnostic("m", c.when, kBerlin), std::string(c.stamp) + " m\n") << c.when;
  }
  // The zone of one call does not stick to the next.
  EXPECT_EQ(formatDiagnostic("m", kJune, ""), "2015/06/01 09:05:07 m\n");
}

TEST_F(DiagTest, FinalLineFeedEndsTheLine) {
  EXPECT_EQ(formatDiagnostic("-x is not a valid tar flag\n", kJune, ""),
            "2015/06/01 09:05:07 -x is not a valid tar flag\n");
  // Only the last one ends the line; earlier ones are escaped.
  EXPECT_EQ(formatDiagnostic("a\n\n", kJune, ""), "2015/06/01 09:05:07 a\\n\n");
  EXPECT_EQ(formatDiagnostic("\n", kJune, ""), "2015/06/01 09:05:07 \n");
}

TEST_F(DiagTest, ControlBytesStayOnOneLine) {
  std::string line = formatDiagnostic("open a\nb\tc\x1b[0m: no such file", kJune, "");
  EXPECT_EQ(line, "2015/06/01 09:05:07 open a\\nb\\tc\\x1b[0m: no such file\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(EscapeControl, Samples) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text / with ~ symbols", "plain text / with ~ symbols"},
      {"a\nb", "a\\nb"},
      {"a\tb", "a\\tb"},
      {"\x1b", "\\x1b"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\x7f", "\\x7f"},
      {" ", " "},
      // Bytes of 0x80 and above belong to non-ASCII names and stay as they are.
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
      // C1 controls: raw bytes, and the UTF-8 pairs of U+0080 to U+009F,
      // both of whose bytes are escaped.
      {"a\x9b"
       "31mb",
       "a\\x9b31mb"},
      {"\x80\x9f", "\\x80\\x9f"},
      {"a\xc2\x9b"
       "31m",
       "a\\xc2\\x9b31m"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      // U+00A0 and up stay, and so do continuation bytes 0x80-0x9F inside a
      // well-formed sequence (the euro sign is E2 82 AC).
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"\xe2\x82\xac 5", "\xe2\x82\xac 5"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      // Not well-formed: a C1 byte after a cut or overlong sequence is raw.
      {"\xe2\x82", "\xe2\\x82"},
      {"\xe2\x82x", "\xe2\\x82x"},
      {"\xc0\x9b", "\xc0\\x9b"},
      {"\xe0\x82\x9b", "\xe0\\x82\\x9b"},
      {"\xed\xa0\x80", "\xed\xa0\\x80"},  // a surrogate
      {"\xc2", "\xc2"},
      {"\xff\xa0", "\xff\xa0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControl(c.in), c.want);
  }
  // Every control byte is escaped, so none survives.
  for (int b = 0x80; b < 0xA0; ++b) {
    EXPECT_EQ(escapeControl(std::string(1, static_cast<char>(b))).front(), '\\') << b;
    std::string pair = escapeControl(std::string{'\xc2', static_cast<char>(b)});
    EXPECT_EQ(pair.find_first_of(std::string("\x80\x81\x9b\x9f\xc2")), std::string::npos) << b;
  }
  for (int b = 0; b < 0x20; ++b) {
    std::string out = escapeControl(std::string(1, static_cast<char>(b)));
    EXPECT_EQ(out.front(), '\\') << b;
    EXPECT_EQ(out.find_first_of(std::string("\0\n\r\t\x1b", 5)), std::string::npos) << b;
  }
}

TEST_F(DiagTest, ZoneFileForTz) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"UTC", ""},
      {"Europe/Berlin", kBerlin},
      {"No/Such_Zone", ""},
      // A rule string names no file, so it means UTC too.
      {"CET-1CEST,M3.5.0,M10.5.0/3", ""},
      // Files under the zone directory that are no zone files.
      {"zone.tab", ""},
      {"Europe", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zoneFileFor(c.tz), c.want) << "TZ=\"" << c.tz << "\"";
  }
}

// A zone name that is no regular file is not read: a FIFO would otherwise
// wait for a writer for ever, and a run that is failing would hang.
TEST_F(DiagTest, ZoneFileThatIsNoRegularFileIsNotRead) {
  TempDir dir;
  std::string fifo = dir.file("zone");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(zoneFileFor(fifo.c_str()), "");
  EXPECT_EQ(zoneFileFor("/dev/null"), "");
  EXPECT_EQ(zoneFileFor(dir.path().c_str()), "");
}

TEST_F(DiagTest, ZoneFileForUnsetTz) {
  if (::access("/etc/localtime", R_OK) != 0) GTEST_SKIP() << "no /etc/localtime here";
  ::unsetenv("TZ");
  EXPECT_EQ(zoneFileFor(std::getenv("TZ")), "/etc/localtime");
}

TEST_F(DiagTest, UnknownZoneFallsBackToUtc) {
  EXPECT_EQ(formatDiagnostic("m", kJune, zoneFileFor("No/Such_Zone")), "2015/06/01 09:05:07 m\n");
  EXPECT_EQ(formatDiagnostic("m", kJune, zoneFileFor("UTC")), "2015/06/01 09:05:07 m\n");
  EXPECT_EQ(formatDiagnostic("m", kJune, zoneFileFor("Europe/Berlin")), "2015/06/01 11:05:07 m\n");
}

TEST(Fatal, WritesLineAndExits) {
  EXPECT_EXIT(
      {
        ::setenv("TZ", "UTC", 1);
        fatal("open x: no such file or directory");
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "open x: no such file or directory\n$");
}

}  // namespace
}  // namespace cairn
