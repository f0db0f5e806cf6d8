// The effects of creation for one entry at its turn: its status taken, what
// it is opened as, and its member written.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/writer.h"
#include "tar/tar.h"
#include "util/close_batch.h"
#include "util/error.h"
#include "util/fd.h"

namespace cairn {

// Regular files are opened without following a link (a link swapped in
// since the listing fails with ELOOP and is archived as a link), without
// waiting for a writer (a FIFO swapped in) and without becoming the
// controlling terminal (a tty swapped in).
inline constexpr int kOpenFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
inline constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One directory's entries as the listing gave them. For each entry the
// buffer holds its listed type (one byte), its name and a NUL, so an entry
// costs its name and two bytes; its status is taken only at its turn.
struct Listing {
  std::vector<char> bytes;
  size_t next = 0;
  size_t files = 0;  // entries listed as regular files
};

// A directory on the path from the source to the entry being archived.
struct Level {
  UniqueFd fd;
  size_t pathLen = 0;      // length of its walk path
  size_t memberStart = 0;  // childMemberStart of its walk path
  Listing listing;
};

// The files the walk leaves out: the archive being written, and the file
// its commit replaces (the same one where it is written in place).
struct LeftOut {
  dev_t archiveDev = 0;
  ino_t archiveIno = 0;
  dev_t replacedDev = 0;
  ino_t replacedIno = 0;

  bool holds(const struct stat& st) const {
    return (st.st_ino == archiveIno && st.st_dev == archiveDev) ||
           (st.st_ino == replacedIno && st.st_dev == replacedDev);
  }
};

// What the walk keeps across its levels. The walk's alone.
struct Walk {
  LeftOut leftOut;
  // How far apart two change times must be for the later change to show:
  // the kernel's coarse clock, which stamps them, where the file system
  // records nanoseconds; whole seconds, with a margin, where it may not.
  struct timespec fineGranularity {};
  // The device last seen to record nanoseconds.
  bool fineTimesSeen = false;
  dev_t fineTimesDev = 0;
  std::string top;   // the source as typed
  std::string path;  // walk path of the entry at hand
  // The last member name's bytes, kept for the next, so naming a member
  // allocates nothing.
  std::string memberNameBytes;
  // The walk's own stack, one level per open directory, so depth is bounded
  // by the descriptors the process may hold, never by the call stack.
  std::vector<Level> levels;
  // Files read at their turns and directories left, closed a batch at a
  // time.
  CloseBatch doneWith;

  uint8_t copyBuf[kCopyChunk];
  // getdents64 places 8-aligned records; reading them needs an aligned buffer.
  static constexpr size_t kListBuffer = 4096;
  alignas(8) uint8_t listBuf[kListBuffer];
};

// What a turn tells, and asks of, whatever works beside the walk: the
// read-ahead engine. Callbacks rather than virtual functions, since
// freeDescriptors is called with no descriptor to spare, and a sanitizer's
// check of a virtual call needs one.
struct TurnHooks {
  // A regular file, not the archive, met at its turn, before its member
  // is written.
  std::function<void(int64_t size)> fileAtTurn;
  // An open at a turn failed for the descriptor limit. Frees the
  // descriptors held beside the walk; true when the open is worth trying
  // once more.
  std::function<bool()> freeDescriptors;
};

// Writes the header of the directory open at `fd`, whose status is `st` and
// walk path w.path, to `out`, lists it and makes it the walk's innermost
// level.
Error enterDirectory(Walk& w, ArchiveWriter& out, UniqueFd fd, const struct stat& st);

// An entry that is not a directory, as its turn found it: its status,
// taken without following a link, and its content, either open at `fd` or
// read ahead whole into `ahead`; neither for links, devices and FIFOs.
struct OpenedEntry {
  static OpenedEntry statusOnly(const struct stat& st) { return {&st, -1, nullptr, {}, nullptr}; }
  static OpenedEntry opened(const struct stat& st, int fd) {
    return {&st, fd, nullptr, {}, nullptr};
  }
  static OpenedEntry readAhead(const struct stat& st, const uint8_t* data,
                               const struct timespec& readAt, std::atomic<bool>& returned) {
    return {&st, -1, data, readAt, &returned};
  }

  const struct stat* st = nullptr;
  int fd = -1;
  const uint8_t* ahead = nullptr;
  struct timespec readAt {};  // with `ahead`: when its reading began
  // With `ahead`: the bytes are lent to the archive's output, which sets
  // this once it no longer needs them.
  std::atomic<bool>* returned = nullptr;
};

// The one way a member is made from an entry that is not a directory, at
// w.path, named `name` in the directory open at `dirFd`, and written to
// `out`. The archive itself is left out.
Error writeMember(Walk& w, ArchiveWriter& out, int dirFd, const char* name, const OpenedEntry& e);

// One entry of the innermost level, at its turn, its member written to
// `out`: its status is taken now, and what is there now is what its member
// describes. A directory becomes the innermost level; an entry gone by now
// is left out. `ahead`, when not null, is the entry as a worker read it
// ahead of its turn (OpenedEntry::readAhead): its member is written from
// that only if the entry is still the one that was read, and changed last
// long enough before the read that a change since would show.
Error archiveEntry(Walk& w, ArchiveWriter& out, const TurnHooks& beside, unsigned char listedType,
                   const char* name, const OpenedEntry* ahead);

}  // namespace cairn
