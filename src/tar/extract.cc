#include "tar/tar.h"

namespace cairn {

void untarDir(const std::string& archive) {
  (void)archive;
  fatal("extraction is not available in this build");
}

}  // namespace cairn
