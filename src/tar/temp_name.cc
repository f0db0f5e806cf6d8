/*
 * Builds the name from the cut stem and six random bytes, falling back on the process id and a
 * counter when getrandom cannot fill them without waiting.
 */
#include "tar/temp_name.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>

namespace cairn {
namespace {

constexpr size_t kBaseInTempName = 200;
// 1 + 200 + 1 + 12 = 214 bytes, within Linux's NAME_MAX of 255.
constexpr size_t kTempNameMax = 1 + kBaseInTempName + 1 + 12;
static_assert(kTempNameMax <= NAME_MAX, "a temporary's name fits a directory entry");

}  // namespace

std::string temporaryName(std::string_view stem) {
  static std::atomic<unsigned> counter{0};
  unsigned char bits[6];
  if (::getrandom(bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Within one process only the counter changes, so these digits differ from call to call until
    // it wraps.
    unsigned long long mix = (static_cast<unsigned long long>(::getpid()) << 20) ^
                             counter.fetch_add(1, std::memory_order_relaxed);
    for (unsigned char& b : bits) {
      b = static_cast<unsigned char>(mix);
      mix >>= 8;
    }
  }
  std::string name = "." + std::string(stem.substr(0, kBaseInTempName)) + ".";
  for (unsigned char b : bits) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

}  // namespace cairn
