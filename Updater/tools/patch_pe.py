#!/usr/bin/env python3
"""Post-link step for Updater.exe.

The linker points the load-configuration data directory (10) at
_load_config_used; this checks that it did, that the structure there is the
0x70-byte one with the dependent-load flag LOAD_LIBRARY_SEARCH_SYSTEM32,
and recomputes the PE checksum (lld leaves it 0). It also refuses an image
whose time stamp is the clock's: two builds of one commit must give the
same bytes, so the stamp must be the linker's hash of the image's content,
which a Repro entry in the debug directory says it is (lld's /Brepro). The
step itself adds nothing that depends on when or where it runs.
Usage: patch_pe.py IMAGE
"""
import struct
import sys

DEBUG_DIR = 6
DEBUG_TYPE_REPRO = 16
LOAD_CONFIG_DIR = 10
DEPENDENT_LOAD_FLAGS_OFFSET = 0x4E
EXPECTED_FLAGS = 0x800


def fail(message):
    sys.exit("patch_pe: " + message)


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


def debug_types(data, headers):
    """The types of the debug directory's entries."""
    rva, size = struct.unpack_from("<II", data, headers.directory(DEBUG_DIR))
    if not size:
        return []
    offset = rva_to_offset(headers.sections, rva)
    return [struct.unpack_from("<I", data, entry + 12)[0]
            for entry in range(offset, offset + size - 27, 28)]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    image = sys.argv[1]
    data = bytearray(open(image, "rb").read())
    headers = Headers(data)
    if DEBUG_TYPE_REPRO not in debug_types(data, headers):
        fail("the image's time stamp is not a hash of its content (link with /Brepro)")

    rva, size = struct.unpack_from("<II", data, headers.directory(LOAD_CONFIG_DIR))
    if not rva:
        fail("data directory 10 is empty: the linker did not point it at _load_config_used")
    offset = rva_to_offset(headers.sections, rva)
    structure_size = struct.unpack_from("<I", data, offset)[0]
    flags = struct.unpack_from("<H", data, offset + DEPENDENT_LOAD_FLAGS_OFFSET)[0]
    if size != 0x70 or structure_size != 0x70 or flags != EXPECTED_FLAGS:
        fail("load configuration has size 0x%x (directory: 0x%x) and flags 0x%x" %
             (structure_size, size, flags))

    struct.pack_into("<I", data, headers.checksum, checksum(bytes(data), headers.checksum))
    open(image, "wb").write(data)


if __name__ == "__main__":
    main()
