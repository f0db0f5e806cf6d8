// The effects of creation for one entry at its turn: its status taken, what
// it is opened as, and its member written.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/writer.h"
#include "tar/create_engine.h"
#include "tar/tar.h"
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
  size_t pathLen = 0;  // length of its walk path
  Listing listing;
  // Files of this level read ahead, in listing order (those before
  // aheadFirst are past their turn), and where in the listing the next
  // candidate starts. The slots are the ReadAhead's, shared with the
  // workers' jobs, which may still hold one the walk took back.
  std::vector<ReadAheadSlot*> ahead;
  size_t aheadFirst = 0;
  size_t aheadNext = 0;
};

using Clock = std::chrono::steady_clock;

// What the walk keeps across its levels. The walk's alone: workers see
// only their slots and the ReadAhead.
struct Walk {
  ArchiveWriter* writer = nullptr;
  ArchiveSink* sink = nullptr;  // what the writer writes to
  dev_t archiveDev = 0;
  ino_t archiveIno = 0;
  std::string top;   // the source as typed
  std::string path;  // walk path of the entry at hand
  // The walk's own stack, one level per open directory, so depth is bounded
  // by the descriptors the process may hold, never by the call stack.
  std::vector<Level> levels;

  // Read ahead: the workers, started at the first directory worth reading
  // ahead in, so a run that never needs them never starts them; none when
  // the tool works alone (readAheadWorkers 0).
  int readAheadWorkers = 0;
  int readAheadMost = 0;
  std::unique_ptr<ReadAhead> readAhead;
  // Files met at their turn since the window started, and how long of it
  // the walk waited for workers.
  size_t windowFiles = 0;
  Clock::time_point windowStart;
  Clock::duration waited{};
  // Files archived at their turn, and how many of them were small enough to
  // read ahead: the workers start only once small files are most of them.
  size_t filesAtTurn = 0;
  size_t smallFilesAtTurn = 0;

  uint8_t copyBuf[kCopyChunk];
  // getdents64 places 8-aligned records; reading them needs an aligned buffer.
  static constexpr size_t kListBuffer = 4096;
  alignas(8) uint8_t listBuf[kListBuffer];
};

// Sets w.path to the walk path of entry `name` of level `depth`.
void setEntryPath(Walk& w, size_t depth, std::string_view name, bool directory);

// Writes the header of the directory open at `fd`, whose status is `st` and
// walk path w.path, lists it and makes it the walk's innermost level.
Error enterDirectory(Walk& w, UniqueFd fd, const struct stat& st);

// An entry that is not a directory, as its turn found it: its status,
// taken without following a link, and its content, either open at `fd` or
// read ahead whole into `ahead`; neither for links, devices and FIFOs.
struct OpenedEntry {
  static OpenedEntry statusOnly(const struct stat& st) { return {&st, -1, nullptr}; }
  static OpenedEntry opened(const struct stat& st, int fd) { return {&st, fd, nullptr}; }
  static OpenedEntry readAhead(const struct stat& st, const uint8_t* data) {
    return {&st, -1, data};
  }

  const struct stat* st = nullptr;
  int fd = -1;
  const uint8_t* ahead = nullptr;
};

// The one way a member is made from an entry that is not a directory, at
// w.path, named `name` in the directory open at `dirFd`. The archive itself
// is left out.
Error writeMember(Walk& w, int dirFd, const char* name, const OpenedEntry& e);

// One entry of the innermost level, at its turn: its status is taken now,
// and what is there now is what its member describes. A directory becomes
// the innermost level; an entry gone by now is left out.
Error archiveEntry(Walk& w, unsigned char listedType, const char* name);

}  // namespace cairn
