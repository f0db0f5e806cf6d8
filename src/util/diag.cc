#include "util/diag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cairn {
namespace {

// Opened without blocking and read only when it is a regular file, so a TZ
// that names a FIFO or a device cannot hang a run that is failing.
bool isZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char magic[4];
  ssize_t n = regular ? ::read(fd, magic, sizeof magic) : 0;
  ::close(fd);
  return n == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = at(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return len;
}

// Broken-down UTC by arithmetic alone. The C library's gmtime would load
// the zone that TZ names on its first call, and wait on it if it is a FIFO.
std::tm utcTime(std::time_t when) {
  using namespace std::chrono;
  sys_seconds t{seconds{when}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  return tm;
}

void appendHexEscape(std::string& out, unsigned char c) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out += buf;
}

}  // namespace

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Well-formed UTF-8 stays as it is, except the C1 controls U+0080 to
      // U+009F (C2 80 to C2 9F), whose two bytes are both escaped. A byte
      // outside well-formed UTF-8 is escaped when it is a C1 control itself.
      size_t len = utf8Length(text.substr(i));
      if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
        appendHexEscape(out, c);
        appendHexEscape(out, static_cast<unsigned char>(text[i + 1]));
      } else if (len > 0) {
        out.append(text.substr(i, len));
      } else if (c <= 0x9F) {
        appendHexEscape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      i += len > 0 ? len : 1;
      continue;
    }
    ++i;
    if (c >= 0x20 && c != 0x7F) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        appendHexEscape(out, c);
    }
  }
  return out;
}

std::string zoneFileFor(const char* tz) {
  if (tz == nullptr) return isZoneFile("/etc/localtime") ? "/etc/localtime" : "";
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (name.empty() || name == "UTC") return "";
  if (name.front() == '/') {
    std::string path(name);
    return isZoneFile(path) ? path : "";
  }
  for (const char* dir :
       {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"}) {
    std::string path = std::string(dir) + std::string(name);
    if (isZoneFile(path)) return path;
  }
  return "";
}

std::string formatDiagnostic(std::string_view message, std::time_t when,
                             const std::string& zoneFile) {
  std::tm tm{};
  bool local = false;
  if (!zoneFile.empty()) {
    // Hand the chosen file to the C library's zone code.
    std::string value = ":" + zoneFile;
    if (::setenv("TZ", value.c_str(), 1) == 0) {
      ::tzset();
      local = ::localtime_r(&when, &tm) != nullptr;
    }
  }
  if (!local) tm = utcTime(when);

  bool endsLine = !message.empty() && message.back() == '\n';
  if (endsLine) message.remove_suffix(1);

  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line += escapeControl(message);
  line.push_back('\n');
  return line;
}

void fatal(std::string_view message) {
  std::string line = formatDiagnostic(message, std::time(nullptr), zoneFileFor(std::getenv("TZ")));
  const char* p = line.data();
  size_t left = line.size();
  // One write request; only a partial write or an interruption repeats it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(1);
}

}  // namespace cairn
