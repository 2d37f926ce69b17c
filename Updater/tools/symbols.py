#!/usr/bin/env python3
"""The symbol files of an image, and which image a crash dump was made of.

Every build keeps the symbols of a shipped image twice, beside it:
  - <image>.debug, DWARF (llvm-objcopy --only-keep-debug), for lldb and
    llvm-symbolizer; the stripped image carries a GNU debug link: the
    symbol file's name and the CRC-32 of its bytes;
  - <name>.pdb, CodeView, as the linker wrote it, for WinDbg, Visual Studio
    and a symbol server; the image's CodeView record names it (without a
    folder) and carries its GUID and age.
The CodeView record's GUID and age are the image's build id. The GUID is a
hash of the PDB that no post-link step changes: neither strip, nor the
debug link, nor the signature. The DWARF file keeps the record too.

  symbols.py pair IMAGE
      The image's debug link names a file beside it whose CRC-32 is the
      link's and whose build id is the image's, and the PDB that the image's
      CodeView record names lies beside it with the record's GUID and age.
      Run as the last post-link step. Exit code 0 when it holds.

  symbols.py pad IMAGE
      Pads the image with zero bytes to a multiple of 8 and recomputes its
      PE checksum, so that the signer need not pad it: the signed image
      less its signature is then the unsigned one.

  symbols.py match DUMP FOLDER
      The dump's executable (the first module it lists) is FOLDER's file of
      that name, byte for byte as far as the dump can tell, and a symbol
      file of it lies in FOLDER and belongs to it: the DWARF file that the
      image links to when it is there, otherwise the PDB that it names.
      Prints "image: PATH", "symbols: PATH", "symbol format: dwarf|pdb",
      what was compared, and where the fault lies ("fault: RVA" when the
      faulting instruction is in the image); exit code 1 with the reason
      when anything differs, 2 when a file cannot be read as what it
      should be.

  symbols.py store IMAGE PDB STORE
      Lays the image and its PDB out in STORE as a symbol server expects
      (STORE/<image name>/<time stamp><SizeOfImage>/<image name> and
      STORE/<pdb name>/<GUID><age>/<pdb name>), after checking that the
      PDB is the one the image's CodeView record names, GUID and age
      alike. An entry already in the store is left as it is when it holds
      the same bytes and refused when it does not: a key names one file.
      Prints the two paths; exit code 1 with the reason when the pair or
      the store refuses them, 2 when a file cannot be read.

What a dump tells about its image: the module record gives the image's
size, its PE checksum and its link time stamp (a hash of the image's
content: the builds are reproducible), and, when the dump's writer records
it (Windows' DbgHelp does, Wine's does not), the CodeView record with the
build id. The dump also holds some of the image's memory (Wine's writer:
256 bytes of code around the faulting instruction). The PE checksum is
recomputed by every step that changes the image, the signature included,
so it follows the exact bytes that shipped; being a 16-bit sum it is a weak
identity on its own, which the build id or the code bytes, compared after
relocation to the dump's load address, back up.
"""
import os
import shutil
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patch_pe  # noqa: E402  (the post-link step's reading of PE headers)

SECURITY_DIR = 4
RELOC_DIR = 5
DEBUG_DIR = 6
CODEVIEW = 2
SCN_MEM_WRITE = 0x80000000
MODULE_LIST_STREAM = 4
EXCEPTION_STREAM = 6
MEMORY_LIST_STREAM = 5
MEMORY64_LIST_STREAM = 9
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
MSF_MAGIC = b"Microsoft C/C++ MSF 7.00\r\n\x1aDS\0\0\0"
PDB_INFO_STREAM = 1
PDB_DBI_STREAM = 3


class Mismatch(Exception):
    """The files do not belong together."""


class Unreadable(Exception):
    """A file is not what it should be (no minidump, no PE image)."""


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Image:
    """A PE32+ image (or the symbol file that objcopy kept of one)."""

    def __init__(self, path):
        self.path = path
        self.data = read(path)
        try:
            self.headers = patch_pe.Headers(self.data)
        except SystemExit as error:
            raise Unreadable("%s: %s" % (path, error))
        h, d = self.headers, self.data
        self.size_of_image = struct.unpack_from("<I", d, h.optional + 56)[0]
        self.size_of_headers = struct.unpack_from("<I", d, h.optional + 60)[0]
        self.checksum = struct.unpack_from("<I", d, h.checksum)[0]
        self.time_stamp = struct.unpack_from("<I", d, h.time_stamp)[0]
        optional_size = struct.unpack_from("<H", d, h.pe + 20)[0]
        table = h.optional + optional_size
        # Names longer than 8 characters (".gnu_debuglink") are "/<offset>"
        # into the COFF string table, which strip keeps for them.
        symbols, symbol_count = struct.unpack_from("<II", d, h.pe + 12)
        strings = symbols + 18 * symbol_count

        def full_name(name):
            if not name.startswith("/") or not name[1:].isdigit() or not symbols:
                return name
            at = strings + int(name[1:])
            return d[at:d.index(b"\0", at)].decode("ascii", "replace")

        # (name, virtual address, virtual size, raw pointer, raw size, flags)
        self.sections = [(full_name(s[0]),) + s[1:] +
                         (struct.unpack_from("<I", d, table + 40 * i + 36)[0],)
                         for i, s in enumerate(h.sections)]

    def section(self, name):
        return next((s for s in self.sections if s[0] == name), None)

    def file_offset(self, rva, size):
        """Where |size| bytes at |rva| lie in the file, or None."""
        for _, va, vsize, raw, rsize, _ in self.sections:
            if va <= rva and rva + size <= va + min(vsize or rsize, rsize):
                return raw + rva - va
        return None

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.headers.directory(index))

    def codeview(self):
        """The CodeView record's bytes; None without one."""
        rva, size = self.directory(DEBUG_DIR)
        offset = self.file_offset(rva, size) if size else None
        if offset is None:
            return None
        for entry in range(offset, offset + size - 27, 28):
            kind, data_size, data_rva = struct.unpack_from("<III", self.data, entry + 12)
            record = self.file_offset(data_rva, data_size)
            if kind == CODEVIEW and record is not None and data_size >= 24:
                return self.data[record:record + data_size]
        return None

    def build_id(self):
        """The CodeView record's signature and age, as text; None without one."""
        record = self.codeview()
        return codeview_id(record) if record is not None else None

    def pdb_name(self):
        """The PDB file name that the CodeView record gives; None without one."""
        record = self.codeview()
        if record is None or record[:4] != b"RSDS":
            return None
        return record[24:].split(b"\0", 1)[0].decode("utf-8", "replace")

    def store_key(self):
        """The symbol server's folder name for the image: its link time stamp
        and its SizeOfImage, in hex."""
        return "%08X%x" % (self.time_stamp, self.size_of_image)

    def debug_link(self):
        """(file name, CRC-32) of the .gnu_debuglink section, or None."""
        section = self.section(".gnu_debuglink")
        if section is None:
            return None
        raw = self.data[section[3]:section[3] + min(section[2] or section[4], section[4])]
        end = raw.find(b"\0")
        if end <= 0:
            return None
        crc_at = (end + 4) & ~3
        return raw[:end].decode("utf-8", "replace"), struct.unpack_from("<I", raw, crc_at)[0]

    def mapped(self, base):
        """The image as the loader maps it at |base|, headers and sections
        with the base relocations applied, and the RVA ranges of its
        writable sections, whose bytes change at run time."""
        memory = bytearray(self.size_of_image)
        memory[:self.size_of_headers] = self.data[:self.size_of_headers]
        writable = []
        for _, va, vsize, raw, rsize, flags in self.sections:
            if va >= self.size_of_image:
                continue  # sections that are not loaded (a symbol file's)
            count = min(vsize or rsize, rsize, self.size_of_image - va)
            memory[va:va + count] = self.data[raw:raw + count]
            if flags & SCN_MEM_WRITE:
                writable.append((va, va + max(vsize, rsize)))
        delta = base - self.headers.image_base
        rva, size = self.directory(RELOC_DIR)
        offset = self.file_offset(rva, size) if size and delta else None
        end = (offset or 0) + size
        while offset is not None and offset + 8 <= end:
            page, block = struct.unpack_from("<II", self.data, offset)
            if block < 8:
                break
            for i in range(8, block, 2):
                entry = struct.unpack_from("<H", self.data, offset + i)[0]
                if entry >> 12 == 10:  # IMAGE_REL_BASED_DIR64
                    at = page + (entry & 0xFFF)
                    value = struct.unpack_from("<Q", memory, at)[0]
                    struct.pack_into("<Q", memory, at, (value + delta) & (2**64 - 1))
            offset += block
        return memory, writable


def codeview_id(record):
    if record[:4] != b"RSDS" or len(record) < 24:
        return None
    guid = record[4:20]
    age = struct.unpack_from("<I", record, 20)[0]
    return "%s-%d" % (guid.hex(), age)


def guid_text(guid):
    """A GUID's bytes as the symbol server writes it: its three numbers and
    eight bytes in upper-case hex, without dashes."""
    data1, data2, data3 = struct.unpack_from("<IHH", guid)
    return "%08X%04X%04X%s" % (data1, data2, data3, guid[8:16].hex().upper())


class Pdb:
    """The identity of a PDB (an MSF 7.00 file): the GUID and age of its
    information stream and the age of its debug-information stream."""

    def __init__(self, path):
        self.path = path
        d = read(path)
        if d[:32] != MSF_MAGIC or len(d) < 56:
            raise Unreadable("%s is not a PDB" % path)
        block_size, _, block_count, directory_size, _, map_block = struct.unpack_from(
            "<IIIIII", d, 32)
        if block_size not in (512, 1024, 2048, 4096) or len(d) < block_count * block_size:
            raise Unreadable("%s: a PDB's block layout that is not whole" % path)

        def blocks(numbers, size):
            if any(n >= block_count for n in numbers):
                raise Unreadable("%s: a stream's block lies past the file's end" % path)
            return b"".join(d[n * block_size:(n + 1) * block_size] for n in numbers)[:size]

        def count(size):
            return (size + block_size - 1) // block_size

        directory_map = struct.unpack_from("<%dI" % count(directory_size), d,
                                           map_block * block_size)
        directory = blocks(directory_map, directory_size)
        stream_count = struct.unpack_from("<I", directory)[0]
        sizes = [0 if size == 0xFFFFFFFF else size
                 for size in struct.unpack_from("<%dI" % stream_count, directory, 4)]
        at = 4 + 4 * stream_count
        self.streams = []
        for size in sizes:
            numbers = struct.unpack_from("<%dI" % count(size), directory, at)
            at += 4 * count(size)
            self.streams.append(blocks(numbers, size))
        if len(self.streams) <= PDB_DBI_STREAM or len(self.streams[PDB_INFO_STREAM]) < 28 \
                or len(self.streams[PDB_DBI_STREAM]) < 12:
            raise Unreadable("%s has no information or debug-information stream" % path)
        info = self.streams[PDB_INFO_STREAM]
        self.age = struct.unpack_from("<I", info, 8)[0]
        self.guid = info[12:28]
        self.dbi_age = struct.unpack_from("<I", self.streams[PDB_DBI_STREAM], 8)[0]

    def build_id(self):
        return "%s-%d" % (self.guid.hex(), self.age)

    def store_key(self):
        """The symbol server's folder name for the PDB: GUID and age."""
        return "%s%X" % (guid_text(self.guid), self.age)


def check_pdb(image, pdb_path):
    """The PDB at |pdb_path| is the one |image|'s CodeView record names, by
    GUID and age (both of its ages); returns it, raises Mismatch."""
    record = image.codeview()
    if record is None or record[:4] != b"RSDS":
        raise Mismatch("%s has no CodeView record: it names no PDB" % image.path)
    if not os.path.isfile(pdb_path):
        raise Mismatch("no PDB %s for %s" % (pdb_path, image.path))
    pdb = Pdb(pdb_path)
    guid, age = record[4:20], struct.unpack_from("<I", record, 20)[0]
    if (pdb.guid, pdb.age, pdb.dbi_age) != (guid, age, age):
        raise Mismatch("%s has the GUID %s and age %d (debug information: age %d), %s's "
                       "CodeView record the GUID %s and age %d (the PDB of another build)"
                       % (pdb_path, guid_text(pdb.guid), pdb.age, pdb.dbi_age, image.path,
                          guid_text(guid), age))
    return pdb


def pdb_beside(image):
    """Where the PDB that |image| names would lie beside it."""
    name = image.pdb_name()
    if not name:
        raise Mismatch("%s names no PDB in its CodeView record" % image.path)
    return os.path.join(os.path.dirname(image.path), name.replace("\\", "/").rsplit("/", 1)[-1])


def store(image_path, pdb_path, store_path):
    """Lays the pair out in |store_path|; returns the two paths, raises
    Mismatch."""
    image = Image(image_path)
    pdb = check_pdb(image, pdb_path)
    pdb_name = os.path.basename(pdb_path)
    if pdb_name.lower() != os.path.basename(image.pdb_name().replace("\\", "/")).lower():
        raise Mismatch("%s names the PDB %s, not %s" % (image_path, image.pdb_name(), pdb_name))
    entries = [(image_path, os.path.basename(image_path), image.store_key()),
               (pdb_path, pdb_name, pdb.store_key())]
    # Both are checked before either is written.
    for source, name, key in entries:
        target = os.path.join(store_path, name, key, name)
        if os.path.lexists(target) and (not os.path.isfile(target) or read(target) != read(source)):
            raise Mismatch("the store holds another %s under the key %s: %s" % (name, key, target))
    written = []
    for source, name, key in entries:
        folder = os.path.join(store_path, name, key)
        target = os.path.join(folder, name)
        os.makedirs(folder, exist_ok=True)
        if not os.path.isfile(target):
            handle, temporary = tempfile.mkstemp(dir=folder, prefix=".%s." % name)
            os.close(handle)
            shutil.copyfile(source, temporary)
            os.chmod(temporary, 0o644)
            os.replace(temporary, target)
        written.append(target)
    return written


def pad(image_path):
    data = bytearray(read(image_path))
    headers = patch_pe.Headers(data)
    if struct.unpack_from("<II", data, headers.directory(SECURITY_DIR)) != (0, 0):
        raise Mismatch("%s is signed already: padding it would break the signature" % image_path)
    data += b"\0" * (-len(data) % 8)
    struct.pack_into("<I", data, headers.checksum, patch_pe.checksum(bytes(data), headers.checksum))
    with open(image_path, "wb") as f:
        f.write(data)


def check_pair(image_path):
    """The DWARF file that |image_path| links to and the PDB it names, both
    checked; returns the image and their paths, raises Mismatch."""
    image, symbols_path = check_dwarf(image_path)
    return image, symbols_path, check_pdb(image, pdb_beside(image)).path


def check_dwarf(image_path):
    """The symbol file that |image_path| links to, checked; raises Mismatch."""
    image = Image(image_path)
    link = image.debug_link()
    if link is None:
        raise Mismatch("%s has no debug link: it was not built to keep its symbols" % image_path)
    name, crc = link
    symbols_path = os.path.join(os.path.dirname(image_path), name)
    if not os.path.isfile(symbols_path):
        raise Mismatch("no symbol file %s for %s" % (symbols_path, image_path))
    actual = zlib.crc32(read(symbols_path)) & 0xFFFFFFFF
    if actual != crc:
        raise Mismatch("%s is not the symbol file of %s: its CRC-32 is %08x, the image's "
                       "debug link says %08x (symbols of another build)"
                       % (symbols_path, image_path, actual, crc))
    symbols = Image(symbols_path)
    if image.build_id() is None:
        raise Mismatch("%s has no build id (link with --pdb)" % image_path)
    if symbols.build_id() != image.build_id():
        raise Mismatch("%s has the build id %s, %s has %s" % (
            symbols_path, symbols.build_id(), image_path, image.build_id()))
    return image, symbols_path


class Dump:
    """The parts of a minidump that tell which image it was made of."""

    def __init__(self, path):
        self.path = path
        d = self.data = read(path)
        if len(d) < 32 or d[:4] != b"MDMP":
            raise Unreadable("%s is not a minidump" % path)
        count, directory = struct.unpack_from("<II", d, 8)
        self.modules = []
        self.memory = []  # (address, bytes)
        self.fault_address = None
        for i in range(count):
            kind, size, rva = struct.unpack_from("<III", d, directory + 12 * i)
            if kind == MODULE_LIST_STREAM:
                for j in range(struct.unpack_from("<I", d, rva)[0]):
                    self.modules.append(self.module(rva + 4 + 108 * j))
            elif kind == EXCEPTION_STREAM and size >= 32:
                self.fault_address = struct.unpack_from("<Q", d, rva + 24)[0]
            elif kind == MEMORY_LIST_STREAM:
                for j in range(struct.unpack_from("<I", d, rva)[0]):
                    start, length, at = struct.unpack_from("<QII", d, rva + 4 + 16 * j)
                    self.memory.append((start, d[at:at + length]))
            elif kind == MEMORY64_LIST_STREAM:
                ranges, at = struct.unpack_from("<QQ", d, rva)
                for j in range(ranges):
                    start, length = struct.unpack_from("<QQ", d, rva + 16 + 16 * j)
                    self.memory.append((start, d[at:at + length]))
                    at += length
        if not self.modules:
            raise Unreadable("%s lists no modules" % path)

    def module(self, at):
        d = self.data
        base, size, checksum, time_stamp, name_rva = struct.unpack_from("<QIIII", d, at)
        name_length = struct.unpack_from("<I", d, name_rva)[0]
        name = d[name_rva + 4:name_rva + 4 + name_length].decode("utf-16-le", "replace")
        version = None
        signature, _, file_ms, file_ls = struct.unpack_from("<IIII", d, at + 24)
        if signature == VS_FIXEDFILEINFO_SIGNATURE:
            version = "%d.%d.%d.%d" % (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16,
                                       file_ls & 0xFFFF)
        cv_size, cv_rva = struct.unpack_from("<II", d, at + 24 + 52)
        build_id = codeview_id(d[cv_rva:cv_rva + cv_size]) if cv_size else None
        return {"base": base, "size": size, "checksum": checksum, "time_stamp": time_stamp,
                "name": name, "version": version, "build_id": build_id}


def check_dump(dump_path, folder):
    """(image, symbol file path, what was compared) for the dump's
    executable; raises Mismatch."""
    dump = Dump(dump_path)
    module = dump.modules[0]
    name = module["name"].replace("\\", "/").rsplit("/", 1)[-1]
    image_path = os.path.join(folder, name)
    if not os.path.isfile(image_path):
        raise Mismatch("the dump is of %s; %s holds no %s" % (module["name"], folder, name))
    image = Image(image_path)
    # Every difference is told, not only the first one.
    differences = []
    for field, ours in (("size", image.size_of_image), ("checksum", image.checksum),
                        ("time_stamp", image.time_stamp)):
        if module[field] != ours:
            differences.append("its %s is 0x%x, the file's 0x%x" % (
                field.replace("_", " "), module[field], ours))
    compared = ["size", "PE checksum", "time stamp"]
    if module["build_id"] is not None:
        if module["build_id"] != image.build_id():
            differences.append("its build id is %s, the file's %s" % (
                module["build_id"], image.build_id()))
        compared.append("build id")
    else:
        compared.append("no build id (the dump's writer did not record it)")
    memory, writable = image.mapped(module["base"])
    end = module["base"] + module["size"]
    checked, differing, first = 0, 0, None
    for start, data in dump.memory:
        for address in range(max(start, module["base"]), min(start + len(data), end)):
            rva = address - module["base"]
            if rva >= len(memory) or any(low <= rva < high for low, high in writable):
                continue
            checked += 1
            if data[address - start] != memory[rva]:
                differing += 1
                first = first if first is not None else rva
    if differing:
        differences.append("%d of the %d bytes of it that the dump holds differ, the first at "
                           "RVA 0x%x" % (differing, checked, first))
    compared.append("%d bytes of its memory" % checked)
    if differences:
        raise Mismatch("the dump's %s is not %s: %s" % (name, image_path, "; ".join(differences)))
    link = image.debug_link()
    if link is not None and os.path.isfile(os.path.join(folder, link[0])):
        _, symbols_path = check_dwarf(image_path)
        symbol_format = "dwarf"
    else:
        pdb_path = pdb_beside(image)
        if not os.path.isfile(pdb_path):
            raise Mismatch("%s holds no symbol file of %s: neither %s nor %s" % (
                folder, name, link[0] if link else "a DWARF file", os.path.basename(pdb_path)))
        symbols_path = check_pdb(image, pdb_path).path
        symbol_format = "pdb"
    fault = None
    if dump.fault_address is not None and module["base"] <= dump.fault_address < end:
        fault = dump.fault_address - module["base"]
    return image, symbols_path, symbol_format, module, compared, fault


def main():
    try:
        if len(sys.argv) == 3 and sys.argv[1] == "pad":
            pad(sys.argv[2])
        elif len(sys.argv) == 3 and sys.argv[1] == "pair":
            image, symbols_path, pdb_path = check_pair(sys.argv[2])
            print("symbols: %s and %s belong to %s (build id %s)" % (
                symbols_path, pdb_path, image.path, image.build_id()))
        elif len(sys.argv) == 5 and sys.argv[1] == "store":
            for path in store(*sys.argv[2:5]):
                print("stored: %s" % path)
        elif len(sys.argv) == 4 and sys.argv[1] == "match":
            image, symbols_path, symbol_format, module, compared, fault = check_dump(
                sys.argv[2], sys.argv[3])
            print("image: %s" % image.path)
            print("symbols: %s" % symbols_path)
            print("symbol format: %s" % symbol_format)
            if module["version"]:
                print("version: %s" % module["version"])
            print("build id: %s" % image.build_id())
            print("compared with the dump: %s" % ", ".join(compared))
            if fault is not None:
                print("fault: 0x%x (image base 0x%x)" % (fault, image.headers.image_base))
        else:
            sys.exit(__doc__)
    except Mismatch as error:
        print("symbols do not match: %s" % error, file=sys.stderr)
        sys.exit(1)
    except (Unreadable, OSError, struct.error, IndexError, ValueError) as error:
        print("cannot read: %s" % error, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
