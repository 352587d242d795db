#!/usr/bin/env python3
"""Checks that a program is fit to ship: it embeds the product's web client
and not the end-to-end test client, carries none of the test build's hooks,
and its EXTRA_CA_FILE build setting is empty.

usage: shipped_binary_check.py BINARY WEB_BLOB TEST_BLOB

WEB_BLOB and TEST_BLOB are the packed asset tables (rilo-asset-pack) of web/
and of tests/e2e/client. The asset table is embedded verbatim (.incbin), so
the binary must contain the one and not the other.

The build settings are a table of (name, value, role) string pointers. In a
position-independent executable every pointer of that table is a RELATIVE
relocation whose addend is the string's address; the row of EXTRA_CA_FILE is
found by its name and confirmed by its role text, and its value is read from
the relocation that follows. Exit status 0 when every check passes.
"""
import struct
import sys

RELATIVE = {62: 8, 183: 1027}  # x86-64, AArch64: R_*_RELATIVE
SHT_RELA = 4
PT_LOAD = 1


def fail(message):
    print(f"shipped_binary_check: {message}", file=sys.stderr)
    sys.exit(1)


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
            fail("not a 64-bit little-endian ELF file")
        self.data = data
        (machine,) = struct.unpack_from("<H", data, 0x12)
        phoff, shoff = struct.unpack_from("<QQ", data, 0x20)
        phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", data, 0x36)
        self.relative = RELATIVE.get(machine)
        if self.relative is None:
            fail(f"unknown machine {machine}")
        self.loads = []
        for i in range(phnum):
            p_type, _, offset, vaddr, _, filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
            if p_type == PT_LOAD:
                self.loads.append((vaddr, offset, filesz))
        # address of a pointer slot -> the address it points to
        self.slots = {}
        for i in range(shnum):
            _, sh_type, _, _, offset, size, _, _, _, entsize = struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
            if sh_type != SHT_RELA or entsize != 24:
                continue
            for at in range(offset, offset + size, 24):
                r_offset, r_info, r_addend = struct.unpack_from("<QQq", data, at)
                if r_info & 0xFFFFFFFF == self.relative:
                    self.slots[r_offset] = r_addend

    def file_offset(self, address):
        for vaddr, offset, filesz in self.loads:
            if vaddr <= address < vaddr + filesz:
                return offset + address - vaddr
        return None

    def address(self, file_offset):
        for vaddr, offset, filesz in self.loads:
            if offset <= file_offset < offset + filesz:
                return vaddr + file_offset - offset
        return None

    def c_string(self, address):
        at = self.file_offset(address)
        if at is None:
            return None
        end = self.data.find(b"\0", at)
        return self.data[at:end]


def setting_values(elf, name, role_prefix):
    """The values of every settings row named `name` whose role starts so."""
    targets = set()
    start = 0
    needle = name.encode() + b"\0"
    while (found := elf.data.find(needle, start)) >= 0:
        address = elf.address(found)
        if address is not None:
            targets.add(address)
        start = found + 1
    values = []
    for slot, target in elf.slots.items():
        if target not in targets:
            continue
        value, role = elf.slots.get(slot + 8), elf.slots.get(slot + 16)
        if value is None or role is None:
            continue
        role_text = elf.c_string(role)
        if role_text is not None and role_text.startswith(role_prefix.encode()):
            values.append(elf.c_string(value))
    return values


def main():
    if len(sys.argv) != 4:
        fail("usage: shipped_binary_check.py BINARY WEB_BLOB TEST_BLOB")
    binary, web_blob, test_blob = (open(p, "rb").read() for p in sys.argv[1:])
    if len(web_blob) < 16 or len(test_blob) < 16:
        fail("the packed asset tables are empty")
    if web_blob not in binary:
        fail("the product's web client (web/) is not the embedded asset table")
    if test_blob in binary:
        fail("the end-to-end test client is embedded")
    for marker in (b"test|save_panel", b"RILO_E2E_", b"rilo-desktop-e2e"):
        if marker in binary:
            fail(f"the test build's {marker.decode()!r} is in the program")

    elf = Elf(binary)
    values = setting_values(elf, "EXTRA_CA_FILE", "extra CA bundle")
    if not values:
        fail("the build settings table (EXTRA_CA_FILE) was not found")
    for value in values:
        if value != b"":
            fail(f"EXTRA_CA_FILE is set to {value.decode(errors='replace')!r}")
    print(f"shipped_binary_check: {sys.argv[1]}: the product's web client, no test hooks, EXTRA_CA_FILE empty")


if __name__ == "__main__":
    main()
