#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/ (committed; rerun after changing an input
layout). The byte layouts follow FuzzInput.h: numbers big-endian, texts length-prefixed."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return bytes([len(b)]) + b


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def s16(v):
    return struct.pack(">h", v)


# FuzzInput::number(): a pick byte, then for picks past the common table either nothing
# (NaN 0xF0, +inf 0xF1, -inf 0xF2), 8 raw bytes (0xF8..) or a signed 16-bit value.
COMMON = {0.0: 0, 1.0: 1, 10.0: 2, 100.0: 3, 1000.0: 4, 65535.0: 5, -1.0: 6, -100.0: 7}


def number(v):
    if isinstance(v, str):
        return bytes([{"nan": 0xF0, "inf": 0xF1, "-inf": 0xF2}[v]])
    if v in COMMON:
        return bytes([COMMON[v]])
    if float(v).is_integer() and -32768 <= v <= 32767:
        return bytes([0x40]) + s16(int(v))
    return bytes([0xF8]) + struct.pack(">d", v)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def number_text():
    cases = ["0", "10", "0x1A", "1a", "1G", " \t-0X7fffffff", "ffffffff", "-80000000",
             "2147483647", "2147483648", "-2147483648", "-2147483649", "+", "-", "0x", "0xg",
             "  +0x10", "99999999999999999999", "\n\v\f\r 12", "12.7", "abc", "", "7fffffff",
             "80000000", "-0x80000001", "00000000000000000000012", "1\x002"]
    for i, c in enumerate(cases):
        write("number_text", "seed-%02d" % i, c.encode())


def set_value():
    # ranges, data type pick (0 I, 1 B, 2 UI, 3 "", 4 F, 5 i, 6 absent), value, lastValue,
    # updateTimeMs, seconds, microseconds, new text
    cases = [
        ((0, 1000, 0, 100), 0, "", "", 0, 1715000000, 123456, "523"),
        ((0, 10, 0, 10), 0, "1.0000", "", 0, 1715000000, 5, "12.7"),
        ((0, 10, 0, 10), 2, "1.0000", "0.5000", 7, 1715000000, 5, "12.7"),
        ((0, 10, 0, 10), 6, "", "", 0, 0, 0, "abc"),
        ((0, 0, 0, 100), 0, "3.0000", "", 0, 1715000000, 999999, "5"),
        ((10, 0, 100, 0), 3, "", "", 0, 1715000000, 0, "-1"),
        ((0, 1, 0, 1e300), 3, "", "", 0, 1715000000, 0, "1e300"),
        ((0, 1e-300, 0, 1e300), 3, "", "", 0, 1715000000, 0, "1"),
        ((0, "nan", 0, 1), 3, "", "", 0, 1715000000, 0, "1"),
        ((0, 1, "-inf", "inf"), 1, "", "", 0, -1, 0, "2147483648"),
        ((0, 1, 0, 1), 4, "", "", -5, 0x7FFFFFFF, 250600, "  -0.5e3xyz"),
    ]
    for i, (r, t, value, last, ms, sec, usec, new) in enumerate(cases):
        data = b"".join(number(v) for v in r) + bytes([t]) + text(value) + text(last)
        data += u32(ms) + u32(sec) + u32(usec) + text(new)
        write("set_value", "seed-%02d" % i, data)


def log_line():
    # level, shape, tag, "use can_tulk" flag, a, number, b
    cases = [
        (3, 0, "", 1, "", 0, b"onResponse"),
        (1, 1, "", 1, "key", -1, b"value"),
        (2, 2, "elog", 0, "", 0x7FFFFFFF, "对只读点进行非法写操作".encode()),
        (3, 0, "", 1, "", 0, b"x" * 600),
        (3, 3, "a-very-long-tag", 0, "\n", 5, b"\xff\xfe\x00tail" * 20),
        (0, 0, "", 1, "", 0, b"assert"),
        (5, 2, "t", 0, "", 42, b"verbose"),
    ]
    for i, (lvl, shape, tag, flag, a, n, b) in enumerate(cases):
        data = bytes([lvl, shape]) + text(tag) + bytes([flag]) + text(a) + u32(n) + b
        write("log_line", "seed-%02d" % i, data)


# reply_path: common parameter texts by index (see kCommonTexts in reply_path_fuzz.cpp)
RP = {"30000": 0, "60000": 1, "1": 2, "0": 3, "10": 4, "11": 5, "12": 6, "13": 7, "I": 8,
      "UI": 9, "B": 10, "BA": 11, "AB": 12, "3.2": 13, "0.16": 14, "RO": 15, "2": 16, "": 17}
KEYS = ["功能码", "写功能码", "帧类型", "起始地址", "数据类型", "字节序", "位地址", "读写类型"]


def rp_item(params, ranges=(0, 65535, 0, 65535)):
    present = 0
    body = b""
    for k, key in enumerate(KEYS):
        if key in params:
            present |= 1 << k
            body += bytes([RP[params[key]]])
    return bytes([present]) + body + b"".join(number(v) for v in ranges)


def rp_config(devices, mask):
    data = u32(0x12345678) + bytes([len(devices) - 1])
    for station, items in devices:
        data += bytes([1, RP[station]]) + bytes([len(items)])
        for it in items:
            data += rp_item(*it) if isinstance(it, tuple) else rp_item(it)
    return data + bytes([mask])


def poll(dev=0):
    return bytes([dev, 0])


def reply(frame_bytes, dev=0, claimed=None, check=False):
    n = len(frame_bytes) if claimed is None else claimed
    return bytes([dev, 0x41 if check else 0x42]) + s16(n) + frame_bytes


def state(code, dev=0):
    return bytes([dev, 3, [0, 1, 2, 8, 16, 3, 17, -1].index(code)])


def alloc_answer(station, dev=0):
    return bytes([dev, 4, station - 1])


def frame(ident, words):
    b = struct.pack(">I", ident)
    for w in words:
        b += struct.pack(">H", w)
    return b + b"\x00" * (12 - len(b))


def reply_path():
    read_items = [
        {"功能码": "30000", "写功能码": "30000", "起始地址": "10", "数据类型": "I", "字节序": "BA"},
        {"功能码": "30000", "写功能码": "30000", "起始地址": "11", "数据类型": "UI", "字节序": "AB"},
        {"功能码": "30000", "写功能码": "30000", "起始地址": "12", "数据类型": "B", "字节序": "BA",
         "位地址": "3.2"},
        {"功能码": "30000", "写功能码": "30000", "起始地址": "13", "数据类型": "I", "字节序": "BA",
         "帧类型": "1"},
    ]
    cfg = rp_config([("1", read_items), ("2", read_items[:2])], 0x0F)
    handshake = b"".join(poll() for _ in range(6)) + alloc_answer(1) + poll() + alloc_answer(2)
    read = poll() + state(2) + reply(frame(0x000B0010, [0x1234, 0x0102, 0x0A0C, 0xFFFF]), check=True)
    read += reply(frame(0x000B0010, [0x1234, 0x0102, 0x0A0C, 0xFFFF]))
    write("reply_path", "seed-00-handshake-and-read", cfg + handshake + read)
    write("reply_path", "seed-01-short-replies",
          cfg + bytes([0, 6]) + poll() + state(2) +
          b"".join(reply(frame(0x000B0010, [1, 2, 3, 4])[:n], claimed=n) for n in range(0, 8)))
    write("reply_path", "seed-02-negative-and-long",
          cfg + bytes([0, 6]) + poll() + state(16) + reply(b"", claimed=-5) +
          reply(b"", claimed=-5, check=True) +
          reply(frame(0x000B0010, [5, 6, 7, 8]) * 3) + reply(b"\x80\x0b\x00\x10", claimed=40))
    write("reply_path", "seed-03-timeout", cfg + handshake[:12] + bytes([0, 7, 0, 7]) + poll())
    many = [{"功能码": "30000", "写功能码": "30000", "起始地址": "%x" % (0x10 + i), "数据类型": "I",
             "字节序": "BA"} for i in range(4)]
    many[1]["起始地址"] = "1"
    write("reply_path", "seed-04-multi-frame",
          rp_config([("1", many)], 0x0F) + bytes([0, 6]) + poll() + state(2) +
          reply(frame(0x000B0001, [1, 2, 3, 4]) + frame(0x000B0005, [5, 6, 7, 8]) +
                frame(0x000B0009, [9, 10, 11, 12]) + frame(0x000B000D, [13, 14, 15, 16])))


WP = {"10": 0, "20": 1, "3": 2, "30000": 3, "010": 4, "I": 5, "UI": 6, "B": 7, "BA": 8, "AB": 9,
      "RO": 10, "ro": 11, "258": 12, "-1": 13, "70000": 14, "12.7": 15, "": 16}
WKEYS = ["功能码", "起始地址", "数据类型", "字节序", "读写类型"]


def w_item(params, ranges=(0, 65535, 0, 65535)):
    present = 0
    body = b""
    for k, key in enumerate(WKEYS):
        if key in params:
            present |= 1 << k
            body += bytes([WP[params[key]]])
    return bytes([present]) + body + b"".join(number(v) for v in ranges)


def w_step(item, value, packet=True, state=0):
    return bytes([item, 0 if packet else 1, WP[value]]) + bytes(range(12)) + u32(state) + u32(0)


def write_seeds():
    items = (w_item({"功能码": "10", "起始地址": "20", "数据类型": "I", "字节序": "BA"}) +
             w_item({"功能码": "10", "起始地址": "20", "数据类型": "B", "读写类型": "ro"}) +
             w_item({"功能码": "010", "起始地址": "20", "数据类型": "UI", "字节序": "AB",
                     "读写类型": "RO"}))
    head = bytes([1, WP["3"]]) + items
    write("write", "seed-00", head + w_step(0, "258") + w_step(1, "12.7") + w_step(2, "-1"))
    write("write", "seed-01", head + w_step(0, "70000", packet=False) + w_step(0, "") +
          w_step(1, "-1", state=2))
    write("write", "seed-02", bytes([0]) + items + w_step(0, "12.7") + w_step(0, "-1"))


def trace_candump():
    cases = [
        b"(1700000000.000100) can0 7F0#0102000000000000 T\n(1700000000.000200) can0 7F0#0000000100000000 R\n",
        b"# comment\n\n(1.000001) can0 000B0010#0004 T\n(1.000002) can0 000B0010#020B00640000FFFF R\r\n",
        b"(1.000001) vcan12 123#R\n(1.000002) can0 123#r8 T\n(1.000003) can0 123##1AA.BB\n"
        b"(1.000004) can0 20000080#0000000000000000\n(1.000005) can0 12345678#R4_A\n",
        b"(1.000001) can0 1FFFFFFF#FF\n(1.000002) can0 180#",
        b"(1.000001) can0 7f0#01.02.0a\n(1.0001) can0 7F0#01\n",
        b"(999999999999999999.999999) can0 7FF#0102030405060708 R\n",
        b"(1.000001) can0 000E0015#0258 T\n" + b"x" * 5000 + b"\n",
    ]
    for i, c in enumerate(cases):
        write("trace_candump", "seed-%02d" % i, c)


# pcapng blocks (tools/Pcapng.h), in the byte order of their section.
class Pcapng:
    def __init__(self):
        self.data = b""
        self.order = "<"

    def n16(self, v):
        return struct.pack(self.order + "H", v & 0xFFFF)

    def n32(self, v):
        return struct.pack(self.order + "I", v & 0xFFFFFFFF)

    def block(self, kind, body):
        length = 12 + len(body)
        self.data += self.n32(kind) + self.n32(length) + body + self.n32(length)
        return self

    def option(self, code, value):
        return self.n16(code) + self.n16(len(value)) + value + b"\0" * (-len(value) % 4)

    def section(self, big=False):
        self.order = ">" if big else "<"
        return self.block(0x0A0D0D0A, self.n32(0x1A2B3C4D) + self.n16(1) + self.n16(0) + b"\xff" * 8)

    def interface(self, linktype=227, options=()):
        body = self.n16(linktype) + self.n16(0) + self.n32(16)
        body += b"".join(self.option(c, v) for c, v in options) + self.option(0, b"")
        return self.block(1, body)

    def packet(self, itf, stamp, data, flags=None):
        body = self.n32(itf) + self.n32(stamp >> 32) + self.n32(stamp) + self.n32(len(data)) + self.n32(len(data))
        body += data + b"\0" * (-len(data) % 4)
        if flags is not None:
            body += self.option(2, self.n32(flags))
        return self.block(6, body + self.option(0, b""))


def socketcan(word, data, fd_flags=0, size=16):
    b = struct.pack(">IBBBB", word, len(data), fd_flags, 0, 0) + bytes(data)
    return b + b"\0" * (size - len(b))


def trace_pcapng():
    t = 1700000000000000
    run = Pcapng().section().interface(options=[(2, b"can0")])
    run.packet(0, t, socketcan(0x7F0, [1, 2, 0, 0, 0, 0, 0, 0]), 2)
    run.packet(0, t + 1, socketcan(0x7F0, [0, 0, 0, 1, 0, 0, 0, 0]), 1)
    run.packet(0, t + 2, socketcan(0x800B0010, [0, 6]), 2)
    run.packet(0, t + 3, socketcan(0x800B0010, [2, 11, 12, 228, 255, 131, 25, 0]), 1)
    run.packet(0, t + 4, socketcan(0x800B0014, [0, 10, 2, 88]), 1)
    run.packet(0, t + 5, socketcan(0x800E0015, [2, 88]))
    write("trace_pcapng", "seed-00-run", run.data)

    mixed = Pcapng().section(big=True).interface(options=[(2, b"can1")]).interface(1, [(2, b"eth0")])
    mixed.block(4, mixed.n16(1) + mixed.n16(8) + b"\x0a\0\0\x01host" + mixed.n32(0))
    mixed.packet(0, t, socketcan(0x800B0010, [0, 4]), 2).packet(1, t, b"\x55" * 60)
    mixed.block(0x40000BAD, b"\x01" * 8)
    mixed.section().interface(options=[(9, b"\x09"), (14, mixed.n32(10) + mixed.n32(0))])
    mixed.packet(0, 1700000000123456789, socketcan(0x180, [1, 2, 3]))
    mixed.packet(0, 0, socketcan(0x40000123, []))
    mixed.packet(0, 0, socketcan(0x20000080, [0] * 8))
    mixed.packet(0, 0, socketcan(0x123, list(range(9)), 0x04, 72))
    mixed.packet(0, 0, socketcan(0x123, [0x80], 0, 16)[:4] + b"\x80" + b"\0" * 11)
    mixed.block(2, mixed.n16(0) + mixed.n16(0) + mixed.n32(0) + mixed.n32(2000000000) + mixed.n32(16) +
                mixed.n32(16) + socketcan(0x7F0, [2, 2, 0, 0, 0, 0, 0, 0]))
    mixed.block(3, mixed.n32(16) + socketcan(0x7F0, []))
    write("trace_pcapng", "seed-01-sections-and-kinds", mixed.data)

    binary = Pcapng().section().interface(options=[(9, b"\x94"), (2, b"interface-with-a-long-name")])
    binary.packet(0, (1700000000 << 20) | (1 << 19), socketcan(0x1FFFFFFF | 0x80000000, [0xFF] * 8), 1)
    binary.packet(0, 1 << 40, socketcan(0x7FF, []), 3)
    write("trace_pcapng", "seed-02-binary-time-stamps", binary.data)

    write("trace_pcapng", "seed-03-cut", run.data[:len(run.data) - 20])
    huge = Pcapng().section().interface()
    huge.data += huge.n32(6) + huge.n32(0x7FFFFFF0) + huge.n32(0) + b"\0" * 32
    write("trace_pcapng", "seed-04-huge-block", huge.data)
    big = Pcapng().section(big=True).interface(options=[(9, b"\x00")])
    big.packet(0, 1700000000, socketcan(0x000B0010, [0, 4]), 2)
    write("trace_pcapng", "seed-05-big-endian-seconds", big.data)


if __name__ == "__main__":
    number_text()
    set_value()
    log_line()
    reply_path()
    write_seeds()
    trace_candump()
    trace_pcapng()
