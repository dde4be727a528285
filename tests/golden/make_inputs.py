#!/usr/bin/env python3
"""Writes the trace sets the golden test replays (input/<set>/) with kelwrite.

    python3 tests/golden/make_inputs.py build/tools/kelwrite/kelwrite

The sets are kept in the repository: times, process ids and location addresses differ on every
run of kelwrite, and the expected outputs belong to these exact bytes.
"""
import os, re, shutil, struct, subprocess, sys

here = os.path.dirname(os.path.abspath(__file__))
kelwrite = os.path.abspath(sys.argv[1])
top = os.path.join(here, "input")


def write(runid, level, scenarios):
    for s in scenarios:
        env = dict(os.environ, KEL_TRACE="%d,%s,,,%s" % (level, top, runid))
        subprocess.run([kelwrite, os.path.join(here, s)], env=env, check=True)
    d = os.path.join(top, runid)
    return sorted(os.path.join(d, f) for f in os.listdir(d) if f.endswith(".kelhdr"))


def data_of(header):
    return header[: -len(".kelhdr")] + ".000.keldat"


def set_size(header, size):
    text = open(header).read()
    text = re.sub(r'<size value="\d+" />', '<size value="%d" />' % size, text, count=1)
    open(header, "w").write(text)


def records(data):
    """(start, end) of every binary record, little-endian length."""
    out, pos = [], 0
    while pos + 3 <= len(data):
        n = struct.unpack_from("<H", data, pos + 1)[0]
        out.append((pos, pos + 3 + n))
        pos += 3 + n
    return out


def widths(header):
    text = open(header).read()
    table = {}
    for m in re.finditer(r'<entry tag="(.)".*?</entry>', text, re.S):
        table[m.group(1)] = [int(w) for w in re.findall(r'<elem name="[^"]*" size="(\d+)"', m.group(0))]
    return table


def to_big_endian(header):
    table = widths(header)
    data = open(data_of(header), "rb").read()
    out = bytearray()
    for start, end in records(data):
        rec = data[start:end]
        body, pos = bytearray(), 3
        for w in table[chr(rec[0])]:
            if w == 0:
                stop = rec.index(b"\0", pos) + 1
                body += rec[pos:stop]
                pos = stop
            else:
                body += rec[pos : pos + w][::-1]
                pos += w
        body += rec[pos:]
        out += rec[:1] + struct.pack(">H", len(body)) + body
    open(data_of(header), "wb").write(out)
    text = open(header).read().replace('<endianess values="l" />', '<endianess values="b" />')
    open(header, "w").write(text)


shutil.rmtree(top, ignore_errors=True)
os.makedirs(top)
write("lb", 1, ["scenario.txt", "scenario2.txt"])
write("as", 2, ["scenario.txt", "scenario2.txt"])
for h in write("be", 1, ["scenario.txt", "scenario2.txt"]):
    to_big_endian(h)

# A record with an unknown tag in the middle of a binary file.
(h,) = write("il", 1, ["scenario.txt"])
data = open(data_of(h), "rb").read()
cut = records(data)[40][0]
data = data[:cut] + b"x\x02\x00ab" + data[cut:]
open(data_of(h), "wb").write(data)
set_size(h, len(data))

# A header that states more bytes than its ascii file holds: the rest reads as filler.
(h,) = write("fl", 2, ["scenario.txt"])
set_size(h, os.path.getsize(data_of(h)) + 7)

# An ascii number field without digits in the middle of the file.
(h,) = write("nd", 2, ["scenario.txt"])
lines = open(data_of(h), "rb").read().split(b"\n")
lines.insert(45, b"f 5 zz 0x10 0x10")
data = b"\n".join(lines)
open(data_of(h), "wb").write(data)
set_size(h, len(data))
