// The reader on sparse members, in each of their forms.
#include "reader_testutil.h"

namespace cairn {
namespace {

using namespace readertest;

// ---- Sparse members ----

// The example file: data at 0 and 4096, 512 bytes each, in 8192 bytes.
const std::string kFragA = pattern(512, 3);
const std::string kFragB = pattern(512, 4);
const std::string kExampleData = kFragA + kFragB;
// Fragment A ends at 512 and 3584 zeros bring the offset to 4096, where B starts; B ends at 4608
// and another 3584 zeros reach 8192. A change to one length must be balanced here, in kExampleRuns
// and in the maps the tests spell out.
const std::string kExampleExpanded = kFragA + zeros(3584) + kFragB + zeros(3584);
// The first of each pair is true for a hole and false for stored data, the second is the run's
// length in bytes.
const std::vector<std::pair<bool, int64_t>> kExampleRuns = {
    {false, 512}, {true, 3584}, {false, 512}, {true, 3584}};

// A pax sparse member: the extended header with `records`, then a member
// named `name` whose stored content is `stored`.
std::string paxSparse(const std::string& records, const std::string& stored,
                      std::string_view name = "GNUSparseFile.0/f") {
  // The member header gives the unpadded length of `stored`; only the bytes laid after it are
  // padded to a block. Callers that cut the result count on the records fitting one block, so that
  // this 'x' member takes 1024 bytes and the content starts at 1536.
  return memberWith('x', records, "PaxHeaders/f") + ustarHeader(name, stored.size()).block() +
         padded(stored);
}

// The map is one comma-separated list of offset and length by turns, so "0,512,4096,512" is two
// fragments. `numblocks` is passed apart from it as text, which lets a test state a count that
// disagrees with the map.
std::string records01(const std::string& map, const std::string& numblocks, int64_t size = 8192) {
  return paxRecord("GNU.sparse.size", std::to_string(size)) +
         paxRecord("GNU.sparse.numblocks", numblocks) + paxRecord("GNU.sparse.name", "sparse") +
         paxRecord("GNU.sparse.map", map);
}

// No map is among these records: version 1.0 keeps it in the member's content, and sparse10 puts
// it there.
std::string records10(int64_t realSize) {
  return paxRecord("GNU.sparse.major", "1") + paxRecord("GNU.sparse.minor", "0") +
         paxRecord("GNU.sparse.name", "sparse") +
         paxRecord("GNU.sparse.realsize", std::to_string(realSize));
}

// A "1.0" member: the map text, padded to whole blocks, opens the content.
std::string sparse10(const std::string& mapText, const std::string& data, int64_t realSize = 8192) {
  // The member's size covers map and data together. The example map is 17 bytes, padded to 512, so
  // with 1024 bytes of data the header says 1536, and the data left for fragments is that less the
  // map's blocks.
  return paxSparse(records10(realSize), padded(mapText) + data);
}

TEST(ReaderSparseTest, ExampleInEveryForm) {
  // Four of the pax and old forms agree on one file, and the fifth carries a decoy: its map record
  // "0,1" would give a single one-byte fragment, so the expected runs come out only if major and
  // minor send the reader to the map in the content. The 0.0 case has no GNU.sparse.name record
  // and must therefore put "sparse" in the member's header; the other pax cases get that name from
  // the record, over "GNUSparseFile.0/f".
  const std::pair<const char*, std::string> cases[] = {
      {"0.1", paxSparse(records01("0,512,4096,512", "2"), kExampleData)},
      {"0.0",
       paxSparse(paxRecord("GNU.sparse.size", "8192") + paxRecord("GNU.sparse.numblocks", "2") +
                     paxRecord("GNU.sparse.offset", "0") + paxRecord("GNU.sparse.numbytes", "512") +
                     paxRecord("GNU.sparse.offset", "4096") +
                     paxRecord("GNU.sparse.numbytes", "512"),
                 kExampleData, "sparse")},
      {"1.0", sparse10("2\n0\n512\n4096\n512\n", kExampleData)},
      {"1.0 with major and minor beside a 0.1 map",
       paxSparse(records10(8192) + paxRecord("GNU.sparse.map", "0,1") +
                     paxRecord("GNU.sparse.numblocks", "1"),
                 padded("2\n0\n512\n4096\n512\n") + kExampleData)},
      {"old GNU", oldGnuSparseHeader("sparse", 1024, 8192, {{0, 512}, {4096, 512}}, false).block() +
                      padded(kExampleData)},
  };
  // An ordinary member follows each form, so a reader that consumed too much or too little of the
  // sparse one would not find a valid header next.
  for (const auto& [form, member] : cases) {
    std::string archive = member + fileMember("next", "next content") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      // With 100 bytes of buffer a 512-byte fragment takes at least six pieces. The expected runs
      // stay the same for both sizes, so neighbouring pieces of one kind count as one run.
      for (size_t bufSize : {size_t{4096}, size_t{100}}) {
        SCOPED_TRACE(std::string(form) + ", " + kind.label + ", buffer " + std::to_string(bufSize));
        ReadResult got = readAll(archive, kind, true, bufSize);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{"sparse", "next"}));
        // The header reports the expanded size, not the 1024 or 1536 bytes the archive stores.
        EXPECT_EQ(got.members[0].header.size, 8192);
        EXPECT_EQ(got.members[0].runs, kExampleRuns);
        // Comparing inside EXPECT_TRUE keeps a failure from printing 8192 bytes for each side.
        EXPECT_TRUE(got.members[0].content == kExampleExpanded);
        EXPECT_EQ(got.members[1].content, "next content");
      }
      SCOPED_TRACE(std::string(form) + ", " + traceOf(kind, false));
      // Skipping has to go by the stored bytes. Moving on by the expanded 8192 would run over
      // "next".
      ReadResult skipped = readAll(archive, kind, false);
      EXPECT_EQ(skipped.error, "");
      EXPECT_EQ(skipped.names(), (std::vector<std::string>{"sparse", "next"}));
    }
  }
}

// The map in the content is text read block by block, so these cases place its lines on and across
// block boundaries. Leading zeros stretch a number without changing its value.
TEST(ReaderSparseTest, ContentMaps) {
  std::string data = pattern(300, 5);
  struct Case {
    const char* what;
    std::string mapText;
    std::string data;
    int64_t realSize;
    std::vector<std::pair<bool, int64_t>> runs;
  };
  // Traced by byte: 510 zeros and "2\n" fill block one exactly, so the first offset opens block
  // two. In the second case the offset line runs from byte 2 to its newline at 516, over the
  // boundary at 512. In the third, the second offset starts at 607 and ends beyond 1024. In the
  // fourth, "1\n" and 510 zeros put the newline at 512. The last map ends at 900 + 300 = 1200,
  // past the stated 1000, and its 300 bytes still arrive.
  const Case cases[] = {
      {"count line filling the first block", std::string(510, '0') + "2\n" + "0\n512\n4096\n512\n",
       kExampleData, 8192, kExampleRuns},
      {"offset line crossing into the second block",
       "2\n" + std::string(514, '0') + "\n512\n4096\n512\n", kExampleData, 8192, kExampleRuns},
      {"a line crossing into the third block",
       "2\n" + std::string(600, '0') + "\n512\n" + std::string(500, '0') + "4096\n512\n",
       kExampleData, 8192, kExampleRuns},
      {"newline as the first byte of the next block",
       "1\n" + std::string(510, '0') + "\n300\n",
       data,
       1000,
       {{false, 300}, {true, 700}}},
      {"count 0: all hole", "0\n", "", 10000, {{true, 10000}}},
      {"count 0 in a file of nothing", "0\n", "", 0, {}},
      {"a fragment past the expanded size is delivered whole",
       "1\n900\n300\n",
       data,
       1000,
       {{true, 900}, {false, 300}}},
  };
  for (const Case& c : cases) {
    std::string archive =
        sparse10(c.mapText, c.data, c.realSize) + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(archive, kind, reading);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{"sparse", "next"}));
        // This holds for the fragment past the end too: the size stays 1000 although 1200 bytes
        // are delivered.
        EXPECT_EQ(got.members[0].header.size, c.realSize);
        // Runs and contents are compared only when they were read; skipping is judged by the names
        // and size above.
        if (!reading) continue;
        EXPECT_EQ(got.members[0].runs, c.runs);
        std::string expanded;
        // Position in the stored data, which holds the fragments back to back. Data runs advance
        // it and holes do not, so for the example map the second fragment is taken from 512, not
        // 4096.
        size_t stored = 0;
        for (const auto& [hole, runSize] : c.runs) {
          size_t n = static_cast<size_t>(runSize);
          expanded += hole ? zeros(n) : c.data.substr(stored, n);
          if (!hole) stored += n;
        }
        EXPECT_TRUE(got.members[0].content == expanded);
        EXPECT_EQ(got.members[1].content, "n");
      }
    }
  }
}

TEST(ReaderSparseTest, OldGnuExtensionBlocks) {
  // 27 fragments of 100 bytes, one every 1000: four in the header, 21 in a
  // first extension block, two in a second.
  std::vector<SparseEntry> all;
  // Each fragment starts 50 bytes into its thousand, so the file opens with a hole of 50, and the
  // last fragment ends at 26150, leaving a hole up to 30000.
  for (uint64_t i = 0; i < 27; ++i) all.push_back({i * 1000 + 50, 100});
  std::string data = pattern(2700, 6);
  std::string expanded(30000, '\0');
  // Fragment i is taken from i * 100 in the stored data and lands at i * 1000 + 50 in the expanded
  // file.
  for (size_t i = 0; i < 27; ++i) expanded.replace(i * 1000 + 50, 100, data.substr(i * 100, 100));

  std::vector<SparseEntry> head(all.begin(), all.begin() + 4);
  std::vector<SparseEntry> ext1(all.begin() + 4, all.begin() + 25);
  std::vector<SparseEntry> ext2(all.begin() + 25, all.end());
  // An empty entry ends its own block only; the flag still asks for more.
  std::string shortExt1 = oldGnuSparseExtension({all[4]}, true);
  // Entries 5 to 26, 22 in all: 21 fill the second short block and the last goes into the third.
  // With four in the header and one in the first block that is again 27, so all cases share one
  // expected content.
  std::vector<SparseEntry> rest(all.begin() + 5, all.end());
  std::string shortExt2 =
      oldGnuSparseExtension(std::vector<SparseEntry>(rest.begin(), rest.begin() + 21), true);
  std::string shortExt3 = oldGnuSparseExtension({rest[21]}, false);
  // Base-256 numbers in the sparse fields.
  std::string b256Head = oldGnuSparseHeader("sparse", 2700, 0, head, true)
                             .put({386, 12}, std::string("\x80\0\0\0\0\0\0\0\0\0\0\x32", 12))
                             .put({483, 12}, std::string("\x80\0\0\0\0\0\0\0\0\0\x75\x30", 12))
                             .block();
  // In the base-256 header 0x32 is 50, the first fragment's offset, and 0x7530 is 30000, the real
  // size. That header is built with a real size of 0, so the right size can come only from the
  // overwritten field.
  const std::pair<const char*, std::string> cases[] = {
      {"two extension blocks", oldGnuSparseHeader("sparse", 2700, 30000, head, true).block() +
                                   oldGnuSparseExtension(ext1, true) +
                                   oldGnuSparseExtension(ext2, false)},
      {"an empty entry ends only its block",
       oldGnuSparseHeader("sparse", 2700, 30000, head, true).block() + shortExt1 + shortExt2 +
           shortExt3},
      {"base-256 sparse numbers",
       b256Head + oldGnuSparseExtension(ext1, true) + oldGnuSparseExtension(ext2, false)},
  };
  for (const auto& [what, headers] : cases) {
    // The map blocks stand between header and data and are not part of the member's size: 2700
    // counts fragment bytes alone, padded here to 3072.
    std::string archive = headers + padded(data) + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE(std::string(what) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(archive, kind, reading);
        EXPECT_EQ(got.error, "");
        ASSERT_EQ(got.names(), (std::vector<std::string>{"sparse", "next"}));
        EXPECT_EQ(got.members[0].header.size, 30000);
        EXPECT_EQ(got.members[0].header.typeflag, 'S');
        if (!reading) continue;
        EXPECT_TRUE(got.members[0].content == expanded);
        EXPECT_EQ(got.members[0].runs.front(), (std::pair<bool, int64_t>{true, 50}));
        EXPECT_EQ(got.members[1].content, "n");
      }
    }
  }
}

TEST(ReaderSparseTest, ExtendedHeaderBeforeOldGnuMember) {
  // The pax description disagrees with the old map, and one is malformed;
  // the old map wins and nothing fails. Other records still apply.
  const std::string descriptions[] = {
      records01("0,1024", "1", 2048),
      records01("0,512", "0"),
      paxRecord("GNU.sparse.size", "garbage") + paxRecord("GNU.sparse.numblocks", "x"),
      records10(99),
  };
  // The path and uid records come after each description, so they take effect only if the sparse
  // records before them neither stop nor fail the parsing.
  for (const std::string& description : descriptions) {
    std::string archive =
        memberWith('x', description + paxRecord("path", "from-path") + paxRecord("uid", "5")) +
        oldGnuSparseHeader("sparse", 1024, 8192, {{0, 512}, {4096, 512}}, false).block() +
        padded(kExampleData) + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(::testing::PrintToString(description.substr(0, 40)) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.error, "");
      ASSERT_EQ(got.names(), (std::vector<std::string>{"from-path", "next"}));
      // From the old header; the descriptions would have given 2048 or 99.
      EXPECT_EQ(got.members[0].header.size, 8192);
      EXPECT_EQ(got.members[0].header.uid, 5);
      EXPECT_EQ(got.members[0].runs, kExampleRuns);
      EXPECT_TRUE(got.members[0].content == kExampleExpanded);
    }
  }
}

TEST(ReaderSparseTest, RejectedMaps) {
  std::string twoBlocks = kExampleData;
  // Several cases miss by one. Fragments of 512 and 513 need 1025 bytes where 1024 are stored, and
  // a second offset of 511 falls inside a first fragment ending at 512. The largest int64 plus a
  // length of 1 cannot be represented. Twelve 0xff bytes read as -1 in base-256. In the old GNU
  // header, 386 is the first entry's offset and 398, twelve bytes on, its length.
  const std::pair<const char*, std::string> cases[] = {
      // Record maps.
      {"0.1 numblocks 0", paxSparse(records01("", "0"), "")},
      {"0.1 negative offset", paxSparse(records01("-1,512", "1"), padded(kFragA))},
      {"0.1 negative length", paxSparse(records01("0,-512", "1"), padded(kFragA))},
      {"0.1 offset plus length overflows",
       paxSparse(records01("9223372036854775807,1", "1"), padded(kFragA))},
      {"0.1 overlapping", paxSparse(records01("0,512,256,512", "2"), twoBlocks)},
      {"0.1 running backwards", paxSparse(records01("4096,512,0,512", "2"), twoBlocks)},
      {"0.1 needing more than stored", paxSparse(records01("0,512,4096,513", "2"), twoBlocks)},
      {"0.0 needing more than stored",
       paxSparse(paxRecord("GNU.sparse.size", "8192") + paxRecord("GNU.sparse.numblocks", "1") +
                     paxRecord("GNU.sparse.offset", "0") + paxRecord("GNU.sparse.numbytes", "2000"),
                 twoBlocks)},
      // Content maps.
      {"1.0 negative count", sparse10("-1\n", twoBlocks)},
      {"1.0 count beyond what the content could hold", sparse10("300\n", twoBlocks)},
      {"1.0 huge count", sparse10("9223372036854775807\n", twoBlocks)},
      {"1.0 negative offset", sparse10("1\n-1\n512\n", twoBlocks)},
      {"1.0 negative length", sparse10("1\n0\n-1\n", twoBlocks)},
      {"1.0 offset plus length overflows", sparse10("1\n9223372036854775807\n1\n", twoBlocks)},
      {"1.0 overlapping", sparse10("2\n0\n512\n511\n512\n", twoBlocks)},
      {"1.0 running backwards", sparse10("2\n4096\n512\n0\n512\n", twoBlocks)},
      {"1.0 needing more than follows the map", sparse10("2\n0\n512\n4096\n513\n", twoBlocks)},
      // Old GNU maps.
      {"old GNU overlapping",
       oldGnuSparseHeader("s", 1024, 8192, {{0, 512}, {100, 512}}, false).block() + twoBlocks},
      {"old GNU needing more than stored",
       oldGnuSparseHeader("s", 1024, 8192, {{0, 512}, {4096, 1024}}, false).block() + twoBlocks},
      {"old GNU negative offset", oldGnuSparseHeader("s", 1024, 8192, {{0, 512}}, false)
                                          .put({386, 12}, std::string(12, '\xff'))
                                          .block() +
                                      twoBlocks},
      {"old GNU negative real size", oldGnuSparseHeader("s", 1024, 0, {{0, 512}}, false)
                                             .put({483, 12}, std::string(12, '\xff'))
                                             .block() +
                                         twoBlocks},
      {"old GNU extension running backwards",
       oldGnuSparseHeader("s", 1024, 8192, {{4096, 512}}, true).block() +
           oldGnuSparseExtension({{0, 512}}, false) + twoBlocks},
      {"old GNU entry that does not parse",
       oldGnuSparseHeader("s", 1024, 8192, {{0, 512}}, false).put({398, 12}, "garbage").block() +
           twoBlocks},
  };
  for (const auto& [what, member] : cases) {
    std::string archive = member + fileMember("next", "n") + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(what) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      // The map is checked before the member is handed out, so a caller never sees a member whose
      // map is bad.
      EXPECT_EQ(got.names(), std::vector<std::string>{});
      EXPECT_EQ(got.error, kInvalid);
    }
  }
}

TEST(ReaderSparseTest, MalformedContentMapLines) {
  // The count line must end within block one: 700 zeros put its newline in block two and fail,
  // even though the number is complete. A later line may cross one boundary but not two: this
  // offset starts in block one and has its newline at byte 1102, in block three. ContentMaps holds
  // the accepted counterparts.
  const std::pair<const char*, std::string> cases[] = {
      {"count line not ending in the first block", std::string(512, '1')},
      {"count line not ending in the first block, more follows", std::string(700, '0') + "\n"},
      {"later line not ending in the block after it starts",
       "1\n" + std::string(1100, '0') + "\n512\n"},
      {"empty count line", "\n0\n512\n"},
      {"count line of letters", "two\n"},
      {"offset with a space", "1\n0 \n512\n"},
      {"length in hex", "1\n0\n0x200\n"},
  };
  for (const auto& [what, mapText] : cases) {
    // Stored content large enough that the map's size is never the fault.
    std::string archive = sparse10(mapText, std::string(4096, 'd')) + endMarker();
    for (const InputKind& kind : kInputKinds) {
      SCOPED_TRACE(std::string(what) + ", " + kind.label);
      ReadResult got = readAll(archive, kind);
      EXPECT_EQ(got.names(), std::vector<std::string>{});
      EXPECT_EQ(got.error, kInvalid);
    }
  }
}

TEST(ReaderSparseTest, ContentMapLongerThanTheMember) {
  // The member holds one block, but its offset line runs on past it: the
  // block after the member is the next header, not more of the map.
  std::string map = "1\n" + std::string(510, '0');
  // The map is exactly 512 bytes, so the header's size leaves no second block. The result is
  // kInvalid rather than kEof because the input itself goes on.
  std::string archive = paxSparse(records10(8192), map) + fileMember("next", "n") + endMarker();
  for (const InputKind& kind : kInputKinds) {
    SCOPED_TRACE(kind.label);
    ReadResult got = readAll(archive, kind);
    EXPECT_EQ(got.names(), std::vector<std::string>{});
    EXPECT_EQ(got.error, kInvalid);
  }
}

TEST(ReaderSparseTest, InputEndingInsideSparseMembers) {
  // The flag is set, so this header alone is incomplete; ext1 asks for one block more and ext2,
  // empty and without the flag, closes the chain.
  std::string old = oldGnuSparseHeader("sparse", 1024, 8192, {{0, 512}}, true).block();
  std::string ext1 = oldGnuSparseExtension({{4096, 512}}, true);
  std::string ext2 = oldGnuSparseExtension({}, false);
  // This map is 616 bytes long and so takes two blocks; the data starts 1024 bytes after
  // map2Start.
  std::string map2 = sparse10("2\n" + std::string(600, '0') + "\n512\n4096\n512\n", kExampleData);
  size_t map2Start = 1024 + 512;  // the 'x' member, then the member's header
  std::string ex01 = paxSparse(records01("0,512,4096,512", "2"), kExampleData);
  size_t ex01Data = 1024 + 512;
  struct Case {
    const char* what;
    std::string archive;
    std::vector<std::string> names;
  };
  // The expected names show where the cut falls: inside the map no member is returned, after it
  // "sparse" is returned and the failure comes later. 511 bytes of an extension block are as bad
  // as none. A cut at ex01Data + 700 keeps 188 bytes of the second fragment, and one at map2Start
  // + 1024 + 600 keeps 88.
  const Case cases[] = {
      {"old GNU: extension block missing", old, {}},
      {"old GNU: extension block cut", old + ext1.substr(0, 100), {}},
      {"old GNU: second extension block missing", old + ext1, {}},
      {"old GNU: second extension block cut", old + ext1 + ext2.substr(0, 511), {}},
      {"1.0: map block missing", map2.substr(0, map2Start), {}},
      {"1.0: map block cut", map2.substr(0, map2Start + 300), {}},
      {"1.0: second map block missing", map2.substr(0, map2Start + 512), {}},
      {"1.0: second map block cut", map2.substr(0, map2Start + 1000), {}},
      // Stored data ending early is a cut content, read or skipped, as for
      // any member.
      {"0.1: data missing", ex01.substr(0, ex01Data), {"sparse"}},
      {"0.1: second fragment cut", ex01.substr(0, ex01Data + 700), {"sparse"}},
      {"1.0: data cut", map2.substr(0, map2Start + 1024 + 600), {"sparse"}},
      {"old GNU: data cut", old + ext1 + ext2 + kFragA, {"sparse"}},
  };
  for (const Case& c : cases) {
    for (const InputKind& kind : kInputKinds) {
      for (bool reading : {true, false}) {
        SCOPED_TRACE(std::string(c.what) + ", " + traceOf(kind, reading));
        ReadResult got = readAll(c.archive, kind, reading);
        EXPECT_EQ(got.names(), c.names);
        // A map cut short by the end of input is kEof, unlike the malformed maps above, which are
        // kInvalid.
        EXPECT_EQ(got.error, kEof);
      }
    }
  }
}

TEST(ReaderSparseTest, CutContentStopsAfterTheDataItHas) {
  // The first fragment is whole: it and the hole after it are delivered
  // before the missing bytes of the second fragment are noticed.
  std::string archive =
      paxSparse(records01("0,512,4096,512", "2"), kExampleData).substr(0, 1536 + 600);
  ReadResult got = readAll(archive, kInputKinds[0]);
  EXPECT_EQ(got.error, kEof);
  ASSERT_EQ(got.members.size(), 1u);
  // Of the 600 data bytes kept, 512 are the first fragment and 88 belong to the second. Those 88
  // are delivered as a short run before the error.
  EXPECT_EQ(got.members[0].runs,
            (std::vector<std::pair<bool, int64_t>>{{false, 512}, {true, 3584}, {false, 88}}));
  EXPECT_TRUE(got.members[0].content == kExampleExpanded.substr(0, 4096 + 88));
}

}  // namespace
}  // namespace cairn
