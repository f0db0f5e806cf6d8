#include "tar/create.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "archive/writer.h"
#include "tar/archive_output.h"
#include "tar/create_engine.h"
#include "tar/create_make.h"
#include "tar/create_plan.h"
#include "tar/parallel.h"
#include "tar/tar.h"
#include "util/error.h"
#include "util/fd.h"
#include "util/stream.h"

namespace cairn {
namespace {

// Archives every entry under w.top into `out`, each at its turn, in walk
// order, with `ahead` reading files ahead of their turns.
Error walkTar(Walk& w, ArchiveWriter& out, ReadAheadEngine& ahead) {
  // The source itself follows links, so a link to a directory is walked
  // through; it never blocks, so a FIFO source fails on its listing like
  // any other source that is not a directory.
  w.path = w.top;
  UniqueFd fd(::open(w.top.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return sysError("open", w.top, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", w.top, errno);
  if (Error e = enterDirectory(w, out, std::move(fd), st); e.failed()) return e;

  TurnHooks beside{[&ahead](int64_t size) { ahead.fileAtTurn(size); },
                   [&ahead] { return ahead.freeDescriptors(); }};
  while (!w.levels.empty()) {
    size_t depth = w.levels.size() - 1;
    Level& level = w.levels.back();
    Listing& l = level.listing;
    if (l.next == l.bytes.size()) {
      // Every entry's turn is past, its read-ahead's included, so nothing
      // opens beneath the directory any more.
      w.doneWith.add(std::move(level.fd));
      w.levels.pop_back();
      continue;
    }
    ahead.schedule(depth, level);
    // The name stays valid while levels are added: the listing's bytes do
    // not move when its level does.
    auto type = static_cast<unsigned char>(l.bytes[l.next]);
    const char* name = l.bytes.data() + l.next + 1;
    size_t offset = l.next;
    l.next += std::strlen(name) + 2;
    ReadAheadSlot* slot = ahead.take(depth, level, offset);
    if (slot == nullptr) {
      if (Error e = archiveEntry(w, out, beside, type, name, nullptr); e.failed()) return e;
      continue;
    }
    OpenedEntry read =
        OpenedEntry::readAhead(slot->st, slot->buffer.data.get(), slot->readAt, slot->returned);
    Error e = archiveEntry(w, out, beside, type, name, &read);
    ahead.putBack(*slot);  // past its turn whichever way the turn went
    if (e.failed()) return e;
  }
  return Error();
}

}  // namespace

Error tarDir(const std::string& archive, const std::string& source) {
  if (!hasTarSuffix(archive)) return Error::fail(std::string(kInvalidTarName));
  // The walk holds one directory per level; a tree too deep for the limit
  // fails on the open that meets it.
  raiseOpenFileLimit();
  Result<ArchiveOutput> opened = openArchiveOutput(archive);
  if (!opened) return opened.error();
  ArchiveOutput& out = *opened;

  struct stat st;
  if (::fstat(out.fd.get(), &st) != 0) {
    abandonArchiveOutput(out);
    return sysError("stat", archive, errno);
  }
  FdOutputStream file(out.fd.get(), archive);
  // Written behind the walk only where nothing paces the output, so a walk
  // whose reader stops stops at the same member on any machine.
  auto sink = std::make_unique<ArchiveSink>(file, S_ISREG(st.st_mode));
  ArchiveWriter writer(*sink);

  // Made after the sink, so they go first: the workers stop, and the
  // directories the walk holds open close, before the sink's writer thread
  // ends; the engine goes before the walk whose directories its jobs read.
  auto walk = std::make_unique<Walk>();
  walk->top = source;
  LeftOut& left = walk->leftOut;
  left.archiveDev = left.replacedDev = st.st_dev;
  left.archiveIno = left.replacedIno = st.st_ino;
  if (out.hadFile) {
    left.replacedDev = out.fileDev;
    left.replacedIno = out.fileIno;
  }
  if (::clock_getres(CLOCK_REALTIME_COARSE, &walk->fineGranularity) != 0) {
    walk->fineGranularity = kCoarseTimeGranularity;
  }
  ReadAheadEngine ahead(*sink, left);

  Error e = walkTar(*walk, writer, ahead);
  ahead.drain();
  if (e.ok()) e = writer.finishArchive();
  // What the walk wrote goes out even after it failed: an archive written in
  // place or directly keeps it, and a write that fails now is the run's
  // failure, since its bytes came before whatever the walk failed on. So the
  // failure reported does not depend on how much was still buffered, or on
  // which thread wrote.
  if (Error written = sink->flush(); written.failed()) e = std::move(written);
  if (e.ok()) e = commitArchiveOutput(out);
  if (e.failed()) abandonArchiveOutput(out);
  return e;
}

}  // namespace cairn
