// The writer on extended header records, attributes and base-256 numbers.
#include "writer_testutil.h"

namespace cairn {
namespace {

using namespace writertest;

// Checks which header values go into extended header records, which are written in base-256 inside
// the block, and how the two choices affect each other. A base-256 number switches the writer to
// the GNU magic for that block and those after it, which rules out splitting a name and so turns
// long names into records. Tests of a single member look at one header alone, while the test of
// the magic keeps one writer across several members, because the switch is state of the writer.
// The last test stops the output at each stage of a member with a record and checks that the
// failure sticks.
TEST(ArchiveWriterLongNames, StringRecordsAndAttributes) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture. That is why they build their long
    // strings again instead of using splittable.
    void (*set)(EntryHeader&);
    RecordMap records;
    // Fields of the member's own block, before their zero bytes.
    std::string name, prefix, linkname, uname, gname;
  };
  // 101 bytes: too long for the name field, but it splits after "a" and needs no record when it is
  // the only long value.
  const std::string splittable = "a/" + std::string(99, 'r');
  // Strings that do not fit are treated differently. A link target leaves its end in the field,
  // whole elements where they fit, while an owner or group name leaves its field all zeros. A long
  // link or owner also brings in a path record for a name that could be split, but attributes do
  // not. An attribute with an empty value still gets its record.
  const Case cases[] = {
      {"100-byte link target fits",
       [](EntryHeader& h) { h.linkname = std::string(100, 'l'); },
       {},
       "f",
       "",
       std::string(100, 'l'),
       "",
       ""},
      {"101-byte link target is never split; its last element stays for bsdtar",
       [](EntryHeader& h) { h.linkname = "l/" + std::string(99, 'l'); },
       {{"linkpath", "l/" + std::string(99, 'l')}},
       "f",
       "",
       std::string(99, 'l'),
       "",
       ""},
      {"non-ASCII link target",
       [](EntryHeader& h) { h.linkname = "t\xc3\xa9"; },
       {{"linkpath", "t\xc3\xa9"}},
       "f",
       "",
       "t\xc3\xa9",
       "",
       ""},
      {"32-byte owner fits",
       [](EntryHeader& h) { h.uname = std::string(32, 'u'); },
       {},
       "f",
       "",
       "",
       std::string(32, 'u'),
       ""},
      {"33-byte owner",
       [](EntryHeader& h) { h.uname = std::string(33, 'u'); },
       {{"uname", std::string(33, 'u')}},
       "f",
       "",
       "",
       "",
       ""},
      {"non-ASCII owner",
       [](EntryHeader& h) { h.uname = "j\xc3\xb6rg"; },
       {{"uname", "j\xc3\xb6rg"}},
       "f",
       "",
       "",
       "",
       ""},
      {"33-byte group",
       [](EntryHeader& h) { h.gname = std::string(33, 'g'); },
       {{"gname", std::string(33, 'g')}},
       "f",
       "",
       "",
       "",
       ""},
      {"non-ASCII group",
       [](EntryHeader& h) { h.gname = "\xff"; },
       {{"gname", "\xff"}},
       "f",
       "",
       "",
       "",
       ""},
      {"long name and long link: the record stays, the fields split the name",
       [](EntryHeader& h) {
         h.name = "a/" + std::string(99, 'r');
         h.linkname = std::string(101, 'l');
       },
       {{"path", splittable}, {"linkpath", std::string(101, 'l')}},
       std::string(99, 'r'),
       "a",
       std::string(100, 'l'),
       "",
       ""},
      {"long name and long owner: the record stays, the fields split the name",
       [](EntryHeader& h) {
         h.name = "a/" + std::string(99, 'r');
         h.uname = std::string(33, 'u');
       },
       {{"path", splittable}, {"uname", std::string(33, 'u')}},
       std::string(99, 'r'),
       "a",
       "",
       "",
       ""},
      {"attributes do not stop the split",
       [](EntryHeader& h) {
         h.name = "a/" + std::string(99, 'r');
         // The value holds a NUL, a newline and an =, so it comes back whole only if the record is
         // read by its length.
         h.xattrs = {{"user.mime", "text/plain"}, {"security.x", "bin\0\n=\xff"s}};
       },
       {{"SCHILY.xattr.user.mime", "text/plain"}, {"SCHILY.xattr.security.x", "bin\0\n=\xff"s}},
       std::string(99, 'r'),
       "a",
       "",
       "",
       ""},
      {"every string at once",
       [](EntryHeader& h) {
         h.name = "caf\xc3\xa9";
         h.linkname = std::string(200, 'l');
         h.uname = "\xc3\xa5";
         h.gname = std::string(40, 'g');
         h.xattrs = {{"user.a", ""}};
       },
       {{"path", "caf\xc3\xa9"},
        {"linkpath", std::string(200, 'l')},
        {"uname", "\xc3\xa5"},
        {"gname", std::string(40, 'g')},
        {"SCHILY.xattr.user.a", ""}},
       "caf\xc3\xa9",
       "",
       std::string(100, 'l'),
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryHeader h = fileHeader(0);
    c.set(h);
    Written got = takeApart(beginOnly(h));
    // An extended header is expected exactly when there are records to carry; an empty one would
    // fail here.
    ASSERT_EQ(got.hasExt, !c.records.empty());
    EXPECT_EQ(got.records, c.records);
    EXPECT_EQ(fieldAt(got.member, 0, 100), c.name + zeros(100 - c.name.size()));
    EXPECT_EQ(fieldAt(got.member, 345, 155), c.prefix + zeros(155 - c.prefix.size()));
    EXPECT_EQ(fieldAt(got.member, 157, 100), c.linkname + zeros(100 - c.linkname.size()));
    EXPECT_EQ(fieldAt(got.member, 265, 32), c.uname + zeros(32 - c.uname.size()));
    EXPECT_EQ(fieldAt(got.member, 297, 32), c.gname + zeros(32 - c.gname.size()));
    expectChecksumRight(got.member);
    if (got.hasExt) expectChecksumRight(got.extBlock);
  }
}

TEST(ArchiveWriterLongNames, Base256Numbers) {
  struct Case {
    const char* what;
    size_t offset;
    std::string bytes;
    bool gnu;
    void (*set)(EntryHeader&);
  };
  // Octal leaves one byte for the NUL: 7 digits reach 2097151 and 11 reach 8589934591. One more
  // and the field becomes base-256, with 0x80 in the first byte and the number big-endian at the
  // end, so 3000000 = 0x2dc6c0 ends in 2d c6 c0.
  const Case cases[] = {
      {"uid 2097151", 108, "7777777\0"s, false, [](EntryHeader& h) { h.uid = 2097151; }},
      {"uid 2097152", 108, "\x80\0\0\0\0\x20\0\0"s, true, [](EntryHeader& h) { h.uid = 2097152; }},
      {"uid 4294967294", 108, "\x80\0\0\0\xff\xff\xff\xfe"s, true,
       [](EntryHeader& h) { h.uid = 4294967294; }},
      {"gid 3000000", 116, "\x80\0\0\0\0\x2d\xc6\xc0"s, true,
       [](EntryHeader& h) { h.gid = 3000000; }},
      {"gid 4294967294", 116, "\x80\0\0\0\xff\xff\xff\xfe"s, true,
       [](EntryHeader& h) { h.gid = 4294967294; }},
      {"size 8589934591", 124, "77777777777\0"s, false,
       [](EntryHeader& h) { h.size = 8589934591; }},
      {"size 8589934592", 124, "\x80\0\0\0\0\0\0\x02\0\0\0\0"s, true,
       [](EntryHeader& h) { h.size = 8589934592; }},
      {"size 0x123456789ab", 124, "\x80\0\0\0\0\0\x01\x23\x45\x67\x89\xab"s, true,
       [](EntryHeader& h) { h.size = 0x123456789ab; }},
      {"devmajor 2097152", 329, "\x80\0\0\0\0\x20\0\0"s, true,
       [](EntryHeader& h) { h.devmajor = 2097152; }},
      {"devminor 4294967295", 337, "\x80\0\0\0\xff\xff\xff\xff"s, true,
       [](EntryHeader& h) { h.devminor = 4294967295; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryHeader h = fileHeader(0);
    c.set(h);
    // Only the header is begun, so sizes of 8 GiB need no content.
    std::string out = beginOnly(h);
    // Numbers never go into records.
    ASSERT_EQ(out.size(), 512u);
    EXPECT_EQ(fieldAt(out, c.offset, c.bytes.size()), c.bytes);
    // The magic depends on the whole block: one base-256 field is enough to change it.
    EXPECT_EQ(fieldAt(out, 257, 8), c.gnu ? kGnu : kUstar);
    expectChecksumRight(out);
  }
}

TEST(ArchiveWriterLongNames, GnuMagicFromTheFirstBase256Block) {
  StringOutputStream out;
  ArchiveWriter w(out, kPid);
  EntryHeader plain = fileHeader(0);
  EntryHeader owner = fileHeader(0);
  owner.name = "owned";
  owner.uid = 3000000;
  EntryHeader nonAscii = fileHeader(0);
  nonAscii.name = "caf\xc3\xa9";
  EntryHeader split101 = fileHeader(0);
  split101.name = "a/" + std::string(99, 'r');
  EntryHeader split256 = fileHeader(0);
  // 256 bytes, the longest name that splits under the ustar magic. Under the GNU magic it needs a
  // record.
  split256.name = std::string(155, 'p') + "/" + std::string(100, 'r');
  EntryHeader full100 = fileHeader(0);
  full100.name = std::string(100, 'n');

  struct Step {
    const EntryHeader* h;
    bool record;
    std::string magic;
    std::string field;  // beside a record: the name field, never split
  };
  // The order matters. The plain header comes before and after the owner's, which shows that the
  // magic changes with that block and does not change back, although the later numbers all fit in
  // octal.
  const Step steps[] = {
      {&plain, false, kUstar},
      {&owner, false, kGnu},
      {&plain, false, kGnu},
      {&nonAscii, true, kGnu, "caf\xc3\xa9"},
      {&split101, true, kGnu, std::string(99, 'r')},
      {&split256, true, kGnu, std::string(100, 'r')},
      {&full100, false, kGnu},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.h->name.substr(0, 20));
    size_t before = out.out.size();
    ASSERT_TRUE(w.beginMember(*s.h).ok());
    // Takes only what this step added. The members are empty, so no padding from the one before
    // comes first.
    Written got = takeApart(out.out.substr(before));
    ASSERT_EQ(got.hasExt, s.record);
    if (s.record) {
      // A long name goes into a record rather than a split that tars ignore
      // under this magic; the name field holds its last elements.
      EXPECT_EQ(got.records, (RecordMap{{"path", s.h->name}}));
      EXPECT_EQ(fieldAt(got.extBlock, 257, 8), s.magic);
      expectChecksumRight(got.extBlock);
      EXPECT_EQ(fieldAt(got.member, 0, 100), s.field + zeros(100 - s.field.size()));
      EXPECT_EQ(fieldAt(got.member, 345, 155), zeros(155));
    } else {
      EXPECT_EQ(fieldAt(got.member, 0, s.h->name.size()), s.h->name);
    }
    EXPECT_EQ(fieldAt(got.member, 257, 8), s.magic);
    expectChecksumRight(got.member);
  }
  ASSERT_TRUE(w.finishArchive().ok());
  EXPECT_EQ(out.out.substr(out.out.size() - 1024), zeros(1024));
}

TEST(ArchiveWriterLongNames, Base256InTheSameBlockStopsTheSplit) {
  EntryHeader h = fileHeader(0);
  h.name = "a/" + std::string(99, 'r');
  // The number and the long name share one header, so the writer has to notice the base-256 field
  // before it decides on a split. The extended header, written first, already carries the GNU
  // magic.
  h.gid = 4294967294;
  Written got = takeApart(beginOnly(h));
  ASSERT_TRUE(got.hasExt);
  EXPECT_EQ(got.records, (RecordMap{{"path", h.name}}));
  EXPECT_EQ(fieldAt(got.extBlock, 257, 8), kGnu);
  // The large group stays out of the extended header's own block, whose number is plain octal
  // zero.
  EXPECT_EQ(fieldAt(got.extBlock, 116, 8), "0000000\0"s);
  EXPECT_EQ(fieldAt(got.member, 0, 100), std::string(99, 'r') + zeros(1));
  EXPECT_EQ(fieldAt(got.member, 345, 155), zeros(155));
  EXPECT_EQ(fieldAt(got.member, 116, 8), "\x80\0\0\0\xff\xff\xff\xfe"s);
  EXPECT_EQ(fieldAt(got.member, 257, 8), kGnu);
  expectChecksumRight(got.extBlock);
  expectChecksumRight(got.member);
}

TEST(ArchiveWriterLongNames, ExtendedHeaderWriteFailure) {
  // Extended header block 0-511, body 512-525, padding 526-1023, the
  // member's block 1024-1535.
  struct Case {
    size_t limit;
    int calls;  // write requests made, the failing one included
  };
  const std::string noSpace = "write mem: no space left on device";
  // The limits fall in successive requests: 0 and 300 in the extended header, 520 in the body, 700
  // in the padding. At 1024 those three fit exactly and the fourth, the member's block, finds no
  // room.
  for (Case c : {Case{0, 1}, Case{300, 1}, Case{520, 2}, Case{700, 3}, Case{1024, 4}}) {
    SCOPED_TRACE(c.limit);
    StringOutputStream out(c.limit);
    CountingOutputStream counted(out);
    ArchiveWriter w(counted, kPid);
    EntryHeader h = fileHeader(0);
    h.name = "caf\xc3\xa9";
    EXPECT_EQ(w.beginMember(h).text(), noSpace);
    // Nothing is tried after the failing request: the member's own header
    // follows only a complete extended header member.
    EXPECT_EQ(counted.calls, c.calls);
    // The output keeps the part of the failing request that still fitted, so it ends exactly at
    // the limit.
    EXPECT_EQ(out.out.size(), c.limit);
    // The failure is recorded: later calls return the same text, even for a header that needs no
    // record, and the count below shows that they write nothing.
    EXPECT_EQ(w.beginMember(fileHeader(0)).text(), noSpace);
    EXPECT_EQ(w.finishArchive().text(), noSpace);
    EXPECT_EQ(counted.calls, c.calls);
  }
}

}  // namespace
}  // namespace cairn
