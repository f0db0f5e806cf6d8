// Where creation writes the archive. A regular file (or a name not there
// yet) is written as a temporary beside it, which takes the name only once
// the archive is whole, so a failed or stopped run leaves the previous
// archive as it was. Devices and FIFOs are written as they are.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tar/stop_signals.h"
#include "util/error.h"
#include "util/fd.h"

namespace cairn {

struct ArchiveOutput {
  enum class Kind {
    kDirect,   // a device or FIFO, written as it is
    kInPlace,  // the file itself, truncated: no temporary could be made beside it
    kUnnamed,  // an unnamed temporary in the file's directory, linked in on commit
    kNamed,    // a named temporary there, where the file system has no unnamed ones
  };
  Kind kind = Kind::kDirect;
  UniqueFd fd;       // where the archive's bytes go; not valid once closed
  std::string name;  // as typed: the name messages show
  // The file at the name when the output was opened, as open resolves it:
  // the one a temporary replaces, or the archive itself when written in
  // place. The walk leaves it out, since the commit removes it anyway.
  bool hadFile = false;
  dev_t fileDev = 0;
  ino_t fileIno = 0;

  // kUnnamed and kNamed: the directory holding the final name (a link
  // named resolved to the file it names), that name in it, and the
  // temporary's name there while it has one.
  UniqueFd dirFd;
  std::string base;
  std::string tempName;
  // The record a stop signal removes the temporary by, while it has a
  // name; after `dirFd`, so released before the descriptor closes.
  StopRemoval removal;
  // The bits, and when replacing as root the owner, the archive gets.
  mode_t mode = 0;
  bool replacing = false;
  uid_t uid = 0;
  gid_t gid = 0;
  // When replacing: the old file's access ACL, which the temporary gets in
  // place of the one it inherited from the directory's default; none when
  // the old file had none. Left alone where the file system has no ACLs.
  std::optional<std::string> acl;
  bool aclsSupported = false;
};

struct ArchiveOutputOptions {
  // Off: a named temporary even where unnamed ones can be made (tests).
  bool unnamedTemporary = true;
};

// Opens the archive `name` for writing, write-only: a FIFO waits for its
// reader. Fails with the text of the open that failed ("open NAME: ...").
// With a temporary, SIGINT, SIGTERM and SIGHUP (unless ignored when it is
// made) remove it before they end the process.
Result<ArchiveOutput> openArchiveOutput(const std::string& name,
                                        const ArchiveOutputOptions& options = {});

// True when the bytes written go to a temporary that commit puts in place,
// so that on failure they are thrown away.
inline bool writesTemporary(const ArchiveOutput& out) {
  return out.kind == ArchiveOutput::Kind::kUnnamed || out.kind == ArchiveOutput::Kind::kNamed;
}

// Once every byte is written: closes the archive and, for a temporary, gives
// it the bits (and owner) it is to have and renames it over the name. On
// failure the temporary is removed and the previous file stays.
Error commitArchiveOutput(ArchiveOutput& out);

// After a failure: removes a named temporary and closes what is open, so
// nothing new is left under the name. Safe to call more than once, and
// after a commit.
void abandonArchiveOutput(ArchiveOutput& out);

}  // namespace cairn
