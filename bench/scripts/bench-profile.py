#!/usr/bin/env python3
"""Where a whole process's instructions go, per counted unit (bench/scripts/bench-instructions).

    bench-profile.py arm SHORT LONG UNITS [TOP]   profiles of bench/qemu/insn_count.cpp
    bench-profile.py x86 SHORT LONG UNITS [TOP]   callgrind runs made with --separate-threads=yes
                                                  (SHORT-01, SHORT-02, ...: thread 1 is main)

Both runs are the same program with different run lengths; UNITS is how many more lines or
polls the long one counted. Every function's count in the long run less its count in the short
one, over UNITS, is what a unit costs in that function, with start-up and exit gone. armhf:
instructions by the function that holds them (self), symbols from each object's own table (the
libraries' exported ones only: their other code is named by the exported functions around it). x86-64: callgrind's self and inclusive costs (callgrind_annotate). Each row splits the
cost between the main thread (the caller) and the others (the logging thread)."""
import bisect
import collections
import glob
import os
import re
import subprocess
import sys

CODE_TYPES = set("TtWwi")


def short_name(name):
    """A function's name without its parameter list, for the tables (the rows keep the full one)."""
    anon = "(anonymous namespace)"
    text = name.split("@")[0].replace(anon, "\x00")
    depth = 0
    for i, c in enumerate(text):
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0 and i > 0:
            text = text[:i]
            break
    return text.replace("\x00", anon)


class ArmObject:
    """Segments and code symbols of one ELF file, for the offsets the plug-in wrote."""

    def __init__(self, path):
        self.name = os.path.basename(path)
        self.segments = []  # (file offset, size in the file, virtual address)
        self.plt = None
        if not os.path.exists(path):
            self.starts, self.symbols = [], []
            return
        for line in run(["arm-linux-gnueabihf-readelf", "-lW", path]).splitlines():
            f = line.split()
            if f and f[0] == "LOAD":
                self.segments.append((int(f[1], 16), int(f[4], 16), int(f[2], 16)))
        for line in run(["arm-linux-gnueabihf-readelf", "-SW", path]).splitlines():
            m = re.search(r"\]\s+(\.plt)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
            if m:
                self.plt = (int(m.group(2), 16), int(m.group(3), 16))
        symbols = self.read_symbols(path, [])
        if not symbols:
            symbols = self.read_symbols(path, ["-D"])
        symbols.sort()
        self.starts = [s[0] for s in symbols]
        self.symbols = symbols

    @staticmethod
    def read_symbols(path, extra):
        out = run(["arm-linux-gnueabihf-nm", "-S", "-C", "--defined-only"] + extra + [path])
        symbols = []
        for line in out.splitlines():
            f = line.split(None, 3)
            if len(f) == 4 and f[2] in CODE_TYPES:
                symbols.append((int(f[0], 16), int(f[1], 16), f[3]))
            elif len(f) == 3 and f[1] in CODE_TYPES:
                symbols.append((int(f[0], 16), 0, f[2]))
        # One name a start (an alias of a function counts once).
        seen = {}
        for start, size, name in symbols:
            if start not in seen or (seen[start][0] == 0 and size > 0):
                seen[start] = (size, name)
        return [(start, size, name) for start, (size, name) in seen.items()]

    def function(self, offset):
        vaddr = None
        for foff, fsize, va in self.segments:
            if foff <= offset < foff + fsize:
                vaddr = offset - foff + va
                break
        if vaddr is None:
            return "(outside the loaded segments)"
        if self.plt and self.plt[0] <= vaddr < self.plt[0] + self.plt[1]:
            return "(PLT stubs)"
        i = bisect.bisect_right(self.starts, vaddr) - 1
        if i < 0:
            return "(before the first symbol)"
        start, size, name = self.symbols[i]
        if vaddr < start + size:
            return name
        after = self.symbols[i + 1][2] if i + 1 < len(self.symbols) else "the end"
        return "(unnamed, between %s and %s)" % (short_name(name), short_name(after))


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          check=False).stdout


def arm_profile(path, objects):
    """(function, object) -> [main, others] instructions of one qemu run."""
    costs = collections.defaultdict(lambda: [0, 0])
    cache = {}
    with open(path) as f:
        for line in f:
            obj, offset, main, others = line.split()
            if obj == "?":
                key = ("(no file: qemu's own page)", "?")
            else:
                if obj not in objects:
                    objects[obj] = ArmObject(obj)
                o = objects[obj]
                off = int(offset, 16)
                # Instructions of one function lie together: look each offset up once.
                fn = cache.get((obj, off))
                if fn is None:
                    fn = cache[(obj, off)] = o.function(off)
                key = (fn, o.name)
            c = costs[key]
            c[0] += int(main)
            c[1] += int(others)
    return costs


ANNOTATE_ROW = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*?)\s*$")
ANNOTATE_FN = re.compile(r"^([^:]*):(.*?)(?: \[(.*)\])?$")


def x86_profile(prefix, inclusive):
    """(function, object) -> [main, others] instructions of one callgrind run."""
    costs = collections.defaultdict(lambda: [0, 0])
    files = sorted(glob.glob(prefix + "-[0-9]*"))
    if not files:
        sys.exit("bench-profile: no callgrind files %s-NN" % prefix)
    for n, path in enumerate(files):
        out = run(["callgrind_annotate", "--inclusive=" + ("yes" if inclusive else "no"),
                   "--threshold=100", path])
        listing = False
        for line in out.splitlines():
            if "file:function" in line:
                listing = True
                continue
            m = ANNOTATE_ROW.match(line)
            if not listing or not m:
                continue
            fm = ANNOTATE_FN.match(m.group(2))
            fn, obj = (fm.group(2), os.path.basename(fm.group(3) or "?")) if fm else (m.group(2), "?")
            costs[(fn, obj)][0 if n == 0 else 1] += int(m.group(1).replace(",", ""))
    return costs


def x86_total(prefix):
    total = [0, 0]
    for n, path in enumerate(sorted(glob.glob(prefix + "-[0-9]*"))):
        with open(path) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total[0 if n == 0 else 1] += int(line.split()[1])
                    break
    return total


def difference(short, long_, units):
    rows = []
    for key in set(short) | set(long_):
        s = short.get(key, [0, 0])
        l = long_.get(key, [0, 0])
        rows.append((key, (l[0] - s[0]) / units, (l[1] - s[1]) / units))
    return rows


def table(title, rows, whole, top):
    rows = sorted(rows, key=lambda r: r[1] + r[2], reverse=True)[:top]
    print(title)
    print("%12s %7s %12s %12s  %s" % ("per unit", "% whole", "main thread", "others", "function [object]"))
    for (fn, obj), main, others in rows:
        print("%12.1f %6.1f%% %12.1f %12.1f  %s [%s]" % (
            main + others, 100.0 * (main + others) / whole if whole else 0.0, main, others,
            short_name(fn), obj))
    print()


def main():
    if len(sys.argv) < 5 or sys.argv[1] not in ("arm", "x86"):
        sys.exit(__doc__)
    kind, short, long_, units = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    top = int(sys.argv[5]) if len(sys.argv) > 5 else 25
    if kind == "arm":
        objects = {}
        rows = difference(arm_profile(short, objects), arm_profile(long_, objects), units)
        main_, others = sum(r[1] for r in rows), sum(r[2] for r in rows)
        print("whole process %.1f instructions per unit: main thread %.1f, others %.1f\n" % (
            main_ + others, main_, others))
        table("armhf, by function (self):", rows, main_ + others, top)
    else:
        s, l = x86_total(short), x86_total(long_)
        main_, others = (l[0] - s[0]) / units, (l[1] - s[1]) / units
        print("whole process %.1f instructions per unit: main thread %.1f, others %.1f\n" % (
            main_ + others, main_, others))
        for inclusive in (False, True):
            rows = difference(x86_profile(short, inclusive), x86_profile(long_, inclusive), units)
            table("x86-64, by function (%s):" % ("inclusive" if inclusive else "self"), rows,
                  main_ + others, top)


if __name__ == "__main__":
    main()
