// The writer on long names: split, recorded, and the names shown beside a
// record.
#include "writer_testutil.h"

namespace cairn {
namespace {

using namespace writertest;

// Checks header blocks byte for byte at the fixed offsets of the name (0, 100 bytes), magic (257)
// and prefix (345, 155 bytes) fields. Tables of cases either go through an ArchiveWriter into an
// in-memory stream, or call headerNameFor, variedHeaderName, extendedHeaderName or formatPaxRecord
// directly, so that one rule can be tested apart from the writer. The tests of clashing names need
// whole archives, because a writer remembers the names it has already shown; shownMembers reads
// those archives back. The order of members is therefore part of what those tests check.
TEST(ArchiveWriterLongNames, SplitOrPathRecord) {
  const std::string p155(155, 'p'), p156(156, 'p'), r99(99, 'r'), r100(100, 'r');
  std::string slashes;
  // 300 bytes, with a / at every odd index. The last 256 start at 44: the prefix takes 44 to 198,
  // the / at 199 is dropped, and the name field takes 200 to 299.
  for (int i = 0; i < 150; ++i) slashes += "d/";
  struct Case {
    const char* what;
    std::string name;
    bool record;  // else split into prefix and name field
    // The prefix and name fields: the split, or beside a record the name
    // that readers ignoring it get.
    std::string prefix;
    std::string field;
  };
  // A split needs a / at index 155 or lower with 1 to 100 bytes after it. So 155 + 1 + 100 = 256
  // bytes is the longest name that splits, and at 257 the / sits at index 156, one too far. A
  // final / belongs to the name field and is counted there: "dir/", 99 bytes and "/" leave exactly
  // 100 after the first /.
  const Case cases[] = {
      {"100 bytes fill the name field", std::string(100, 'n'), false, "", std::string(100, 'n')},
      {"101: a, /, 99", "a/" + r99, false, "a", r99},
      {"157: 155-byte prefix", p155 + "/x", false, p155, "x"},
      {"158: the / lies past the first 156 bytes", p156 + "/x", true, "", "x"},
      {"256: 155, /, 100", p155 + "/" + r100, false, p155, r100},
      {"257: 156, /, 100", p156 + "/" + r100, true, "", r100},
      {"the last / within 156 bytes", "a/" + std::string(150, 'b') + "/" + std::string(10, 'c'),
       false, "a/" + std::string(150, 'b'), std::string(10, 'c')},
      {"a / after the range does not count", "a/" + std::string(160, 'b') + "/c", true, "", "c"},
      {"rest of 101 bytes", "a/" + std::string(101, 'b'), true, "", std::string(100, 'b')},
      {"150 bytes, only / first", "/" + std::string(149, 'b'), true, "", std::string(100, 'b')},
      {"101 bytes, only / first", "/" + std::string(100, 'b'), true, "", std::string(100, 'b')},
      {"104: dir, /, 99, /", "dir/" + r99 + "/", false, "dir", r99 + "/"},
      {"156 bytes ending in /", std::string(55, 'p') + "/" + r99 + "/", false, std::string(55, 'p'),
       r99 + "/"},
      {"trailing / is no place to split", std::string(100, 'd') + "/", true, "",
       std::string(99, 'd') + "/"},
      {"300 bytes of d/: its last 256 split", slashes, true, slashes.substr(44, 155),
       slashes.substr(200)},
      {"4000 bytes", "top/" + std::string(3996, 'x'), true, "", std::string(100, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EntryHeader h = fileHeader(0);
    h.name = c.name;
    Written got = takeApart(beginOnly(h));
    // Fatal, since the checks below read either the extended header's block or none, depending on
    // this.
    ASSERT_EQ(got.hasExt, c.record);
    if (c.record) {
      // Compares the whole map, so a stray second record fails as well as a wrong path.
      EXPECT_EQ(got.records, (RecordMap{{"path", c.name}}));
      expectChecksumRight(got.extBlock);
      EXPECT_EQ(fieldAt(got.extBlock, 257, 8), kUstar);
      // What the fields show is the end of the name.
      std::string shown = c.prefix.empty() ? c.field : c.prefix + "/" + c.field;
      // The / that the split drops is put back before comparing, so a shortened name has to be a
      // true suffix of the full one, not merely similar to it.
      EXPECT_TRUE(c.name.ends_with(shown)) << shown;
    }
    // The zeros run to the field's full width, so leftover bytes after a short name are caught,
    // and a name of 100 bytes is expected to have no NUL at all. Table entries must not exceed the
    // width, as the unsigned subtraction would wrap.
    EXPECT_EQ(fieldAt(got.member, 0, 100), c.field + zeros(100 - c.field.size()));
    EXPECT_EQ(fieldAt(got.member, 345, 155), c.prefix + zeros(155 - c.prefix.size()));
    EXPECT_EQ(fieldAt(got.member, 257, 8), kUstar);
    expectChecksumRight(got.member);
  }
}

TEST(ArchiveWriterLongNames, HeaderNameForARecordedValue) {
  std::string accents;
  // 60 two-byte sequences, 120 bytes, so every odd offset lies inside a character.
  for (int i = 0; i < 60; ++i) accents += "\xc3\xa9";
  std::string d300;
  for (int i = 0; i < 150; ++i) d300 += "d/";
  // 180 bytes of ../ before the target's last element. The lambda is called on the spot so that
  // the string can be const.
  const std::string up = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "../";
    return s;
  }();
  struct Case {
    const char* what;
    std::string value;
    // Whether the prefix field may be used. Where this is false, the expected prefix is empty and
    // the name field has to do alone.
    bool splitOk;
    std::string prefix;
    std::string name;
  };
  // When the value is too long, the result starts at an element boundary if a suffix fits, and
  // inside the last element only if that element alone is too long. In the UTF-8 case the value
  // has 123 bytes, so its last 100 start at offset 21 of the accents, the second byte of a
  // character; the start moves on to 22, which leaves 98 + 1 = 99 bytes. After "//" the start
  // skips both slashes, since "/f" would read as an absolute path.
  const Case cases[] = {
      {"fits", "caf\xc3\xa9", true, "", "caf\xc3\xa9"},
      {"not UTF-8, raw", "\xff\xfe/x", false, "", "\xff\xfe/x"},
      {"100 bytes", std::string(100, 'n'), false, "", std::string(100, 'n')},
      {"splits", "\xff/" + std::string(120, 'r') + "/f", true, "\xff/" + std::string(120, 'r'),
       "f"},
      {"no split: the last elements", "a/" + std::string(120, 'b') + "/c/" + std::string(97, 'f'),
       false, "", "c/" + std::string(97, 'f')},
      {"over 256: the longest suffix that splits", d300, true, d300.substr(44, 155),
       d300.substr(200)},
      {"over 256, no split", d300, false, "", d300.substr(200)},
      {"a directory keeps its /", std::string(200, 'x') + "/" + std::string(50, 'y') + "/", false,
       "", std::string(50, 'y') + "/"},
      {"a long last element: its last bytes", "a/" + std::string(150, 'b'), true, "",
       std::string(100, 'b')},
      {"a long directory: its last bytes and its /", "a/" + std::string(150, 'b') + "/", false, "",
       std::string(99, 'b') + "/"},
      {"not from inside a UTF-8 sequence", "a/" + accents + "x", false, "",
       accents.substr(22) + "x"},  // 99 bytes
      {"not absolute after //", std::string(120, 'p') + "//f", false, "", "f"},
      {"link target of ../ and a long element", up + std::string(200, 'z'), false, "",
       std::string(100, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderName got = headerNameFor(c.value, c.splitOk);
    EXPECT_EQ(got.prefix, c.prefix);
    EXPECT_EQ(got.name, c.name);
    // The field widths. A longer result could not be stored whole in the header block.
    EXPECT_LE(got.name.size(), 100u);
    EXPECT_LE(got.prefix.size(), 155u);
  }
}

TEST(ArchiveWriterLongNames, VariedHeaderNames) {
  std::string accents;
  // 50 two-byte sequences, exactly the 100 bytes of a name field, so adding a mark forces a cut.
  for (int i = 0; i < 50; ++i) accents += "\xc3\xa9";
  // The mark is ~ and the number as eight hex digits padded with zeros. Its 9 bytes leave 91 of
  // the name field for the rest.
  const std::string t99(99, 't'), p155(155, 'p'), mark = "~0000beef";
  struct Case {
    const char* what;
    std::string prefix, name;  // as headerNameFor gave them
    bool splitOk;
    std::string wantPrefix, wantName;
  };
  // The mark goes before the extension, or before a directory's final /. If the result is over 100
  // bytes, leading directories go first, or move into the prefix when a split is allowed; only
  // then does the element lose its own first bytes. "c/" with 98 f keeps its directory, though: 2
  // + 89 + 9 = 100. The accents would be cut at 9, inside a character, so the cut is at 10 and the
  // result has 99 bytes.
  const Case cases[] = {
      {"the extension stays last", "", "x/report.pdf", false, "", "x/report" + mark + ".pdf"},
      {"no extension", "", "x/file", false, "", "x/file" + mark},
      {"a leading dot is no extension", "", ".bashrc", false, "", ".bashrc" + mark},
      {"a directory keeps its /", "", "dir/sub/", false, "", "dir/sub" + mark + "/"},
      {"split", t99, "file.txt", true, t99, "file" + mark + ".txt"},
      {"a full name field: the element gives up its first bytes", "", "c/" + std::string(98, 'f'),
       false, "", "c/" + std::string(89, 'f') + mark},
      {"a long last element", "", std::string(100, 'p'), false, "", std::string(91, 'p') + mark},
      {"not from inside a UTF-8 sequence", "", accents, false, "", accents.substr(10) + mark},
      {"an extension with no room beside the mark", "", "s." + std::string(95, 'e'), false, "",
       std::string(91, 'e') + mark},
      {"no room for all its directories: the nearest that leave it", "",
       std::string(92, 'x') + "/y/f", false, "", "y/f" + mark},
      {"nor from a /", "", std::string(90, 'x') + "//y/f", false, "", "y/f" + mark},
      {"the prefix full: the element gives up bytes", p155, std::string(95, 'n'), true, p155,
       std::string(91, 'n') + mark},
      {"the split moves to a later /", "a/" + std::string(60, 'b'),
       std::string(50, 'c') + "/" + std::string(45, 'd'), true,
       "a/" + std::string(60, 'b') + "/" + std::string(50, 'c'), std::string(45, 'd') + mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderName got = variedHeaderName({c.prefix, c.name}, 0xbeef, c.splitOk);
    EXPECT_EQ(got.prefix, c.wantPrefix);
    EXPECT_EQ(got.name, c.wantName);
    EXPECT_LE(got.name.size(), 100u);
    EXPECT_LE(got.prefix.size(), 155u);
    // The neighbouring number must give another name, even where the element was cut to make room:
    // the mark itself is never shortened.
    HeaderName next = variedHeaderName({c.prefix, c.name}, 0xbef0, c.splitOk);
    EXPECT_NE(next.prefix + "/" + next.name, got.prefix + "/" + got.name);
  }
}

// Each member as a reader that ignores pax records sees it: the prefix and
// name fields, and the "path" record before it, if any.
struct Shown {
  HeaderName fields;
  std::string path;
  // An empty prefix adds no /, which would otherwise make a relative name look absolute.
  std::string name() const {
    return fields.prefix.empty() ? fields.name : fields.prefix + "/" + fields.name;
  }
};

// Walks the archive block by block up to the end marker. An extended header is not a member of its
// own here: its path is held until the next block that is not one.
std::vector<Shown> shownMembers(const std::string& out) {
  std::vector<Shown> members;
  std::string path;
  // No increment in the loop header, because the step depends on the size each block states.
  for (size_t at = 0; at + 512 <= out.size();) {
    const std::string block = blockAt(out, at / 512);
    if (block == zeros(512)) break;
    // The 11 octal digits of the 12-byte size field. A size in base-256 would make stoull throw,
    // so this reader suits only archives with octal sizes.
    size_t size = std::stoull(block.substr(124, 11), nullptr, 8);
    auto field = [&](size_t offset, size_t width) {
      std::string f = block.substr(offset, width);
      // A field filled to its width has no NUL; find then gives npos and substr keeps all of it.
      return f.substr(0, f.find('\0'));
    };
    if (block[156] == 'x') {
      RecordMap records = parseRecords(out.substr(at + 512, size));
      // A header that holds other records but no path leaves this empty.
      path = records["path"];
    } else {
      members.push_back({{field(345, 155), field(0, 100)}, path});
      // A record applies to one member only. Without this, a later member with no record would
      // appear to have the path of an earlier one.
      path.clear();
    }
    // The content occupies whole blocks: a 14-byte record body moves on by 512 + 512.
    at += 512 + roundUp(size);
  }
  return members;
}

// Names shortened alike for readers that ignore pax records are made
// distinct: the first keeps its name, byte for byte, and later ones get a
// mark in their last element and stay in the same directory.
TEST(ArchiveWriterLongNames, FallbackNamesAreDistinct) {
  // 205 bytes. The two 99-byte elements and "file" do not fit into prefix and name together, so a
  // shortened name keeps at most the t element and "file", and whatever stood before the tail is
  // lost.
  const std::string tail = "/" + std::string(99, 's') + "/" + std::string(99, 't') + "/file";
  std::vector<std::string> alike;
  for (char c : {'a', 'b', 'c', 'd'}) alike.push_back("src/" + std::string(200, c) + tail);
  // Longer than both fields together, so this element is dropped and only what follows it is
  // shown.
  const std::string far = std::string(300, 'x');
  struct Case {
    const char* what;
    bool gnu;  // an owner in base-256 first: the name field alone
    std::vector<std::string> names;
    std::vector<bool> varied;
  };
  // The third name of the raw case ends in / and so differs from "café" by one byte, which is
  // enough to leave it unvaried. In the case after it, the third name is shown as "s/f", already
  // taken by the first.
  const Case cases[] = {
      {"four long paths that end alike", false, alike, {false, true, true, true}},
      {"the same under the GNU magic", true, alike, {false, true, true, true}},
      {"a raw name, then a long one that ends in it",
       false,
       {"caf\xc3\xa9", far + "/caf\xc3\xa9", far + "/caf\xc3\xa9/"},
       {false, true, false}},
      {"shortened differently",
       false,
       {far + "/s/f", far + "/t/f", "src/" + far + "/s/f"},
       {false, false, true}},
      {"long last elements alike",
       true,
       {"a/" + std::string(150, 'z'), "b/" + std::string(150, 'z')},
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringOutputStream out;
    ArchiveWriter w(out, kPid);
    if (c.gnu) {
      EntryHeader owner = fileHeader(0);
      // Above 2097151, the most that seven octal digits hold. The owner is thus written in
      // base-256, and from that block on the writer uses the GNU magic and leaves the prefix
      // empty.
      owner.uid = 3000000;
      ASSERT_TRUE(w.beginMember(owner).ok());
    }
    for (const std::string& name : c.names) {
      EntryHeader h = fileHeader(0);
      h.name = name;
      ASSERT_TRUE(w.beginMember(h).ok());
    }
    ASSERT_TRUE(w.finishArchive().ok());
    std::vector<Shown> shown = shownMembers(out.out);
    // Drops the member that only switched the magic, so that the indexes match c.names again.
    if (c.gnu) shown.erase(shown.begin());
    ASSERT_EQ(shown.size(), c.names.size());
    std::set<std::string> names;
    for (size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(i);
      const Shown& m = shown[i];
      // Varying touches the fields alone; the record still holds the full name.
      EXPECT_EQ(m.path, c.names[i]);
      EXPECT_TRUE(names.insert(m.name()).second) << m.name();
      // What the fields would show without a clash, worked out with the same permission to split
      // that the writer has under this magic.
      HeaderName taken = headerNameFor(c.names[i], !c.gnu);
      if (!c.varied[i]) {
        EXPECT_EQ(m.fields.prefix, taken.prefix);
        EXPECT_EQ(m.fields.name, taken.name);
        continue;
      }
      EXPECT_TRUE(!c.gnu || m.fields.prefix.empty()) << m.fields.prefix;
      std::string was = Shown{taken, ""}.name();
      // Starting at size() - 2 steps over a directory's final /, so the / found is the one before
      // the last element. For 99 t and "/file", 104 bytes, it is at 99 and the element starts at
      // 100.
      size_t dir = was.rfind('/', was.size() - 2);
      dir = dir == std::string::npos ? 0 : dir + 1;
      EXPECT_EQ(m.name().substr(0, dir), was.substr(0, dir)) << "the same directory";
      // Searches from the last element on, so a mark placed in a directory would not be accepted.
      size_t mark = m.name().find('~', dir);
      ASSERT_NE(mark, std::string::npos) << m.name();
      EXPECT_EQ(m.name().substr(mark + 1, 8).find_first_not_of("0123456789abcdef"),
                std::string::npos)
          << m.name();
    }
  }
}

// A member's varied name comes from its own full name, whatever came
// before it, and a varied name is remembered like any other.
TEST(ArchiveWriterLongNames, VariedNamesDependOnTheMemberAlone) {
  const std::string tail = "/" + std::string(99, 's') + "/" + std::string(99, 't') + "/file";
  // Builds one archive and maps each recorded path to the name shown for it. It returns a value,
  // so it uses EXPECT: gtest's ASSERT works only in functions returning void.
  auto archive = [](const std::vector<std::string>& names) {
    StringOutputStream out;
    ArchiveWriter w(out, kPid);
    for (const std::string& name : names) {
      EntryHeader h = fileHeader(0);
      h.name = name;
      EXPECT_TRUE(w.beginMember(h).ok());
    }
    EXPECT_TRUE(w.finishArchive().ok());
    std::map<std::string, std::string> shown;
    for (const Shown& m : shownMembers(out.out)) shown[m.path] = m.name();
    return shown;
  };
  // 405 bytes each, differing only in the first element, which is too far from the end to be
  // shown. All three would appear under the same name.
  const std::string a = std::string(200, 'a') + tail, b = std::string(200, 'b') + tail,
                    c = std::string(200, 'c') + tail;
  std::map<std::string, std::string> forward = archive({a, b, c});
  // In both orders b comes second and is varied, once after a and once after c. Equal results show
  // that the earlier member has no influence on the mark.
  std::map<std::string, std::string> backward = archive({c, b, a});
  EXPECT_EQ(forward[b], backward[b]);
  EXPECT_NE(forward[b], forward[a]);

  // A later name shortened to what b was varied to is varied in turn.
  const std::string late = std::string(300, 'z') + "/" + forward[b];
  std::map<std::string, std::string> all = archive({a, b, late});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[b], forward[b]);
  // Confirms the set-up: unvaried, the late name would be exactly what b was given. Without this
  // the two checks that follow could pass with no clash at all.
  EXPECT_EQ(headerNameFor(late, true).prefix + "/" + headerNameFor(late, true).name, forward[b]);
  EXPECT_NE(all[late], forward[b]);
  EXPECT_NE(all[late], all[a]);
}

TEST(ArchiveWriterLongNames, ExtendedHeaderMemberLayout) {
  struct Case {
    const char* what;
    EntryHeader h;
    std::string extName;
    std::string mtimeField;
    std::string body;
    std::string memberName;  // the member's own name field, before its zeros
  };
  EntryHeader xattr = fileHeader(5);
  xattr.name = "srv/data/report";
  xattr.xattrs = {{"user.k", "v"}};
  xattr.mtime = {1400000000, 999999999};
  EntryHeader longName = fileHeader(5);
  // 4000 bytes. Its record has "path=", the name, a space and a newline, 4007 bytes, plus four
  // digits for the length: 4011.
  longName.name = "top/" + std::string(3996, 'x');
  longName.mtime = {-5, 0};
  EntryHeader nonAscii = fileHeader(5);
  nonAscii.name = "caf\xc3\xa9";
  // 2^33 - 1, the largest time that 11 octal digits hold. One nanosecond more, as in the next
  // header, and the field is written as zero.
  nonAscii.mtime = {8589934591, 0};
  EntryHeader late = nonAscii;
  late.mtime = {8589934591, 1};

  // Each time is expected in both blocks, the extended header's and the member's, and never as a
  // record: the bodies hold only the attribute or the path.
  const Case cases[] = {
      {"attribute only", xattr, "srv/data/PaxHeaders.4242/report", "12334447000\0"s,
       "25 SCHILY.xattr.user.k=v\n", "srv/data/report"},
      {"4000-byte name, time before 1970", longName, "top/PaxHeaders.4242/" + std::string(80, 'x'),
       "00000000000\0"s, "4011 path=" + longName.name + "\n", std::string(100, 'x')},
      {"non-ASCII name, last octal second", nonAscii, "PaxHeaders.4242/caf", "77777777777\0"s,
       "14 path=caf\xc3\xa9\n", "caf\xc3\xa9"},
      {"non-ASCII name, past the last octal second", late, "PaxHeaders.4242/caf", "00000000000\0"s,
       "14 path=caf\xc3\xa9\n", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringOutputStream out;
    ArchiveWriter w(out, kPid);
    ASSERT_TRUE(w.beginMember(c.h).ok());
    ASSERT_TRUE(w.writeContent(asBytes("hello")).error.ok());
    ASSERT_TRUE(w.finishArchive().ok());

    size_t pad = roundUp(c.body.size()) - c.body.size();
    // One entry per write request: extended header, body, its padding if any, member header,
    // content, content padding and the two marker blocks.
    std::vector<size_t> want{512, c.body.size()};
    if (pad > 0) want.push_back(pad);
    want.insert(want.end(), {512, 5, 507, 512, 512});
    EXPECT_EQ(out.requests, want);
    ASSERT_EQ(out.out.size(), 512 + roundUp(c.body.size()) + 512 + 512 + 1024);

    const std::string ext = blockAt(out.out, 0);
    struct Field {
      const char* name;
      size_t offset;
      std::string bytes;
    };
    // The whole block except the checksum at 148, which is checked by itself below. Owner, mode
    // and device numbers are zero whatever the member has.
    const Field fields[] = {
        {"name", 0, c.extName + zeros(100 - c.extName.size())},
        {"mode", 100, "0000000\0"s},
        {"uid", 108, "0000000\0"s},
        {"gid", 116, "0000000\0"s},
        {"size", 124, octalField(c.body.size(), 12)},
        {"mtime", 136, c.mtimeField},
        {"typeflag", 156, "x"},
        {"linkname", 157, zeros(100)},
        {"magic+version", 257, kUstar},
        {"uname", 265, zeros(32)},
        {"gname", 297, zeros(32)},
        {"devmajor", 329, "0000000\0"s},
        {"devminor", 337, "0000000\0"s},
        {"prefix", 345, zeros(155)},
        {"tail", 500, zeros(12)},
    };
    for (const Field& f : fields) {
      EXPECT_EQ(fieldAt(ext, f.offset, f.bytes.size()), f.bytes) << f.name;
    }
    expectChecksumRight(ext);
    EXPECT_EQ(out.out.substr(512, c.body.size()), c.body);
    EXPECT_EQ(out.out.substr(512 + c.body.size(), pad), zeros(pad));

    // Then the member itself, its content and padding, and the end marker.
    size_t at = 512 + roundUp(c.body.size());
    const std::string member = out.out.substr(at, 512);
    EXPECT_EQ(fieldAt(member, 0, 100), c.memberName + zeros(100 - c.memberName.size()));
    EXPECT_EQ(fieldAt(member, 124, 12), "00000000005\0"s);
    EXPECT_EQ(fieldAt(member, 136, 12), c.mtimeField);
    EXPECT_EQ(member[156], '0');
    expectChecksumRight(member);
    // Compares to the end of the output, so nothing may follow the marker.
    EXPECT_EQ(out.out.substr(at + 512), "hello" + zeros(507 + 1024));
  }
}

TEST(ArchiveWriterLongNames, NonAsciiNames) {
  // A name holding bytes of 0x80 and above always goes into a record; the
  // fields hold its raw bytes too, split where it needs that.
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "\xc3\xa9";
  // 60 bytes. With the accents and the / the name has 121, too many for the name field, so raw
  // bytes have to go through the split too.
  const std::string rest = std::string(59, '\xff') + "x";
  struct Case {
    std::string name;
    std::string extName;
    std::string prefix;
    std::string field;
  };
  // The extended header's own name drops the non-ASCII bytes. A directory made only of those
  // disappears but its / stays, hence the leading / in the last case.
  const Case cases[] = {
      {"caf\xc3\xa9", "PaxHeaders.4242/caf", "", "caf\xc3\xa9"},
      {"\xc3\xa9\xc3\xa9", "PaxHeaders.4242/", "", "\xc3\xa9\xc3\xa9"},  // top level, all non-ASCII
      {"\xff", "PaxHeaders.4242/", "", "\xff"},
      {"d\xff/x", "d/PaxHeaders.4242/x", "", "d\xff/x"},
      {"dir\x80/", "dir/PaxHeaders.4242", "", "dir\x80/"},
      {accents + "/" + rest, "/PaxHeaders.4242/x", accents, rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extName);
    EntryHeader h = fileHeader(0);
    h.name = c.name;
    Written got = takeApart(beginOnly(h));
    ASSERT_TRUE(got.hasExt);
    EXPECT_EQ(fieldAt(got.extBlock, 0, 100), c.extName + zeros(100 - c.extName.size()));
    EXPECT_EQ(got.records, (RecordMap{{"path", c.name}}));
    EXPECT_EQ(fieldAt(got.member, 0, 100), c.field + zeros(100 - c.field.size()));
    EXPECT_EQ(fieldAt(got.member, 345, 155), c.prefix + zeros(155 - c.prefix.size()));
    expectChecksumRight(got.extBlock);
    expectChecksumRight(got.member);
  }
  // 0x7F is still ASCII.
  EntryHeader h = fileHeader(0);
  h.name = "a\x7f";
  std::string out = beginOnly(h);
  // A single block means that no extended header was written.
  ASSERT_EQ(out.size(), 512u);
  EXPECT_EQ(fieldAt(out, 0, 3), "a\x7f\0"s);
}

TEST(ArchiveWriterLongNames, ExtendedHeaderNames) {
  struct Case {
    std::string member;
    int pid;
    std::string want;
  };
  // 90 ASCII bytes, then 100 that are dropped. Cutting to 100 bytes before dropping them would
  // leave just the 90 letters and lose the PaxHeaders part.
  std::string accented = std::string(90, 'a');
  for (int i = 0; i < 50; ++i) accented += "\xc3\xa9";
  accented += "/f";
  // PaxHeaders and the pid go in before the last element, then the path is cleaned. That is why
  // "a/b/.." gives "a/b": the .. cancels the inserted directory. With 200 bytes of d the cut falls
  // before it, and nothing of it is left.
  const Case cases[] = {
      {"srv/data/report", 4242, "srv/data/PaxHeaders.4242/report"},
      {"report", 7, "PaxHeaders.7/report"},
      {"dir/./sub/../f", 4242, "dir/PaxHeaders.4242/f"},
      {"a//b///c", 4242, "a/b/PaxHeaders.4242/c"},
      {"/abs/x", 4242, "/abs/PaxHeaders.4242/x"},
      {"../up/x", 4242, "../up/PaxHeaders.4242/x"},
      {"/../x", 4242, "/PaxHeaders.4242/x"},
      {"dir/", 4242, "dir/PaxHeaders.4242"},
      {"a/b/", 4242, "a/b/PaxHeaders.4242"},
      {"./x", 4242, "PaxHeaders.4242/x"},
      {"x/.", 4242, "x/PaxHeaders.4242"},
      {"a/b/..", 4242, "a/b"},
      {"a/.../x", 4242, "a/.../PaxHeaders.4242/x"},
      // Non-ASCII bytes go after cleaning, and the cut comes last.
      {"\xe2\x82\xac/x", 4242, "/PaxHeaders.4242/x"},
      {accented, 4242, (std::string(90, 'a') + "/PaxHeaders.4242/f").substr(0, 100)},
      {std::string(200, 'd') + "/f", 4242, std::string(100, 'd')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(extendedHeaderName(c.member, c.pid), c.want);
  }
}

TEST(ArchiveWriterLongNames, PaxRecordLength) {
  struct Case {
    std::string keyword;
    std::string value;
    std::string want;
  };
  // The length counts its own digits. With t the bytes of keyword, = and value, the total is t + 2
  // + digits: 7 + 2 + 1 = 10 already needs two digits, so it becomes 11. In the same way 96 gives
  // 101 and 995 gives 1001. The value may hold =, newlines and NULs, since the length and not a
  // delimiter ends it.
  const Case cases[] = {
      {"path", "abc", "12 path=abc\n"},
      {"path", "a=b\nc", "14 path=a=b\nc\n"},
      {"k", "v\0w"s, "8 k=v\0w\n"s},
      {"k", "1234", "9 k=1234\n"},                                            // t of 6: 9
      {"k", "12345", "11 k=12345\n"},                                         // t of 7: 11, not 10
      {"k", std::string(93, 'v'), "99 k=" + std::string(93, 'v') + "\n"},     // t of 95
      {"k", std::string(94, 'v'), "101 k=" + std::string(94, 'v') + "\n"},    // t of 96
      {"k", std::string(992, 'v'), "999 k=" + std::string(992, 'v') + "\n"},  // t of 994
      {"k", std::string(993, 'v'), "1001 k=" + std::string(993, 'v') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.size());
    EXPECT_EQ(formatPaxRecord(c.keyword, c.value), c.want);
  }

  // Through the writer: a non-ASCII name with "path=" and the name making 95
  // and 96 bytes.
  struct Sized {
    size_t nameLen;
    size_t recordLen;
  };
  for (Sized s : {Sized{90, 99}, Sized{91, 101}}) {
    SCOPED_TRACE(s.nameLen);
    EntryHeader h = fileHeader(0);
    // The accented letter takes two bytes, hence the - 2. It forces a record for a name that would
    // otherwise fit the field.
    h.name = "\xc3\xa9" + std::string(s.nameLen - 2, 'a');
    Written got = takeApart(beginOnly(h));
    ASSERT_TRUE(got.hasExt);
    EXPECT_EQ(got.body.size(), s.recordLen);
    EXPECT_EQ(fieldAt(got.extBlock, 124, 12), octalField(s.recordLen, 12));
    EXPECT_EQ(got.records, (RecordMap{{"path", h.name}}));
  }
}

}  // namespace
}  // namespace cairn
