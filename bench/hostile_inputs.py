#!/usr/bin/python3
"""Peak memory and time of the converter on crafted files: the inputs that once hung the program
or made it allocate gigabytes (the regression inputs of the fuzz targets), a camera file whose
sensor strip claims 4 GB, and real decompression bombs (valid zero-filled images whose decoded
size is a thousand times their file size). Each hostile file must fail fast with a reason and a
peak far below its claimed size; each real bomb must peak near its decoded size (no second
full-size buffer beside the bitmap).

Usage: bench/hostile_inputs.py [BUILD_DIR] [RUNS]
Prints one line per file: bytes of the file, the size it claims or decodes to, exit status, median wall
time, median peak resident memory (MiB, from /usr/bin/time -f %M) and the converter's message.
The output goes to a BMP through a symbolic link to /dev/null, so the write costs nothing.
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
CONVERT = os.path.join(BUILD, "bin", "tarnwick-convert")
MKDNG = os.path.join(BUILD, "bin", "tk-mkdng")


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def zero_png(path, w, h):
    """A valid RGB PNG of w x h black pixels, compressed row by row."""
    z = zlib.compressobj(9)
    row = b"\0" * (1 + 3 * w)
    parts = [z.compress(row) for _ in range(h)]
    parts.append(z.flush())
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(png_chunk(b"IDAT", b"".join(parts)))
        f.write(png_chunk(b"IEND", b""))
    return w * h * 3


def zero_tiff(path, w, h, rows_per_strip=64):
    """A valid grey deflate TIFF of w x h black pixels, one strip per rows_per_strip rows."""
    strips = []
    for y0 in range(0, h, rows_per_strip):
        n = min(rows_per_strip, h - y0)
        strips.append(zlib.compress(b"\0" * (w * n), 9))
    data_off = 8
    offsets, counts, pos = [], [], data_off
    for s in strips:
        offsets.append(pos)
        counts.append(len(s))
        pos += len(s)
    arrays_off = pos
    off_arr = struct.pack("<%dI" % len(offsets), *offsets)
    cnt_arr = struct.pack("<%dI" % len(counts), *counts)
    ifd_off = arrays_off + len(off_arr) + len(cnt_arr)
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
               (273, 4, len(offsets), arrays_off), (277, 3, 1, 1), (278, 4, 1, rows_per_strip),
               (279, 4, len(counts), arrays_off + len(off_arr))]
    with open(path, "wb") as f:
        f.write(b"II*\0" + struct.pack("<I", ifd_off))
        for s in strips:
            f.write(s)
        f.write(off_arr + cnt_arr)
        f.write(struct.pack("<H", len(entries)))
        for tag, typ, count, value in entries:
            f.write(struct.pack("<HHI", tag, typ, count))
            f.write(struct.pack("<HH", value, 0) if typ == 3 and count == 1
                    else struct.pack("<I", value))
        f.write(struct.pack("<I", 0))
    return w * h


def forged_strip(src, dst):
    """A copy of a TIFF-based camera file whose largest image (in IFD0, its chain or its
    sub-IFDs) has its one StripByteCounts value (a LONG) set to 4 GB."""
    d = bytearray(open(src, "rb").read())
    e = "<" if d[:2] == b"II" else ">"
    best = None  # (width, offset of the StripByteCounts value)
    todo, seen = [struct.unpack(e + "I", d[4:8])[0]], set()
    while todo:
        ifd = todo.pop()
        if ifd in seen or not 0 < ifd < len(d) - 2:
            continue
        seen.add(ifd)
        n = struct.unpack(e + "H", d[ifd:ifd + 2])[0]
        if ifd + 6 + 12 * n > len(d):
            continue
        width, strip = 0, None
        for i in range(n):
            at = ifd + 2 + 12 * i
            tag, typ, count = struct.unpack(e + "HHI", d[at:at + 8])
            value = struct.unpack(e + ("H" if typ == 3 else "I"), d[at + 8:at + (10 if typ == 3 else 12)])[0]
            if tag == 256:
                width = value
            elif tag == 279 and typ == 4 and count == 1:
                strip = at + 8
            elif tag == 330 and count == 1:
                todo.append(value)
        if strip is not None and (best is None or width > best[0]):
            best = (width, strip)
        todo.append(struct.unpack(e + "I", d[ifd + 2 + 12 * n:ifd + 6 + 12 * n])[0])
    if best is None:
        return False
    d[best[1]:best[1] + 4] = b"\xff\xff\xff\xff"
    open(dst, "wb").write(d)
    return True


def run(args):
    mem = tempfile.NamedTemporaryFile(prefix="tk_hostile", delete=False).name
    try:
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", mem] + args,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
        wall = time.perf_counter() - t0
        with open(mem) as f:
            kib = int(f.read().split()[-1])
    finally:
        os.unlink(mem)
    msg = p.stderr.decode(errors="replace").strip().splitlines()
    msg = msg[-1] if msg else ""
    if '": ' in msg:
        msg = msg[msg.index('": ') + 3:]  # the reason after 'cannot load "FILE": '
    return p.returncode, wall, kib, msg


def main():
    if not os.access(CONVERT, os.X_OK):
        sys.exit("no converter at " + CONVERT)
    work = tempfile.mkdtemp(prefix="tk_hostile_")
    out = os.path.join(work, "out.bmp")
    os.symlink("/dev/null", out)
    cases = []  # (label, path, claimed decoded bytes or 0)
    reg = os.path.join(ROOT, "tests", "fuzz", "regressions")
    for kind in sorted(os.listdir(reg)):
        for name in sorted(os.listdir(os.path.join(reg, kind))):
            cases.append((kind + "/" + name, os.path.join(reg, kind, name), 0))
    if os.access(MKDNG, os.X_OK):
        dng = os.path.join(work, "camera.dng")
        subprocess.run([MKDNG, dng], check=False, stdout=subprocess.DEVNULL)
        bomb = os.path.join(work, "camera-strip-claims-4GB.dng")
        if os.path.exists(dng) and forged_strip(dng, bomb):
            cases.append(("camera-strip-claims-4GB.dng", bomb, 1 << 32))
    kdc = os.path.join(ROOT, "..", "shared", "samples", "raw", "Kodak_DC0008L.KDC")
    bomb = os.path.join(work, "kdc-strip-claims-4GB.kdc")
    if os.path.exists(kdc) and forged_strip(kdc, bomb):
        cases.append(("kdc-strip-claims-4GB.kdc", bomb, 1 << 32))
    png = os.path.join(work, "zero-filled-12000-square.png")
    cases.append(("zero-filled-12000-square.png", png, zero_png(png, 12000, 12000)))
    tif = os.path.join(work, "zero-filled-grey-16000-square.tif")
    cases.append(("zero-filled-grey-16000-square.tif", tif, zero_tiff(tif, 16000, 16000)))

    print("%-62s %10s %10s %4s %9s %9s  %s" % ("file", "bytes", "claims", "exit", "wall s",
                                              "peak MiB", "message"))
    for label, path, decoded in cases:
        res = [run([CONVERT, path, out]) for _ in range(RUNS)]
        code, msg = res[-1][0], res[-1][3]
        wall = statistics.median(r[1] for r in res)
        peak = statistics.median(r[2] for r in res) / 1024
        print("%-62s %10d %10s %4d %9.3f %9.1f  %s" % (
            label, os.path.getsize(path), "%.0f MiB" % (decoded / 2**20) if decoded else "-",
            code, wall, peak, msg))
        sys.stdout.flush()
    for name in os.listdir(work):
        os.unlink(os.path.join(work, name))
    os.rmdir(work)


main()
