#!/usr/bin/env python3
"""Post-link step for Updater.exe.

GNU ld leaves the load-configuration data directory (10) empty even when the
image defines _load_config_used, so the loader would never see the
dependent-load flag. This points directory 10 at the symbol, checks that the
flag there is LOAD_LIBRARY_SEARCH_SYSTEM32, and recomputes the PE checksum.
It also refuses an image that the linker time-stamped: two builds of one
commit must give the same bytes, and the step itself adds nothing that
depends on when or where it runs.
Usage: patch_pe.py IMAGE NM
"""
import struct
import subprocess
import sys

LOAD_CONFIG_DIR = 10
DEPENDENT_LOAD_FLAGS_OFFSET = 0x4E
EXPECTED_FLAGS = 0x800


def fail(message):
    sys.exit("patch_pe: " + message)


def symbol_va(image, nm, name):
    out = subprocess.run([nm, image], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    fail("symbol %s not found (the image must not be stripped yet)" % name)


def checksum(data, checksum_offset):
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for i in range(0, len(padded), 2):
        if checksum_offset <= i < checksum_offset + 4:
            continue
        total += padded[i] | (padded[i + 1] << 8)
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def rva_to_offset(sections, rva):
    for _, virtual_address, virtual_size, raw_pointer, raw_size in sections:
        if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
            return raw_pointer + rva - virtual_address
    fail("RVA 0x%x lies in no section" % rva)


class Headers:
    """Where the parts of a PE32+ image's headers are, as file offsets."""

    def __init__(self, data):
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            fail("not a PE image")
        self.optional = self.pe + 24
        if struct.unpack_from("<H", data, self.optional)[0] != 0x20B:
            fail("not a PE32+ image")
        self.time_stamp = self.pe + 8
        self.checksum = self.optional + 64
        self.image_base = struct.unpack_from("<Q", data, self.optional + 24)[0]
        section_count = struct.unpack_from("<H", data, self.pe + 6)[0]
        optional_size = struct.unpack_from("<H", data, self.pe + 20)[0]
        # (name, virtual address, virtual size, raw pointer, raw size)
        self.sections = []
        table = self.optional + optional_size
        for i in range(section_count):
            entry = table + 40 * i
            name = bytes(data[entry:entry + 8]).rstrip(b"\0").decode("ascii", "replace")
            virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from(
                "<IIII", data, entry + 8)
            self.sections.append((name, virtual_address, virtual_size, raw_pointer, raw_size))

    def directory(self, index):
        """File offset of data directory |index|'s (RVA, size) entry."""
        return self.optional + 112 + 8 * index


def main():
    image, nm = sys.argv[1], sys.argv[2]
    data = bytearray(open(image, "rb").read())
    headers = Headers(data)
    if struct.unpack_from("<I", data, headers.time_stamp)[0] != 0:
        fail("the image has a link time stamp (link with --no-insert-timestamp)")

    rva = symbol_va(image, nm, "_load_config_used") - headers.image_base
    offset = rva_to_offset(headers.sections, rva)
    size = struct.unpack_from("<I", data, offset)[0]
    flags = struct.unpack_from("<H", data, offset + DEPENDENT_LOAD_FLAGS_OFFSET)[0]
    if size != 0x70 or flags != EXPECTED_FLAGS:
        fail("load configuration has size 0x%x and flags 0x%x" % (size, flags))

    struct.pack_into("<II", data, headers.directory(LOAD_CONFIG_DIR), rva, size)
    struct.pack_into("<I", data, headers.checksum, checksum(bytes(data), headers.checksum))
    open(image, "wb").write(data)


if __name__ == "__main__":
    main()
