#!/usr/bin/env bash
# Regenerates the seed corpus of the fuzz targets: small archives made by
# cairn, GNU tar, bsdtar and Python's tarfile in each of their formats and
# sparse forms (corpus/reader/{cairn,gnu,bsdtar,py}-*), and the hand-made
# edge inputs (corpus/*/edge-*, from edge_seeds.py). Seeds kept from fuzzing
# findings (corpus/*/regress-*) are left alone.
#
#   tests/fuzz/make_corpus.sh [PATH-TO-CAIRN]    # default: build/cairn
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cairn=$(realpath "${1:-$here/../../build/cairn}")
corpus=$here/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TZ=UTC

rm -f "$corpus"/reader/{cairn,gnu,bsdtar,py,edge}-* "$corpus"/pax/edge-*
mkdir -p "$corpus/reader" "$corpus/pax"
python3 "$here/edge_seeds.py" "$corpus"

cd "$work"
stamp=@1400000000
# short/: names that fit every format. long/: names and a link target that
# need 'L'/'K' members, pax records or the prefix field.
mkdir -p short/d long
printf 'hello\n' >short/a
printf '%0700d' 7 >short/d/b
: >short/empty
ln -s a short/link
long_dir=long/$(printf 'd%.0s' {1..120})
mkdir -p "$long_dir"
printf 'x' >"$long_dir/$(printf 'f%.0s' {1..150})"
printf 'y' >"long/caf$(printf '\xc3\xa9')"
ln -s "$(printf 't%.0s' {1..150})" long/longlink
# Sparse: 512-byte data blocks among zero blocks, found with raw hole
# detection so each fragment is one block. Six fragments need an old GNU
# extension block.
python3 - <<'EOF'
with open("sparse", "wb") as f:
    f.truncate(64 * 1024)
    for i, off in enumerate([0, 4096, 9216, 20480, 30720, 64 * 1024 - 512]):
        f.seek(off)
        f.write(bytes([65 + i]) * 512)
EOF
mkdir sp && mv sparse sp/
find short long sp -exec touch -h -d "$stamp" {} +

# Archives end right after the end-of-archive marker: no record padding.
trim() {
  python3 - "$1" <<'EOF'
import sys
p = sys.argv[1]
data = open(p, "rb").read()
end = len(data.rstrip(b"\0"))
end = (end + 511) // 512 * 512
open(p, "wb").write(data[:end] + bytes(1024))
EOF
}
out() { echo "$corpus/reader/$1"; }
gnu() {
  local name=$1
  shift
  tar --owner=0 --group=0 --numeric-owner --sort=name -b1 -cf "$(out "$name")" "$@"
  trim "$(out "$name")"
}

"$cairn" -cf "$(out cairn-short.tar)" short
"$cairn" -cf "$(out cairn-long.tar)" long
gnu gnu-ustar.tar --format=ustar short
gnu gnu-v7.tar --format=v7 short
gnu gnu-gnu.tar --format=gnu long
gnu gnu-oldgnu.tar --format=oldgnu long
# Access and change times would differ from run to run.
stable=--pax-option=delete=atime,delete=ctime
gnu gnu-pax.tar --format=pax $stable long
tar --owner=big:3000000 --group=big:3000001 --format=gnu -b1 -cf "$(out gnu-base256.tar)" short/a
trim "$(out gnu-base256.tar)"
gnu gnu-sparse-gnu.tar --format=gnu -S --hole-detection=raw sp
for v in 0.0 0.1 1.0; do
  gnu "gnu-sparse-pax$v.tar" --format=pax $stable --sparse-version=$v -S --hole-detection=raw sp
done
bsdtar --format=pax -b 1 -cf "$(out bsdtar-pax.tar)" long
bsdtar --format=ustar -b 1 -cf "$(out bsdtar-ustar.tar)" short
for f in bsdtar-pax.tar bsdtar-ustar.tar; do trim "$(out $f)"; done
python3 - "$corpus/reader" <<'EOF'
import io, sys, tarfile
root = sys.argv[1]
def add(t, name, data, mtime=1400000000):
    ti = tarfile.TarInfo(name)
    ti.size, ti.mtime = len(data), mtime
    t.addfile(ti, io.BytesIO(data))
for fmt, tag in ((tarfile.USTAR_FORMAT, "ustar"), (tarfile.GNU_FORMAT, "gnu"),
                 (tarfile.PAX_FORMAT, "pax")):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        add(t, "dir/file", b"tarfile\n")
        if fmt != tarfile.USTAR_FORMAT:
            add(t, "n" * 150, b"long name")
            add(t, "caf\u00e9/\u65e5\u672c", b"non-ascii", mtime=1400000000.25)
    data = buf.getvalue()
    end = (len(data.rstrip(b"\0")) + 511) // 512 * 512
    open(f"{root}/py-{tag}.tar", "wb").write(data[:end] + bytes(1024))
EOF
ls -l "$corpus"/reader "$corpus"/pax | awk '$5 > 10240 {print "large seed:", $0}'
