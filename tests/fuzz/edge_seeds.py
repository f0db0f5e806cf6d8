"""Writes the hand-made seed inputs of the fuzz corpus: small archives at the
edges of the format for the reader target, and record bodies, time texts and
sparse maps for the pax target. Usage: python3 edge_seeds.py CORPUS_DIR"""

import os
import sys

BLOCK = 512


def octal(v, width):
    """width-1 zero-padded octal digits and a NUL."""
    return b"%0*o\0" % (width - 1, v)


def base256(v, width):
    """Big-endian two's complement in `width` bytes, top bit of the first set."""
    raw = (v % (1 << (8 * width))).to_bytes(width, "big")
    return bytes([raw[0] | 0x80]) + raw[1:]


def header(name, size=0, typeflag=b"0", magic=b"ustar\x0000", mode=0o644, fields=None,
           signed=False):
    """One header block; `fields` maps offsets to raw bytes placed last."""
    b = bytearray(BLOCK)

    def put(off, data):
        b[off:off + len(data)] = data

    put(0, name[:100])
    put(100, octal(mode, 8))
    put(108, octal(1000, 8))
    put(116, octal(1000, 8))
    put(124, octal(size, 12) if isinstance(size, int) else size)
    put(136, octal(1400000000, 12))
    put(156, typeflag)
    put(257, magic)
    for off, data in (fields or {}).items():
        put(off, data)
    put(148, b" " * 8)
    total = sum((c - 256 if c >= 128 else c) if signed else c for c in b)
    put(148, b"%06o\0 " % (total % (1 << 18)))
    return bytes(b)


def pad(data):
    return data + bytes(-len(data) % BLOCK)


def member(name, content=b"", typeflag=b"0", **kw):
    return header(name, len(content), typeflag, **kw) + pad(content)


def record(keyword, value):
    body = b" " + keyword + b"=" + value + b"\n"
    n = len(body) + 1
    while len(b"%d" % n) + len(body) != n:
        n = len(b"%d" % n) + len(body)
    return b"%d" % n + body


def pax(records, name=b"PaxHeaders/m"):
    return member(name, b"".join(record(k, v) for k, v in records), b"x")


END = bytes(2 * BLOCK)

GNU = b"ustar  \0"


def old_gnu_sparse(name, fragments, real_size):
    """An 'S' member whose stored bytes are one byte per fragment length unit:
    four entries in the header, 21 in each extension block."""
    entries = [octal(o, 12) + octal(n, 12) for o, n in fragments]
    head, rest = entries[:4], entries[4:]
    stored = sum(n for _, n in fragments)
    fields = {386: b"".join(head), 483: octal(real_size, 12)}
    if rest:
        fields[482] = b"\1"
    out = header(name, stored, b"S", magic=GNU, fields=fields)
    while rest:
        chunk, rest = rest[:21], rest[21:]
        ext = bytearray(BLOCK)
        ext[0:24 * len(chunk)] = b"".join(chunk)
        if rest:
            ext[504] = 1
        out += bytes(ext)
    data = bytes((i % 250) + 1 for i in range(stored))
    return out + pad(data)


def reader_seeds():
    f = member(b"f", b"hello\n")
    seeds = {
        "empty": b"",
        "one-zero-block": bytes(BLOCK),
        "zero-block-then-part": bytes(BLOCK) + b"x" * 100,
        "zero-block-then-header": bytes(BLOCK) + f + END,
        "cut-in-header": f[:100],
        "cut-in-padding": f[:BLOCK + 300],
        "signed-checksum": member(b"caf\xe9", b"x", signed=True) + END,
        "v7": member(b"old", b"abc", magic=b"\0" * 8) + END,
        "star": member(b"s", b"12", fields={345: b"pre", 476: octal(1, 12), 488: octal(2, 12),
                                             508: b"tar\0"}) + END,
        "prefix-gnu": member(b"n", b"", magic=GNU, fields={345: b"0123"}) + END,
        "numeric-padding": member(b"p", b"", fields={100: b"   644 \0", 108: b"12\x0034\0\0\0",
                                                      116: b"        "}) + END,
        "base256": member(b"big", b"z", magic=GNU,
                          fields={108: base256(3000000, 8), 136: base256(-5, 12)}) + END,
        "negative-size": header(b"neg", base256(-1, 12)) + END,
        "device": member(b"dev", typeflag=b"3", fields={329: octal(8, 8), 337: octal(1, 8)}) + END,
        "device-garbage": member(b"dev", typeflag=b"0", fields={329: b"zzzzzzzz"}) + END,
        "dir-with-content": member(b"d/", b"0123456789", b"5") + f + END,
        "global-first": member(b"g", record(b"comment", b"hi"), b"g") + f + END,
        "long-name-then-path": member(b"././@LongLink", b"from-L\0", b"L")
        + pax([(b"path", b"from-x")]) + f + END,
        "two-long-names": member(b"././@LongLink", b"first", b"L")
        + member(b"././@LongLink", b"second", b"L") + f + END,
        "long-link": member(b"././@LongLink", b"target" * 30, b"K")
        + member(b"l", typeflag=b"2") + END,
        "pax-all-keys": pax([(b"path", b"p" * 300), (b"linkpath", b"l"), (b"uname", b"u"),
                             (b"gname", b"g"), (b"uid", b"3000000"), (b"gid", b"-1"),
                             (b"size", b"3"), (b"mtime", b"1.5"), (b"atime", b"-1.25"),
                             (b"ctime", b"7.0000000019"), (b"SCHILY.xattr.user.a", b"v"),
                             (b"vendor.key", b"ignored")]) + member(b"f", b"abc") + END,
        "pax-bad-number": pax([(b"uid", b"12x")]) + f + END,
        "pax-out-of-range": pax([(b"size", b"99999999999999999999")]) + f + END,
        "pax-then-x": pax([(b"path", b"inner")]) + pax([(b"path", b"never")]) + END,
        "pax-then-end": pax([(b"path", b"gone")]) + END,
        "pax-name-with-nul": pax([(b"path", b"a\0b")]) + f + END,
        "pax-oversize": header(b"PaxHeaders/big", 2 << 20, b"x") + END,
        "pax-malformed": member(b"PaxHeaders/m", b"12 nokeyword\n", b"x") + f + END,
        "sparse-01-example": pax([(b"GNU.sparse.name", b"sparse"),
                                  (b"GNU.sparse.realsize", b"8192"),
                                  (b"GNU.sparse.numblocks", b"2"),
                                  (b"GNU.sparse.map", b"0,512,4096,512")])
        + member(b"GNUSparseFile.0/sparse", b"A" * 512 + b"B" * 512) + END,
        "sparse-00": pax([(b"GNU.sparse.size", b"3000"), (b"GNU.sparse.numblocks", b"2"),
                          (b"GNU.sparse.offset", b"10"), (b"GNU.sparse.numbytes", b"5"),
                          (b"GNU.sparse.offset", b"2000"), (b"GNU.sparse.numbytes", b"7")])
        + member(b"s00", b"abcdefghijkl") + END,
        "sparse-01-numblocks-0": pax([(b"GNU.sparse.name", b"s"), (b"GNU.sparse.map", b""),
                                      (b"GNU.sparse.numblocks", b"0")]) + f + END,
        "sparse-10-count-0": pax([(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
                                  (b"GNU.sparse.name", b"zeros"),
                                  (b"GNU.sparse.realsize", b"100000")])
        + member(b"z", pad(b"0\n")) + END,
        "sparse-10-lines-across-blocks": pax([(b"GNU.sparse.major", b"1"),
                                              (b"GNU.sparse.minor", b"0"),
                                              (b"GNU.sparse.realsize", b"1000000")])
        + member(b"x", pad(b"2\n" + b"0" * 500 + b"7\n3\n999990\n" + b"0" * 100 + b"4\n")
                 + b"abcdefg") + END,
        "sparse-10-cut-map": pax([(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
                                  (b"GNU.sparse.realsize", b"10")])
        + header(b"c", 1024) + b"1\n" + bytes(BLOCK - 2),
        "sparse-10-huge-count": pax([(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
                                     (b"GNU.sparse.realsize", b"10")])
        + member(b"h", pad(b"99999999999\n")) + END,
        "sparse-unknown-version": pax([(b"GNU.sparse.major", b"2"), (b"GNU.sparse.minor", b"0")])
        + f + END,
        "oldgnu-two-extensions": old_gnu_sparse(b"s", [(i * 1000, 1) for i in range(30)], 40000)
        + END,
        "oldgnu-missing-extension": old_gnu_sparse(b"s", [(i * 10, 1) for i in range(6)],
                                                   100)[:BLOCK],
        "oldgnu-overlap": old_gnu_sparse(b"s", [(0, 10), (5, 10)], 100) + END,
        "gnu-times": member(b"t", b"x", magic=GNU,
                            fields={345: octal(1400000000, 12), 357: b"garbage!"}) + END,
        "gnu-dumpdir": member(b"d/", b"Nnew\0Yold\0Dsub\0\0", b"D", magic=GNU) + f + END,
        "v7-directory-size-1": header(b"d/", 1, b"\0", magic=b"\0" * 8) + f + END,
        "long-name-of-directory": member(b"././@LongLink", b"long/dir/", b"L")
        + member(b"short", b"abc") + f + END,
        "label-acl-global-between": member(b"label", typeflag=b"V", magic=GNU)
        + member(b"acl", b"user::rw-\n" * 60, b"A") + f
        + member(b"g", record(b"comment", b"x"), b"g") + END,
        "pax-then-global": pax([(b"path", b"named")])
        + member(b"g", record(b"comment", b"x"), b"g") + f + END,
        "three-long-names": member(b"././@LongLink", b"first", b"L")
        + member(b"././@LongLink", b"second", b"L")
        + member(b"././@LongLink", b"third", b"L") + f + END,
        "cut-in-skipped-padding": member(b"d/", b"0123456789", b"5")[:BLOCK + 200],
        "oldgnu-after-pax": pax([(b"GNU.sparse.size", b"9"), (b"GNU.sparse.numblocks", b"1"),
                                 (b"GNU.sparse.offset", b"0"), (b"GNU.sparse.numbytes", b"1")])
        + old_gnu_sparse(b"s", [(100, 2)], 200) + END,
    }
    return seeds


def pax_seeds():
    content_map = pad(b"3\n0\n10\n4096\n20\n100000\n5\n") + bytes(range(1, 36))
    crossing = pad(b"2\n" + b"0" * 505 + b"1\n1\n" + b"9" * 3 + b"\n2\n") + b"xyz"
    ext = bytearray(BLOCK)
    ext[0:48] = octal(5000, 12) + octal(1, 12) + octal(6000, 12) + octal(2, 12)
    return {
        "records": record(b"path", b"a/b") + record(b"mtime", b"1400000000.123456789")
        + record(b"uid", b"3000000") + record(b"SCHILY.xattr.user.k", b"v"),
        "records-size": record(b"size", b"99") + record(b"gid", b"-7"),
        "records-sparse-00": record(b"GNU.sparse.size", b"5000")
        + record(b"GNU.sparse.numblocks", b"2") + record(b"GNU.sparse.offset", b"0")
        + record(b"GNU.sparse.numbytes", b"3") + record(b"GNU.sparse.offset", b"4000")
        + record(b"GNU.sparse.numbytes", b"4"),
        "records-sparse-01": record(b"GNU.sparse.name", b"n") + record(b"GNU.sparse.realsize",
                                                                       b"8192")
        + record(b"GNU.sparse.numblocks", b"2") + record(b"GNU.sparse.map", b"0,512,4096,512"),
        "records-sparse-10": record(b"GNU.sparse.major", b"1") + record(b"GNU.sparse.minor", b"0")
        + record(b"GNU.sparse.name", b"n") + record(b"GNU.sparse.realsize", b"100"),
        "records-malformed": b"5 a=b\n",
        "time-fraction": b"7.0000000019",
        "time-negative": b"-1.5",
        "time-trailing-dot": b"5.",
        "map-10": content_map,
        "map-10-crossing": crossing,
        "oldgnu-header": old_gnu_sparse(b"s", [(0, 3), (100, 4), (200, 5), (300, 6), (400, 1)],
                                        4096),
        "oldgnu-extension-block": bytes(ext),
    }


def main():
    root = sys.argv[1]
    for sub, seeds in (("reader", reader_seeds()), ("pax", pax_seeds())):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(root, sub, "edge-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
