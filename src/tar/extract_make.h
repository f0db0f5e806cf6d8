// The makers of extraction's members: a directory, a file or a link made
// beneath the root, whichever thread makes it.
#pragma once

#include <optional>
#include <string_view>

#include "archive/entry.h"
#include "tar/extract_content.h"
#include "tar/extract_plan.h"
#include "tar/extraction.h"
#include "tar/replacement.h"
#include "util/error.h"
#include "util/stream.h"

namespace cairn {

class ArchiveReader;

// The one way a file is made from a member: the member's place resolved
// beneath the root by the kernel, missing parents made, an entry already
// there dealt with as decideExisting says, and the file created, filled
// from `content` and closed. `name` is the member's name, for refusals.
// A new file takes one create; new content for an existing entry, a file
// this run made included, is written beside it and replaces it only once
// complete: at once or, with `defer`, when the caller commits the
// Replacement returned. A file that fails part-way is removed, and what
// was there is left as it was.
Result<Replacement> makeFile(const Extraction& x, std::string_view name, const MemberPlan& plan,
                             FileContent content, const Deferral* defer);

// A directory member: made with its missing parents, or, already there,
// given the recorded bits only when this run made it. When it made the
// directory itself, by mkdir in its parent, its identity goes to `made`.
Error makeDirectoryMember(const Extraction& x, std::string_view name, const MemberPlan& plan,
                          std::optional<MadeEntries::Id>* made = nullptr);

// A hard or symbolic link member: the name is left alone when anything is
// there. Otherwise a hard link whose target is the very regular file this
// run made at that name, opened without following a link, becomes a real
// hard link to that file; one to any other regular file beneath the root, a
// copy of it (holes kept, counted against `copies`) with only the owner's
// bits and no access ACL; and any other link member gets its own content
// (normally none).
Error makeLink(const Extraction& x, ArchiveReader& reader, const EntryHeader& h,
               const MemberPlan& plan, MutableBytes buf, CopyBudget& copies);

// After the last member: the recorded bits that deny the owner write or
// search, deepest directory first.
Error applyLaterModes(const Extraction& x);

}  // namespace cairn
