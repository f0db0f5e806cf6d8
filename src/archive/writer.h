// ArchiveWriter: turns members and their content into a ustar archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/entry.h"
#include "archive/format.h"
#include "archive/pax.h"
#include "util/error.h"
#include "util/stream.h"

namespace cairn {

struct HeaderName;

// Writes one archive to an output stream the caller owns and closes. Does no
// buffering: each header is one 512-byte request, content goes out in the
// caller's pieces, padding is one request, the end marker two.
//
// Values that do not fit their field go where other tars look for them: a
// name of up to 256 bytes is split between the prefix and name fields, a
// string that still does not fit or holds bytes of 0x80 and above goes into
// a pax extended header member ('x') written just before the member, and a
// number too large for octal is written in base-256, after which every
// header of the archive carries the GNU magic. A name or link target that
// goes into a record still leaves a usable one in its header fields
// (headerNameFor), for readers that ignore pax records; where shortening
// gives one that an earlier member beside a record already showed, it is
// varied (variedHeaderName), so that no two of them are alike.
//
// For each member call beginMember once, then writeContent with exactly
// `size` bytes in all; after the last member call finishArchive once. After
// a failure, every later call returns it and writes nothing (once finished,
// beginMember and writeContent say so instead).
class ArchiveWriter {
 public:
  // `processId` goes into the names of extended header members.
  explicit ArchiveWriter(OutputStream& out, int processId = currentProcessId())
      : out_(out), processId_(processId) {
    // The output's room is asked for, and nothing committed, once here,
    // while descriptors are to spare: a sanitizer's first check of a
    // virtual call needs one, and a file's content may first be copied
    // when the walk has none left.
    (void)out_.room();
    (void)out_.commit(0);
  }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;

  // Ends the previous member (its padding) and writes the header of `h`.
  Error beginMember(const EntryHeader& h);

  struct WriteResult {
    size_t written = 0;
    Error error;
  };
  // Passes content on. Bytes beyond the member's size are cut off and
  // reported as "write too long" without recording it.
  WriteResult writeContent(Bytes data);

  // Room for the member's next content bytes in the output's own buffer,
  // at most as many as are still owed, for a caller that reads content
  // straight into it and passes commitContent how many it put there, which
  // counts them as writeContent would. Empty where the output keeps no
  // buffer, after a failure, or with nothing owed: writeContent then.
  MutableBytes contentRoom();
  Error commitContent(size_t n);

  // Passes on `data`, at most what is still owed, as writeContent would,
  // lent to the output (OutputStream::lend): the caller keeps it as it is
  // until `returned` is true.
  Error lendContent(Bytes data, std::atomic<bool>& returned);

  // Ends the last member and writes the end-of-archive marker. A second
  // call writes nothing and returns the recorded outcome.
  Error finishArchive();

 private:
  // Keywords and the values they take, viewed in the header at hand.
  using Records = std::vector<std::pair<std::string, std::string_view>>;
  static int currentProcessId();

  // Fills `block` with the header of `h`. Strings that do not fit are added
  // to `records` (nullptr: they are a field failure).
  void buildBlock(uint8_t* block, const EntryHeader& h, Records* records);
  Error writeExtendedHeader(const EntryHeader& h, const Records& records);
  Error finishMember();
  Error writeOut(Bytes data);
  void putString(uint8_t* block, tarfmt::Field f, std::string_view value, const char* keyword,
                 Records* records);
  void putOctal(uint8_t* block, tarfmt::Field f, int64_t value);
  void putNumber(uint8_t* block, tarfmt::Field f, int64_t value);
  void fieldFailed(std::string_view text);
  // The fields for a name that goes into a record: headerNameFor's, or
  // varied where an earlier such member already showed that name.
  HeaderName distinctHeaderName(std::string_view value, bool splitOk);

  OutputStream& out_;
  Error recorded_;
  Error fieldError_;
  int64_t contentOwed_ = 0;
  int64_t paddingOwed_ = 0;
  bool finished_ = false;
  bool base256Used_ = false;  // set once, never cleared
  int processId_;
  // Digests of the names shown beside a "path" record so far: only those
  // are remembered, 8 bytes each. Two names of one digest only make the
  // later one varied when it need not be.
  std::unordered_set<uint64_t> headerNamesUsed_;
  // Kept from member to member with the room they grew to.
  Records records_;
  std::string body_;
  uint8_t header_[tarfmt::kBlockSize];
  uint8_t extHeader_[tarfmt::kBlockSize];
};

// Splits a long ASCII name at a '/' into prefix (at most 155 bytes) and
// rest (at most 100 bytes); nullopt when no '/' allows it.
std::optional<std::pair<std::string, std::string>> splitLongName(std::string_view name);

// What the name and prefix fields hold for a name or link target whose
// whole value goes into a pax record. The value itself where it fits, raw
// bytes and all; otherwise its longest suffix of whole elements that fits
// (a trailing '/' kept), or, when its last element alone is too long, that
// element's last bytes. It fits the name field alone (100 bytes), or with
// `splitOk` also a split between prefix and name (at most 256 bytes).
struct HeaderName {
  std::string prefix;
  std::string name;
};
HeaderName headerNameFor(std::string_view value, bool splitOk);

// `taken`, a name headerNameFor gave, made another that readers ignoring
// pax records still place beside it: a '~' and `tag` in 8 hex digits go
// into its last element, before an extension where both fit, and the
// element gives up bytes from its start to make room. Its directories stay
// where the fields allow, else its nearest ones. Different tags give
// different names; the result fits as headerNameFor's does.
HeaderName variedHeaderName(const HeaderName& taken, uint32_t tag, bool splitOk);

// The name of the extended header member that describes `memberName`.
std::string extendedHeaderName(std::string_view memberName, int processId);

}  // namespace cairn
