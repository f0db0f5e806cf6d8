// Replacing an entry already at a member's name: the new content is
// written to a temporary beside it, which takes the name by an exchange
// once complete (at once, or when committed later) or is discarded. Every
// temporary is recorded for a stop to remove.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tar/extract_content.h"
#include "tar/extract_plan.h"
#include "tar/extraction.h"
#include "tar/stop_signals.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/mutex.h"

namespace cairn {

// A count of things held at once, taken and given back by any thread
// without waiting: take() fails when all are out.
class Bound {
 public:
  explicit Bound(int n) : total_(n), left_(n) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

  int total() const { return total_; }
  int inUse() const { return total_ - left_.load(std::memory_order_relaxed); }
  bool take() {
    if (left_.fetch_sub(1, std::memory_order_acq_rel) > 0) return true;
    left_.fetch_add(1, std::memory_order_acq_rel);
    return false;
  }
  void give() { left_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  const int total_;
  std::atomic<int> left_;
};

// A directory held open for the temporaries made in it beside the lanes,
// shared by them until the last is committed or removed: a stop removes
// each through it. Counted in `holds` while it lives.
struct HeldDirectory {
  HeldDirectory(UniqueFd f, const struct stat& st, Bound* b)
      : fd(std::move(f)), dev(st.st_dev), ino(st.st_ino), holds(b) {}
  ~HeldDirectory() { holds->give(); }
  HeldDirectory(const HeldDirectory&) = delete;
  HeldDirectory& operator=(const HeldDirectory&) = delete;

  UniqueFd fd;
  dev_t dev;
  ino_t ino;
  Bound* holds;
};

// The directories one lane held lately, for its next files: those of one
// directory go down one lane, so they share them. Guarded, since the
// reading thread may make a lane's queued files itself, from the other end
// of its queue: a few are kept, not one.
class HoldCache {
 public:
  static constexpr size_t kKept = 4;

  // The directory open at `fd` (identity `st`) held: one held lately when
  // it is that directory, else `fd` itself, taken over, when `holds`
  // allows one more; nullptr when it does not.
  std::shared_ptr<HeldDirectory> hold(UniqueFd& fd, const struct stat& st, Bound& holds)
      CAIRN_EXCLUDES(mu_);
  void clear() CAIRN_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::shared_ptr<HeldDirectory> kept_[kKept] CAIRN_GUARDED_BY(mu_);  // most recent first
};

// What a replacement made beside the lanes takes until it is committed or
// removed: one of the temporaries of `temps`, and its directory held open
// through the making lane's `cache`, counted in `holds`.
struct Deferral {
  Bound* temps;
  Bound* holds;
  HoldCache* cache;
};

// What a temporary holds while it is there: its entry in the stop table
// and, beside the lanes, its directory and its place in the bound of
// temporaries. All are given back when this goes; the temporary itself is
// not removed by that.
class TemporaryHold {
 public:
  TemporaryHold() = default;
  ~TemporaryHold() { reset(); }
  TemporaryHold(TemporaryHold&& other) noexcept;
  TemporaryHold& operator=(TemporaryHold&& other) noexcept;
  TemporaryHold(const TemporaryHold&) = delete;
  TemporaryHold& operator=(const TemporaryHold&) = delete;

  void reset();

  int dirFd = AT_FDCWD;  // the temporary's directory
  std::shared_ptr<HeldDirectory> dir;
  // After `dir`: released before the descriptor it names closes.
  StopRemoval removal;
  Bound* temps = nullptr;  // the one it took
};

// New content for an entry already at a member's name, complete and closed
// in a temporary beside it, which takes the name once committed. With no
// temporary, nothing is left to commit; with `alone` as well, nothing was
// done: the member is to be made once every lane is idle, as in a run
// alone (no temporary or directory could be held for it, or its file is to
// be rewritten in place).
struct Replacement {
  std::string dir;       // the directory, relative to the root
  std::string temp;      // the temporary's name in it; empty: nothing to commit
  std::string name;      // the entry's name in it
  std::string target;    // as messages show it
  std::string path;      // the member's, relative to the root
  bool wasMade = false;  // the entry replaced is a file this run made
  // The temporary's key in the record of made files, for when it has the
  // name: from its own status, taken before it was closed.
  std::optional<uint64_t> made;
  bool alone = false;
  TemporaryHold hold;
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
  // A file this run made: the new content takes the member's bits.
  bool made = false;
  // The descriptor of `dirFd`, which a directory held for the temporary
  // may take over; nullptr for the root's own entries.
  UniqueFd* dirOwner = nullptr;
};

// Writes `content` for member `plan` to a temporary beside `e`, which
// replaces it at once or, with `defer`, once the Replacement returned is
// committed. Nothing is written through what is there, with one exception:
// where `keep` holds and the directory refuses a temporary, the file is
// rewritten in place, and a member failing part-way leaves it part-written
// (never with `defer`: that is left `alone`). A temporary that fails is
// removed.
Result<Replacement> writeBeside(const Extraction& x, ReplacedEntry& e, const MemberPlan& plan,
                                FileContent& content, const Deferral* defer);

// The directory a commit last found at its path, so that the commits of
// one directory at one drain look once.
struct CommitCheck {
  std::shared_ptr<HeldDirectory> found;
};

// A deferred replacement's commit, in steps that let commits at different
// places run side by side. checkReplacement: the directory held since the
// temporary was made must still be the one at its path beneath the root,
// as one moved out is never written through. exchangeReplacement gives the
// new content its name and leaves the entry it replaced under the
// temporary's (where names cannot be exchanged, it renames over it); on a
// failure it removes the temporary. putBackReplacement exchanges the two
// again, for a commit that must not stand; replacementStands records a
// commit that does, before any later member is made. discardReplacement
// removes what is under the temporary's name: the temporary of one not to
// be committed, or the entry replaced by one that stands. Any thread may
// call them but checkReplacement, which the commits of a drain call in
// archive order, and replacementStands.
Error checkReplacement(const Extraction& x, const Replacement& r, CommitCheck& check);
Error exchangeReplacement(Replacement& r);
void putBackReplacement(Replacement& r);
void replacementStands(const Extraction& x, const Replacement& r);
void discardReplacement(Replacement& r);

}  // namespace cairn
