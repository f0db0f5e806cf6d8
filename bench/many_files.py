#!/usr/bin/env python3
"""Writes the archive of the memory figure: DIRS directory members, each
followed by FILES one-byte file members in it (3,000 of 1,000 by default:
3,003,000 entries, about 3 GiB of archive).

Usage: many_files.py OUT.tar [DIRS FILES]

Headers are ustar blocks built from one template, since tarfile takes
minutes for three million members; GNU tar lists the result."""

import sys

BLOCK = 512


def octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def header(name, size, typeflag, mode):
    b = bytearray(BLOCK)
    b[0:len(name)] = name
    b[100:108] = octal(mode, 8)
    b[108:116] = octal(0, 8)
    b[116:124] = octal(0, 8)
    b[124:136] = octal(size, 12)
    b[136:148] = octal(1400000000, 12)
    b[148:156] = b" " * 8
    b[156:157] = typeflag
    b[257:263] = b"ustar\0"
    b[263:265] = b"00"
    b[148:156] = b"%06o\0 " % sum(b)
    return bytes(b)


def main():
    out = sys.argv[1]
    dirs = int(sys.argv[2]) if len(sys.argv) > 2 else 3000
    files = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    content = b"x" + bytes(BLOCK - 1)
    # Every file name has the same length, so one template serves: the
    # checksum moves by the digits' bytes alone.
    template = bytearray(header(b"d0000/f0000", 1, b"0", 0o644))
    base = sum(template[:148]) + sum(template[156:]) + 8 * 32
    digits = sum(b"d0000/f0000")
    with open(out, "wb") as f:
        for d in range(dirs):
            dname = b"d%04d" % d
            chunk = [header(dname + b"/", 0, b"5", 0o755)]
            for i in range(files):
                name = dname + b"/f%04d" % i
                template[0:11] = name
                template[148:156] = b"%06o\0 " % (base - digits + sum(name))
                chunk.append(bytes(template))
                chunk.append(content)
            f.write(b"".join(chunk))
        f.write(bytes(2 * BLOCK))


if __name__ == "__main__":
    main()
