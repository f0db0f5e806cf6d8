// The temporaries that SIGINT, SIGTERM and SIGHUP remove before they end
// the process: the archive's in creation, extraction's replacements. The
// handler can use only what is async-signal-safe, so the record is a fixed
// table of entries, each a directory descriptor and a name in static
// storage, published through one atomic word.
#pragma once

#include <signal.h>

#include <climits>
#include <cstddef>

namespace cairn {

// Extraction's temporaries (".cairn-PID.xxxxxxxxxxxx") at once at most, and their
// longest name, its NUL aside.
inline constexpr size_t kMostTemporaries = 4096;
inline constexpr size_t kShortNameMax = 39;
// The archive's temporary in creation takes one of these, its name up to a
// directory entry's.
inline constexpr size_t kLongEntries = 2;
inline constexpr size_t kLongNameMax = NAME_MAX;

// Installs, once, the handlers that remove every recorded temporary and
// then end the process as the signal would have. A signal ignored when they
// are installed (nohup) stays ignored.
void installStopHandlers();

// One entry of the table, held while a temporary may exist under its name.
// Any thread may hold entries; each is used by one thread at a time.
class StopRemoval {
 public:
  StopRemoval() = default;
  ~StopRemoval() { release(); }
  StopRemoval(StopRemoval&& other) noexcept : index_(other.index_) { other.index_ = -1; }
  StopRemoval& operator=(StopRemoval&& other) noexcept;
  StopRemoval(const StopRemoval&) = delete;
  StopRemoval& operator=(const StopRemoval&) = delete;

  // Records that `name` in `dirFd` (AT_FDCWD: the working directory) is
  // about to be made, in an entry of the table, short or long as the name
  // needs; false when every such entry is taken. Called just before the
  // system call that makes the name, and made() just after, with whether
  // it did: a stop on another thread in between waits for that call, so
  // nothing but the call may lie between the two. Not made, the entry is
  // free again. `dirFd` stays open until release(). A thread that asks
  // once a stop is under way waits for the end of the process.
  bool making(int dirFd, const char* name);
  void made(bool there);
  bool recorded() const { return index_ >= 0; }

  // The name needs no removal any more (renamed, or removed): the entry is
  // free again. Should a stop have taken it, the process is ending, and
  // this thread waits for that rather than close the descriptor.
  void release();

 private:
  int index_ = -1;
};

// Holds the stop signals on this thread while a name changes from one
// file to another, so that a stop on it waits until the name holds one.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

}  // namespace cairn
