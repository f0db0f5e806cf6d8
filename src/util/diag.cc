#include "util/diag.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cairn {
namespace {

void (*g_beforeExit)(void*) = nullptr;
void* g_beforeExitArg = nullptr;

bool isZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4];
  ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

}  // namespace

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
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
      default: {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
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
  if (!local) ::gmtime_r(&when, &tm);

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
  if (g_beforeExit != nullptr) {
    auto hook = g_beforeExit;
    g_beforeExit = nullptr;  // a failure inside the hook must not recurse
    hook(g_beforeExitArg);
  }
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

void setBeforeExit(void (*hook)(void*), void* arg) {
  g_beforeExit = hook;
  g_beforeExitArg = arg;
}

}  // namespace cairn
