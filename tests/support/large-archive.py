#!/usr/bin/env python3
# Large payload archives made quickly and sparse, for the launcher's memory
# test and the package benchmark:
#
#   large-archive.py tar zeros|random N NAME FILE OUT
#       a tar of FILE as member NAME, then a volume label with N bytes of
#       data (zeros, left as a hole, or random bytes): tar reads through the
#       label and skips it, so its bytes cost no disk when unpacked
#   large-archive.py gzip IN OUT
#       IN as a gzip stream of stored blocks, its pages of zeros left as holes
#   large-archive.py zip N NAME FILE OUT
#       N bytes of hole, then a zip of FILE as member NAME
import io
import os
import sys
import tarfile
import zipfile
import zlib


def sparse_write(f, b):
    for i in range(0, len(b), 4096):
        page = b[i:i + 4096]
        if page.count(0) == len(page):
            f.seek(len(page), 1)
        else:
            f.write(page)


def make_tar(fill, n, name, path, out):
    with open(out, "wb") as o:
        tf = tarfile.open(fileobj=o, mode="w", format=tarfile.GNU_FORMAT)
        tf.add(path, name)
        label = tarfile.TarInfo("padding")
        label.type = b"V"
        label.size = n
        o.write(label.tobuf(tarfile.GNU_FORMAT))
        left = n
        while left > 0:
            k = min(left, 1 << 20)
            if fill == "zeros":
                o.seek(k, 1)
            else:
                o.write(os.urandom(k))
            left -= k
        # The label's padding and the end of the archive: two zero blocks.
        o.seek(-n % 512 + 1024, 1)
        o.truncate(o.tell())


def make_gzip(src, out):
    c = zlib.compressobj(0, zlib.DEFLATED, 31)
    with open(src, "rb") as i, open(out, "wb") as o:
        while True:
            chunk = i.read(1 << 20)
            if not chunk:
                break
            sparse_write(o, c.compress(chunk))
        sparse_write(o, c.flush())
        o.truncate(o.tell())


def make_zip(n, name, path, out):
    with open(out, "wb") as f:
        f.truncate(n)
    with zipfile.ZipFile(out, "a") as z:
        z.write(path, name)


if sys.argv[1] == "tar":
    make_tar(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6])
elif sys.argv[1] == "gzip":
    make_gzip(sys.argv[2], sys.argv[3])
elif sys.argv[1] == "zip":
    make_zip(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5])
else:
    sys.exit("usage: large-archive.py tar|gzip|zip ...")
