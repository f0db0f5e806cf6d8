// What the reader's tests share: the inputs they read through, the texts
// they expect and the archives they start from.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "archive/numeric.h"
#include "archive/reader.h"
#include "archive/writer.h"
#include "archive_testutil.h"
#include "memory_stream.h"
#include "testutil.h"

namespace cairn {
namespace readertest {

using namespace tarfmt;
using namespace std::string_literals;
using tartest::BlockBuilder;
using tartest::Checksum;
using tartest::describe;
using tartest::endMarker;
using tartest::padded;
using tartest::ReadOptions;
using tartest::ReadResult;
using tartest::readWholeArchive;
using tartest::ustarHeader;
using tartest::zeros;

inline const char kEof[] = "unexpected EOF";
inline const char kInvalid[] = "archive: invalid tar header";
inline const char kReadFailed[] = "read mem: input/output error";

// A member "f" holding "hello", then the end marker: header at 0, content
// at 512, padding from 517, zero blocks at 1024 and 1536, 2048 bytes in all.
inline std::string oneFileArchive() {
  return ustarHeader("f", 5).block() + padded("hello") + endMarker();
}

struct InputKind {
  const char* label;
  bool seekable;
  size_t maxRead;
};
inline const InputKind kInputKinds[] = {
    {"file", true, SIZE_MAX},
    {"pipe", false, SIZE_MAX},
    {"file, 7-byte reads", true, 7},
    {"pipe, 7-byte reads", false, 7},
};

using tartest::fileMember;
using tartest::memberWith;
using tartest::oldGnuSparseExtension;
using tartest::oldGnuSparseHeader;
using tartest::paxRecord;
using tartest::SparseEntry;

inline const char kTooLarge[] = "archive: extended header member larger than 1 MiB";

// What ustarHeader(name, size) decodes to.
inline EntryHeader plainHeader(std::string name, int64_t size) {
  EntryHeader h;
  h.name = std::move(name);
  h.mode = 0644;
  h.uid = 1000;
  h.gid = 1000;
  h.size = size;
  h.mtime = {1400000000, 0};
  return h;
}

// Reads all of `archive` through the input `kind`.
inline ReadResult readAll(const std::string& archive, const InputKind& kind,
                          bool readContents = true, size_t bufSize = 4096) {
  StringInputStream in(archive, kind.seekable, kind.maxRead);
  return readWholeArchive(in, {.readContents = readContents, .bufSize = bufSize});
}

inline std::string traceOf(const InputKind& kind, bool reading) {
  return std::string(kind.label) + (reading ? ", reading" : ", skipping");
}

}  // namespace readertest
}  // namespace cairn
