// Replacing an entry already at a member's name: the new content is
// written to a temporary beside it, which takes the name by an exchange
// once complete (at once, or when committed later) or is discarded.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tar/extract_content.h"
#include "tar/extract_plan.h"
#include "tar/extraction.h"
#include "util/error.h"

namespace cairn {

// New content for an entry already at a member's name, complete and closed
// in a temporary beside it, which takes the name once committed.
struct Replacement {
  std::string dir;     // the directory, relative to the root
  std::string temp;    // the temporary's name in it; empty: nothing to commit
  std::string name;    // the entry's name in it
  std::string target;  // as messages show it
  std::string path;    // the member's, relative to the root
  // The temporary's key in the record of made files, for when it has the
  // name: from its own status, taken before it was closed.
  std::optional<uint64_t> made;
  bool pending() const { return !temp.empty(); }
};

// The entry a member's new content replaces, as the maker found it.
struct ReplacedEntry {
  int dirFd = -1;     // its directory, opened beneath the root
  std::string dir;    // that directory relative to the root: "." for the root
  std::string name;   // its name there
  struct stat st {};  // its status, taken without following a link
  // A regular file of one name this process may write: the new content
  // keeps its owner and permission bits.
  bool keep = false;
};

// Writes `content` for member `plan` to a temporary beside `e`, which
// replaces it at once or, with `defer`, once the Replacement returned is
// committed. Nothing is written through what is there, with one exception:
// where `keep` holds and the directory refuses a temporary, the file is
// rewritten in place, and a member failing part-way leaves it part-written.
// A temporary that fails is removed.
Result<Replacement> writeBeside(const Extraction& x, const ReplacedEntry& e, const MemberPlan& plan,
                                FileContent& content, bool defer);

// Gives a deferred replacement its name; discardReplacement removes it.
Error commitReplacement(const Extraction& x, const Replacement& r);
void discardReplacement(const Extraction& x, const Replacement& r);

}  // namespace cairn
