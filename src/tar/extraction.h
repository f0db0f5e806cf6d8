// What one extraction run knows besides the member at hand, shared by
// whichever thread makes a member.
#pragma once

#include <sys/types.h>

#include <string>

#include "tar/made_record.h"

namespace cairn {

// Set before the first member and not changed after, but for `made`, which
// guards itself.
struct Extraction {
  std::string cleanRoot;
  // Resolution must stay beneath the working directory: false at "/",
  // where everything is beneath it and links are followed as they lead.
  bool beneath = true;
  // The input's identity, so no member overwrites the archive being read.
  bool inputKnown = false;
  dev_t inputDev = 0;
  ino_t inputIno = 0;
  mode_t umask = 0;
  mutable MadeEntries made;
};

}  // namespace cairn
