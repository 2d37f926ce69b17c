#!/usr/bin/env python3
"""Checks of Updater.exe as it is shipped, run on the build host.

They build the image again (from a copy of the sources in another folder, or
with a throwaway signing key), sign and tamper with copies, and compile
probes, so they drive Linux tools rather than Windows test programs; only
the signed image's build-settings check runs a test program under Wine.

The dump checks crash the crash probe, which is built and post-linked as
Updater.exe is (stripped, its symbols apart: DWARF and PDB), under Wine with
the real crash filter and read its dump with scripts/read_dump.sh, as a
developer reads one of the updater's, with either symbol file.

Usage: release_check.py CHECK [options]; CHECK is one of reproducible,
signed, version, stack, dump, refused, startup, codeview, store. Exit code 0
when the check holds.
"""
import argparse
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SECURITY_DIR = 4
DEBUG_DIR = 6
DEBUG_TYPE_REPRO = 16
FIXED_FILE_INFO_SIGNATURE = struct.pack("<I", 0xFEEF04BD)
# Products of the Updater target that must not depend on the build folder or
# the time: the image, the static libraries it links, and its resources.
PRODUCTS = [
    "bin/Updater.exe",
    "bin/Updater.exe.debug",
    "bin/Updater.pdb",
    "Updater/libupdater_core.a",
    "Updater/lib*_delay.a",
    "Updater/CMakeFiles/Updater.dir/updater.rc.res",
    "Updater/CMakeFiles/Updater.dir/main.cc.obj",
    "Updater/CMakeFiles/Updater.dir/load_config.cc.obj",
]
# The crash path's frames may be bounded more tightly by the build, never
# more loosely: after a stack overflow only a few KB are left.
MAX_CRASH_FRAME = 4096
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)
    return condition


def run(command, **kwargs):
    print("+ " + " ".join(command), flush=True)
    return subprocess.run(command, text=True, capture_output=True, **kwargs)


def run_ok(command, **kwargs):
    result = run(command, **kwargs)
    if result.returncode != 0:
        sys.exit("command failed (%d):\n%s\n%s" % (result.returncode, result.stdout, result.stderr))
    return result


def symbols_tool(source):
    return os.path.join(source, "Updater", "tools", "symbols.py")


def pe_tools(source):
    # The post-link step's own reading of the headers and its checksum.
    sys.path.insert(0, os.path.join(source, "Updater", "tools"))
    import patch_pe
    return patch_pe


def copy_sources(source, build, into):
    """The source tree without its build folders, VCS data and npm packages."""
    skipped = {os.path.realpath(build)}

    def ignore(folder, names):
        return [n for n in names
                if n in (".git", "build", "node_modules")
                or os.path.realpath(os.path.join(folder, n)) in skipped]

    shutil.copytree(source, into, ignore=ignore, symlinks=True)


def build_updater(args, source, build, *extra, env=None):
    """Configures |source| into |build| as the main build is configured, with
    the tests off, and builds the Updater target alone."""
    run_ok([args.cmake, "-S", source, "-B", build, "-G", args.generator,
            "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "cmake", "mingw-w64-x86_64.cmake"),
            "-DCMAKE_BUILD_TYPE=" + args.build_type, "-DBUILD_TESTING=OFF",
            "-DKESTRIN_WEB_ADDRESS=" + args.web_address,
            "-DPython3_EXECUTABLE=" + sys.executable, *extra], env=env)
    run_ok([args.cmake, "--build", build, "--target", "Updater", "-j", "4"], env=env)
    return os.path.join(build, "bin", "Updater.exe")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def is_signed(pe, data):
    return struct.unpack_from("<II", data, pe.Headers(data).directory(SECURITY_DIR)) != (0, 0)


def unsigned(pe, image, work):
    """The image's bytes without its signature (as they were before signing)."""
    data = read(image)
    if not is_signed(pe, data):
        return data
    # osslsigncode writes only new files.
    bare = tempfile.mktemp(suffix=".exe", dir=work)
    run_ok(["osslsigncode", "remove-signature", "-in", image, "-out", bare])
    return read(bare)


def text_forms(text):
    return [text.encode("ascii"), text.encode("utf-16-le")]


def check_reproducible(args):
    pe = pe_tools(args.source)
    work = tempfile.mkdtemp(prefix="kestrin-reproducible-")
    try:
        copy = os.path.join(work, "elsewhere", "sources")
        copy_sources(args.source, args.build, copy)
        second = os.path.join(work, "elsewhere", "build")
        # The compiler driver turns LIBRARY_PATH into the linker's search
        # paths, which the linker would record in the PDB: another one here,
        # a folder that holds nothing the link could take.
        environment = dict(os.environ, LIBRARY_PATH=os.path.join(work, "elsewhere", "lib"))
        os.makedirs(environment["LIBRARY_PATH"])
        check(not is_signed(pe, read(build_updater(args, copy, second, env=environment))),
              "a build without KESTRIN_SIGN_CERT and KESTRIN_SIGN_KEY signed the image")

        for pattern in PRODUCTS:
            names = sorted(os.path.relpath(p, args.build)
                           for p in glob.glob(os.path.join(args.build, pattern)))
            check(names, "%s: nothing of that name in the main build" % pattern)
            for name in names:
                first, other = os.path.join(args.build, name), os.path.join(second, name)
                if name.endswith(".exe"):
                    same = unsigned(pe, first, work) == unsigned(pe, other, work)
                else:
                    same = read(first) == read(other)
                check(same, "%s differs between %s and %s" % (name, args.build, second))

        data = read(args.image)
        headers = pe.Headers(data)
        # The time stamp is the linker's hash of the content (the two builds
        # above, made at different times, have the same one), not zero: a
        # symbol server keys the image by stamp and size.
        check(struct.unpack_from("<I", data, headers.time_stamp)[0] != 0,
              "the image's time stamp is zero")
        check(DEBUG_TYPE_REPRO in pe.debug_types(data, headers),
              "the image has no Repro debug entry: its time stamp is not a content hash")
        check(struct.unpack_from("<I", data, headers.checksum)[0]
              == pe.checksum(data, headers.checksum), "the image's PE checksum is wrong")
        symbol_files = [read(args.image + ".debug"),
                        read(os.path.join(second, "bin", "Updater.exe.debug")),
                        read(os.path.join(os.path.dirname(args.image), "Updater.pdb")),
                        read(os.path.join(second, "bin", "Updater.pdb"))]
        for folder in {args.source, args.build, copy, second, os.path.realpath(args.source)}:
            for form in text_forms(folder):
                check(form not in data, "the image holds the build path %r" % form)
                check(all(form not in symbols for symbols in symbol_files),
                      "a symbol file holds the build path %r" % form)
        # The image stays stripped: its symbols are only in the symbol file.
        pe_tools(args.source)
        import symbols as symbol_files
        sections = [s[0] for s in symbol_files.Image(args.image).sections]
        check(".gnu_debuglink" in sections and not any(n.startswith(".debug") for n in sections),
              "the image is not stripped with a debug link: its sections are %s" % sections)
        check(symbol_files.Image(args.image).pdb_name() == "Updater.pdb",
              "the image names its PDB %r, not Updater.pdb without a folder"
              % symbol_files.Image(args.image).pdb_name())
        pair = run([sys.executable, symbols_tool(args.source), "pair", args.image])
        check(pair.returncode == 0, "the image and its symbol file do not belong together:\n"
              + pair.stdout + pair.stderr)

    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_startup(args):
    """The entry's first call reserves the crash path's stack, before the
    run: read from the image's code, with the addresses of its PDB's public
    symbols (the image has no symbol table)."""
    pe = pe_tools(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    headers = pe.Headers(read(args.image))
    pdb = os.path.join(os.path.dirname(args.image), "Updater.pdb")
    publics = run_ok(["llvm-pdbutil-16", "dump", "-publics", pdb]).stdout
    addresses = {}
    for name, section, offset in re.findall(
            r"S_PUB32 \[size = \d+\] `([^`]+)`\s+flags = [^,]*, addr = (\d+):(\d+)", publics):
        if 0 < int(section) <= len(headers.sections):
            addresses[name] = (headers.image_base + headers.sections[int(section) - 1][1]
                               + int(offset))
    names = {"entry": "wWinMain", "reserve": "_ZN7updater17ReserveCrashStackEv",
             "run": "_ZN7updater10RunUpdaterEv"}
    if not check(all(n in addresses for n in names.values()),
                 "symbols missing: %s" % [n for n in names.values() if n not in addresses]):
        return
    entry = addresses[names["entry"]]
    code = run_ok(["x86_64-w64-mingw32-objdump", "-d", "--start-address=%#x" % entry,
                   "--stop-address=%#x" % (entry + 64), args.image]).stdout
    print(code)
    # Calls and jumps out of the entry, in their order (the run may be a
    # tail call).
    targets = [int(t, 16) for t in re.findall(r"\s(?:call|jmp)\s+0x([0-9a-f]+)", code)
               if not entry <= int(t, 16) < entry + 64]
    check(targets[:1] == [addresses[names["reserve"]]],
          "wWinMain's first call is not ReserveCrashStack: %s" % [hex(t) for t in targets])
    check(addresses[names["run"]] in targets, "wWinMain does not go on to RunUpdater")


def make_certificates(work):
    """A throwaway authority, a code-signing certificate it issued, and an
    unrelated second authority. Returns their file names."""
    names = {}
    for ca in ("ca", "other_ca"):
        names[ca] = os.path.join(work, ca + ".pem")
        run_ok(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-keyout", os.path.join(work, ca + ".key"), "-out", names[ca],
                "-subj", "/CN=Kestrin throwaway " + ca,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    names["key"] = os.path.join(work, "signer.key")
    names["cert"] = os.path.join(work, "signer.pem")
    request = os.path.join(work, "signer.csr")
    run_ok(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", names["key"],
            "-out", request, "-subj", "/CN=Kestrin throwaway signer"])
    extensions = os.path.join(work, "signer.cnf")
    with open(extensions, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n")
    run_ok(["openssl", "x509", "-req", "-in", request, "-CA", names["ca"],
            "-CAkey", os.path.join(work, "ca.key"), "-CAcreateserial", "-days", "2",
            "-extfile", extensions, "-out", names["cert"]])
    return names


def verify(image, ca):
    result = run(["osslsigncode", "verify", "-CAfile", ca, "-in", image])
    return result.returncode == 0, result.stdout + result.stderr


def check_signed(args):
    pe = pe_tools(args.source)
    work = tempfile.mkdtemp(prefix="kestrin-signed-")
    # The signed image's build test runs as the suite's Wine user.
    os.chmod(work, 0o755)
    try:
        certs = make_certificates(work)

        # Half a signing set is a configuration error, not an unsigned build.
        half = run([args.cmake, "-S", args.source, "-B", os.path.join(work, "half"),
                    "-G", args.generator, "-DCMAKE_TOOLCHAIN_FILE=" +
                    os.path.join(args.source, "cmake", "mingw-w64-x86_64.cmake"),
                    "-DBUILD_TESTING=OFF", "-DKESTRIN_SIGN_CERT=" + certs["cert"]])
        check(half.returncode != 0 and "KESTRIN_SIGN_KEY" in half.stderr,
              "a certificate without a key configured: %s" % half.stderr[-400:])

        build = os.path.join(work, "build")
        image = build_updater(args, args.source, build, "-DKESTRIN_SIGN_CERT=" + certs["cert"],
                              "-DKESTRIN_SIGN_KEY=" + certs["key"])
        data = read(image)
        check(is_signed(pe, data), "the build did not sign the image")

        ok, report = verify(image, certs["ca"])
        check(ok, "osslsigncode does not accept the signature:\n" + report)
        check(re.search(r"Message digest algorithm\s*:\s*SHA256", report),
              "the signature's digest is not SHA-256:\n" + report)
        ok, report = verify(image, certs["other_ca"])
        check(not ok, "the signature verified against an authority that never issued it")

        # Signing leaves the symbols alone: the unsigned build's symbol file
        # is the signed image's too.
        check(read(image + ".debug") == read(args.image + ".debug"),
              "the signed build's symbol file differs from the unsigned build's")
        check(read(os.path.join(os.path.dirname(image), "Updater.pdb"))
              == read(os.path.join(os.path.dirname(args.image), "Updater.pdb")),
              "the signed build's PDB differs from the unsigned build's")
        pair = run([sys.executable, symbols_tool(args.source), "pair", image])
        check(pair.returncode == 0, "the signed image and its symbol file do not belong "
              "together:\n" + pair.stdout + pair.stderr)

        # Signing came after every patch: taking the signature off gives the
        # unsigned image of the same sources byte for byte.
        check(unsigned(pe, image, work) == unsigned(pe, args.image, work),
              "the signed image less its signature differs from the unsigned build")

        headers = pe.Headers(data)
        certificate_table = struct.unpack_from("<I", data, headers.directory(SECURITY_DIR))[0]
        sections = {s[0]: s for s in headers.sections}
        changes = [
            ("the first byte of .text", sections[".text"][3]),
            ("the middle of .rsrc (manifest, version resource)",
             sections[".rsrc"][3] + sections[".rsrc"][4] // 2),
            ("the last byte before the certificate table", certificate_table - 1),
        ]
        for what, offset in changes:
            tampered = bytearray(data)
            tampered[offset] ^= 0x01
            path = os.path.join(work, "tampered.exe")
            with open(path, "wb") as f:
                f.write(tampered)
            ok, _ = verify(path, certs["ca"])
            check(not ok, "a one-byte change at %s (0x%x) still verifies" % (what, offset))

        # The build test's checks, run on the signed image: the test program
        # looks for Updater.exe (and the client it copies) beside itself.
        bin_dir = os.path.dirname(image)
        for program in args.test_programs:
            shutil.copy(program, bin_dir)
        tests = os.path.join(bin_dir, os.path.basename(args.test_programs[0]))
        emulator = [e for e in args.emulator.split(";") if e]
        listed = run_ok(emulator + [tests, "--gtest_list_tests",
                                    "--gtest_filter=" + args.gtest_filter]).stdout
        count = len([line for line in listed.splitlines() if line.startswith("  ")])
        result = run(emulator + [tests, "--gtest_filter=" + args.gtest_filter], cwd=bin_dir)
        print(result.stdout[-3000:])
        passed = len(re.findall(r"^\[       OK \]", result.stdout, re.M))
        check(result.returncode == 0 and count > 0 and passed == count,
              "the build settings checks on the signed image: %d of %d passed" % (passed, count))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_version_in(pe, data, version, absent=None):
    """|data| shows |version| in every place that shows a version, and
    nothing of |absent|."""
    numbers = [int(n) for n in version.split(".")] + [0] * (4 - len(version.split(".")))
    headers = pe.Headers(data)
    rsrc = next(s for s in headers.sections if s[0] == ".rsrc")
    in_rsrc = data[rsrc[3]:rsrc[3] + rsrc[4]]
    outside = data[:rsrc[3]] + data[rsrc[3] + rsrc[4]:]
    wide = version.encode("utf-16-le")
    check(wide in in_rsrc, "the version resource's texts do not say %s" % version)
    check(wide in outside, "the code's version text (crash-dump names) is not %s" % version)
    quad = ".".join(str(n) for n in numbers)
    check(('version="%s"' % quad).encode("ascii") in in_rsrc,
          "the manifest's version is not %s" % quad)
    fixed = in_rsrc.find(FIXED_FILE_INFO_SIGNATURE)
    if check(fixed >= 0, "no VS_FIXEDFILEINFO"):
        file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", in_rsrc, fixed + 8)
        want = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
        check((file_ms, file_ls) == want and (product_ms, product_ls) == want,
              "the fixed file and product versions are not %s" % quad)
    image_version = struct.unpack_from("<HH", data, headers.optional + 44)
    check(image_version == tuple(numbers[:2]),
          "the image header's version %d.%d is not %d.%d" % (*image_version, *numbers[:2]))
    if absent:
        for form in text_forms(absent):
            check(form not in data, "the image still shows the version %r" % form)


def check_version(args):
    pe = pe_tools(args.source)
    check_version_in(pe, read(args.image), args.version)
    # The project version is the one place: change it there alone and the
    # whole image follows, with nothing of the old one left.
    probe = "7.8.9"
    check(args.version not in probe, "pick a probe version apart from " + args.version)
    work = tempfile.mkdtemp(prefix="kestrin-version-")
    try:
        copy = os.path.join(work, "sources")
        copy_sources(args.source, args.build, copy)
        lists = os.path.join(copy, "CMakeLists.txt")
        with open(lists) as f:
            text = f.read()
        pattern = r"(project\(\s*\w+\s+VERSION\s+)" + re.escape(args.version) + r"\b"
        text, replaced = re.subn(pattern, r"\g<1>" + probe, text)
        if not check(replaced == 1, "project(... VERSION %s) not found once" % args.version):
            return
        with open(lists, "w") as f:
            f.write(text)
        image = build_updater(args, copy, os.path.join(work, "build"))
        check_version_in(pe, read(image), probe, absent=args.version)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# A frame of PROBE_BYTES that the optimiser cannot drop.
STACK_PROBE = """
void Use(char*);
void Probe() {
  char buffer[PROBE_BYTES];
  Use(buffer);
}
"""


def check_stack(args):
    options = [o for o in args.options.split(";") if o]
    bound = args.bound
    # What "little stack" means here: a few KB, not whatever the build says.
    check(0 < bound <= MAX_CRASH_FRAME, "the bound %d is above %d bytes" % (bound, MAX_CRASH_FRAME))
    # The real figures of the crash path's file, as its compilation left them.
    objects = [o for o in args.objects.split(";") if o.endswith("crash_dump.cc.obj")]
    if check(len(objects) == 1, "crash_dump.cc's object not found among %s" % args.objects):
        usage = objects[0][:-len(".obj")] + ".su"
        if check(os.path.exists(usage), "no stack figures %s: -fstack-usage is off" % usage):
            check(os.path.getmtime(usage) >= os.path.getmtime(objects[0]) - 1,
                  "%s is older than its object: stale figures" % usage)
            frames = []
            for line in open(usage):
                where, size, kind = line.rstrip("\n").split("\t")
                frames.append((where.split(":", 3)[-1], int(size), kind))
                print("%6d %-8s %s" % (int(size), kind, frames[-1][0]))
            check(any("CrashFilter" in name for name, _, _ in frames), "CrashFilter not measured")
            for name, size, kind in frames:
                check(kind == "static" and size <= bound,
                      "%s: %d bytes (%s), bound %d" % (name, size, kind, bound))

    # The bound is a real one: the same options reject a frame above it and
    # accept one well below.
    work = tempfile.mkdtemp(prefix="kestrin-stack-")
    try:
        probe = os.path.join(work, "probe.cc")
        with open(probe, "w") as f:
            f.write(STACK_PROBE)
        for size, accepted in ((2 * bound, False), (bound // 4, True)):
            result = run([args.compiler, "-O2", "-DPROBE_BYTES=%d" % size, *options, "-c", probe,
                          "-o", os.path.join(work, "probe.o")])
            if accepted:
                check(result.returncode == 0, "a %d-byte frame was rejected:\n%s" %
                      (size, result.stderr))
            else:
                check(result.returncode != 0 and re.search(
                    r"error: stack frame size \(\d+\) exceeds limit \(%d\)" % bound,
                    result.stderr), "a %d-byte frame compiled under the bound %d:\n%s" %
                      (size, bound, result.stderr))
    finally:
        shutil.rmtree(work, ignore_errors=True)


# How the crash probe is crashed, and the frames that read_dump.sh must show
# from the innermost one on: the function that faulted first, none of the
# crash filter's, every one of them named with its source file.
DUMP_CASES = {
    # The fault in the function that made it.
    "faulting": ("crash", ["FaultHere", "wmain"]),
    # Three calls deep: the unwinding goes through the image's frames.
    "nested": ("nested", ["FaultHere", "NestedMiddle", "NestedOuter", "wmain"]),
    # After recursing until only the crash path's stack reserve is left:
    # what the filter has after a stack overflow (Wine does not call it after
    # a real one).
    "reserve": ("reserve", ["FaultHere"] + ["DescendToTheReserve"] * 8),
}
# exit code of the probe's previous filter: EXCEPTION_ACCESS_VIOLATION & 0xFFFF
PROBE_CRASH_EXIT = 5
# A frame as lldb shows it: number, module, and the function with its line
# when the symbols name it.
FRAME = re.compile(r"^\s*\*? frame #(\d+): 0x[0-9a-f]+ ([^`\s]+)`?(.*)$", re.M)
# The anonymous namespace as DWARF and as CodeView name it.
ANONYMOUS = r"(\(anonymous namespace\)::|`anonymous namespace'::)?"
# The probe's faulting statement.
FAULT_STATEMENT = "*nowhere = value;"


def fault_line(args):
    """The line of the probe's source where it faults."""
    with open(args.probe_source) as f:
        lines = [n for n, text in enumerate(f, 1) if text.strip() == FAULT_STATEMENT]
    if not check(len(lines) == 1, "%r is not on one line of %s" % (FAULT_STATEMENT,
                                                                    args.probe_source)):
        sys.exit("no faulting line to look for")
    return lines[0]


def crash_probe(args, probe, mode, work, symbols="dwarf"):
    """Crashes |probe| as <work>/crash/Updater.exe, kept there with one of
    its symbol files (|symbols|: its DWARF file or its PDB) as they would be
    kept of a release. Returns the folder and its one dump."""
    folder = os.path.join(work, "crash")
    os.makedirs(folder)
    # The probe runs as the suite's Wine user, who must write its dump here.
    os.chmod(work, 0o755)
    os.chmod(folder, 0o777)
    shutil.copy(probe, os.path.join(folder, "Updater.exe"))
    shutil.copy({"dwarf": probe + ".debug", "pdb": probe[:-len(".exe")] + ".pdb"}[symbols], folder)
    emulator = [e for e in args.emulator.split(";") if e]
    result = run(emulator + [os.path.join(folder, "Updater.exe"), mode], cwd=folder, timeout=120)
    check(result.returncode == PROBE_CRASH_EXIT,
          "the probe's '%s' ended with %d, not through the previous filter (%d)"
          % (mode, result.returncode, PROBE_CRASH_EXIT))
    dumps = glob.glob(os.path.join(folder, "dumps", "*.dmp"))
    if not check(len(dumps) == 1, "the '%s' crash left the dumps %s" % (mode, dumps)):
        sys.exit("no dump to read")
    return folder, dumps[0]


def read_dump(args, dump, folder):
    result = run(["bash", args.read_dump, dump, folder], timeout=120)
    print(result.stdout[-6000:] + result.stderr[-3000:])
    return result


def check_dump(args):
    mode, frames = DUMP_CASES[args.case]
    line = fault_line(args)
    work = tempfile.mkdtemp(prefix="kestrin-dump-")
    try:
        folder, dump = crash_probe(args, args.probe, mode, work, args.symbols)
        check(sorted(os.listdir(folder)) == sorted(
            ["Updater.exe", "dumps", "DebugLogs", "kdata", "previous_filter.txt",
             {"dwarf": "crash_probe.exe.debug", "pdb": "crash_probe.pdb"}[args.symbols]]),
            "the folder holds more than the image, one symbol file and what the run left: %s"
            % sorted(os.listdir(folder)))
        result = read_dump(args, dump, folder)
        check(result.returncode == 0, "read_dump.sh failed with %d" % result.returncode)
        check("symbol format: %s" % args.symbols in result.stdout,
              "the dump was not read with the %s symbol file" % args.symbols)
        compared = re.search(r"(\d+) bytes of its memory", result.stdout)
        check(compared and int(compared.group(1)) > 0,
              "no byte of the image in the dump was compared with the file")
        check("stop reason = Exception 0xc0000005" in result.stdout,
              "the stack shown is not the faulting thread's")
        shown = FRAME.findall(result.stdout)
        check(len(shown) >= len(frames), "%d frames shown, %d expected" % (len(shown), len(frames)))
        for number, (index, module, text) in enumerate(shown[:len(frames)]):
            want = frames[number]
            check(int(index) == number and module == "Updater.exe"
                  and re.match(r"%s%s\(.*\) at crash_probe\.cc:\d+" % (ANONYMOUS, want), text),
                  "frame #%d is %s`%s, not %s in crash_probe.cc" % (number, module, text, want))
        # The innermost frame at the faulting statement itself.
        check(shown and re.search(r" at crash_probe\.cc:%d(:\d+)?$" % line, shown[0][2]),
              "frame #0 is not at crash_probe.cc:%d: %s" % (line, shown[0][2] if shown else None))
        if args.symbols == "pdb":
            # The faulting instruction, by its address, from the PDB alone.
            check(re.search(r"^faulting instruction: %sFaultHere at \S*crash_probe\.cc:%d:"
                            % (ANONYMOUS, line), result.stdout, re.M),
                  "llvm-symbolizer did not name FaultHere at crash_probe.cc:%d" % line)
        check("CrashFilter" not in result.stdout and "WriteCrashDump" not in result.stdout,
              "the crash filter's own frames are shown")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def check_refused(args):
    """Symbols of another build are refused, whichever part of the pair
    comes from it; the right pair, as a control, is read."""
    work = tempfile.mkdtemp(prefix="kestrin-refused-")
    try:
        folder, dump = crash_probe(args, args.probe, "crash", work)
        check(read_dump(args, dump, folder).returncode == 0, "the right symbols were refused")
        other = args.other_probe
        cases = [
            # The image that crashed, with the other build's symbol file
            # under the name that its debug link gives.
            ("another build's symbol file", args.probe, other + ".debug",
             r"CRC-32 is [0-9a-f]{8}, the image's debug link says [0-9a-f]{8}"),
            # Both of the other build: not the image that crashed.
            ("another build's image and symbols", other, other + ".debug",
             r"checksum is 0x[0-9a-f]+, the file's 0x[0-9a-f]+; "
             r"its time stamp is 0x[0-9a-f]+, the file's 0x[0-9a-f]+; "
             r"[1-9]\d* of the \d+ bytes of it that the dump holds differ, the first at RVA"),
            # The image that crashed, with the other build's PDB under the
            # name that its CodeView record gives.
            ("another build's PDB", args.probe, other[:-len(".exe")] + ".pdb",
             r"has the GUID [0-9A-F]{32} and age 1 .*CodeView record the GUID [0-9A-F]{32} "
             r"and age 1 \(the PDB of another build\)"),
        ]
        for what, image, symbols, reason in cases:
            kept = os.path.join(work, what.replace(" ", "_").replace("'", ""))
            os.makedirs(kept)
            shutil.copy(image, os.path.join(kept, "Updater.exe"))
            name = os.path.basename(args.probe) + ".debug"
            if symbols.endswith(".pdb"):
                name = os.path.basename(args.probe)[:-len(".exe")] + ".pdb"
            shutil.copy(symbols, os.path.join(kept, name))
            result = read_dump(args, dump, kept)
            check(result.returncode == 1, "%s: read_dump.sh gave %d, not 1"
                  % (what, result.returncode))
            check("symbols do not match" in result.stderr and re.search(reason, result.stderr),
                  "%s: not refused for the reason %r" % (what, reason))
            check(not FRAME.search(result.stdout), "%s: frames were shown" % what)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def readobj_codeview(image):
    """(GUID as the symbol server writes it, age, PDB name) of the image's
    CodeView record, and (time stamp, SizeOfImage) of its header, as
    llvm-readobj reads them."""
    out = run_ok(["llvm-readobj-16", "--file-headers", "--coff-debug-directory", image]).stdout
    guid = re.search(r"PDBGUID: \(([0-9A-F ]+)\)", out)
    age = re.search(r"PDBAge: (\d+)", out)
    name = re.search(r"PDBFileName: (.*)", out)
    stamp = re.search(r"^  TimeDateStamp: .*\(0x([0-9A-F]+)\)", out, re.M)
    size = re.search(r"SizeOfImage: (\d+)", out)
    if not check(all((guid, age, name, stamp, size)), "llvm-readobj shows no CodeView record "
                 "or header of %s:\n%s" % (image, out)):
        sys.exit("no CodeView record")
    raw = bytes.fromhex(guid.group(1).replace(" ", ""))
    data1, data2, data3 = struct.unpack_from("<IHH", raw)
    text = "%08X%04X%04X%s" % (data1, data2, data3, raw[8:].hex().upper())
    return (text, int(age.group(1)), name.group(1).strip(),
            (int(stamp.group(1), 16), int(size.group(1))))


def pdbutil_identity(pdb):
    """(GUID as the symbol server writes it, age) of a PDB, as llvm-pdbutil
    reads them."""
    out = run_ok(["llvm-pdbutil-16", "dump", "-summary", pdb]).stdout
    guid = re.search(r"GUID: \{([0-9A-F-]+)\}", out)
    age = re.search(r"Age: (\d+)", out)
    if not check(guid and age, "llvm-pdbutil shows no GUID or age of %s:\n%s" % (pdb, out)):
        sys.exit("no PDB identity")
    return guid.group(1).replace("-", ""), int(age.group(1))


def pair_refusal(args, work, what, image, pdb, reason):
    """symbols.py pair refuses |image| beside |pdb| (under the name that the
    image gives its PDB) for |reason|."""
    kept = os.path.join(work, what.replace(" ", "_").replace("'", ""))
    os.makedirs(kept)
    copy = os.path.join(kept, os.path.basename(image))
    shutil.copy(image, copy)
    shutil.copy(image + ".debug", kept)
    shutil.copy(pdb, os.path.join(kept, os.path.basename(image)[:-len(".exe")] + ".pdb"))
    result = run([sys.executable, args.store_tool, "pair", copy])
    check(result.returncode == 1 and re.search(reason, result.stderr),
          "%s: pair gave %d, not 1 for the reason %r:\n%s" % (what, result.returncode, reason,
                                                             result.stdout + result.stderr))


def with_age(pdb, age, into):
    """A copy of |pdb| whose information stream says |age|."""
    data = bytearray(read(pdb))
    guid = bytes.fromhex(pdbutil_identity(pdb)[0])
    # The information stream: version, signature, age, GUID (its bytes as
    # stored: the first three numbers little-endian).
    stored = struct.pack("<IHH", *struct.unpack(">IHH", guid[:8])) + guid[8:]
    at = data.find(stored)
    check(at >= 8 and data.find(stored, at + 1) < 0, "the PDB's GUID is not in it once")
    struct.pack_into("<I", data, at - 4, age)
    with open(into, "wb") as f:
        f.write(data)
    return into


def check_codeview(args):
    """The image's CodeView record names its PDB without a folder and
    carries that PDB's GUID and age, read by LLVM's own tools; the PDB of
    another build, or of another age, is refused."""
    pdb = os.path.join(os.path.dirname(args.image), "Updater.pdb")
    guid, age, name, _ = readobj_codeview(args.image)
    print("image: GUID %s age %d PDB %s" % (guid, age, name))
    check(name == "Updater.pdb", "the image names its PDB %r, not Updater.pdb" % name)
    check(pdbutil_identity(pdb) == (guid, age),
          "Updater.pdb is %s, the image's record %s" % (pdbutil_identity(pdb), (guid, age)))
    pair = run([sys.executable, args.store_tool, "pair", args.image])
    check(pair.returncode == 0, "the image and its symbol files do not belong together:\n"
          + pair.stdout + pair.stderr)
    # The probe's two builds differ in one function: their PDBs differ.
    other_pdb = args.other_probe[:-len(".exe")] + ".pdb"
    probe_pdb = args.probe[:-len(".exe")] + ".pdb"
    check(pdbutil_identity(other_pdb)[0] != pdbutil_identity(probe_pdb)[0],
          "two builds of different code have one PDB GUID")
    work = tempfile.mkdtemp(prefix="kestrin-codeview-")
    try:
        pair_refusal(args, work, "another build's PDB", args.probe, other_pdb,
                     r"the PDB of another build")
        pair_refusal(args, work, "the PDB at another age", args.probe,
                     with_age(probe_pdb, age + 1, os.path.join(work, "aged.pdb")),
                     r"and age %d \(debug information: age %d\).*and age %d" % (age + 1, age, age))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def store_listing(store):
    return sorted(os.path.relpath(os.path.join(folder, name), store)
                  for folder, _, names in os.walk(store) for name in names)


def check_store(args):
    """The release step lays image and PDB out as a symbol server expects,
    under the keys that LLVM's tools read from them; it refuses a pair of
    other builds and a second file under a key, and the content stamp keeps
    two builds of equal size apart."""
    work = tempfile.mkdtemp(prefix="kestrin-store-")
    try:
        store = os.path.join(work, "store")

        def put(image, pdb):
            return run([sys.executable, args.store_tool, "store", image, pdb, store])

        pdb = os.path.join(os.path.dirname(args.image), "Updater.pdb")
        guid, age, _, (stamp, size) = readobj_codeview(args.image)
        expected = ["Updater.exe/%08X%x/Updater.exe" % (stamp, size),
                    "Updater.pdb/%s%X/Updater.pdb" % (guid, age)]
        result = put(args.image, pdb)
        check(result.returncode == 0, "the store refused the build's pair:\n" + result.stderr)
        check(store_listing(store) == sorted(expected),
              "the store holds %s, not %s" % (store_listing(store), expected))
        for path, source in zip(expected, (args.image, pdb)):
            check(os.path.isfile(os.path.join(store, path))
                  and read(os.path.join(store, path)) == read(source),
                  "%s is not a copy of %s" % (path, source))
        check(put(args.image, pdb).returncode == 0, "storing the same pair again was refused")

        # A pair whose GUID differs: nothing of it is stored.
        mixed = os.path.join(work, "mixed")
        os.makedirs(mixed)
        shutil.copy(args.other_probe[:-len(".exe")] + ".pdb", os.path.join(mixed, "Updater.pdb"))
        result = put(args.image, os.path.join(mixed, "Updater.pdb"))
        check(result.returncode == 1 and "the PDB of another build" in result.stderr,
              "a PDB of another build was not refused:\n" + result.stdout + result.stderr)
        aged = with_age(pdb, age + 1, os.path.join(mixed, "aged.pdb"))
        os.replace(aged, os.path.join(mixed, "Updater.pdb"))
        result = put(args.image, os.path.join(mixed, "Updater.pdb"))
        check(result.returncode == 1 and "age %d" % (age + 1) in result.stderr,
              "a PDB of another age was not refused:\n" + result.stdout + result.stderr)
        check(store_listing(store) == sorted(expected),
              "a refused pair left files in the store: %s" % store_listing(store))

        # Another file under a key that is taken: refused, the first kept.
        changed = os.path.join(work, "changed", "Updater.exe")
        os.makedirs(os.path.dirname(changed))
        data = bytearray(read(args.image))
        data[-1] ^= 0x01
        with open(changed, "wb") as f:
            f.write(data)
        result = put(changed, pdb)
        check(result.returncode == 1 and "the store holds another Updater.exe" in result.stderr,
              "a second image under a taken key was not refused:\n" + result.stderr)
        check(read(os.path.join(store, expected[0])) == read(args.image),
              "the stored image was replaced")

        # The probe's two builds: equal in size, so with zero time stamps
        # they would share one key; the content stamp tells them apart.
        keys = []
        for probe in (args.probe, args.other_probe):
            _, _, _, (probe_stamp, probe_size) = readobj_codeview(probe)
            keys.append((probe_stamp, probe_size))
            result = put(probe, probe[:-len(".exe")] + ".pdb")
            check(result.returncode == 0, "the store refused %s:\n%s" % (probe, result.stderr))
        print("probe keys: %s" % keys)
        check(keys[0][1] == keys[1][1], "the probe's two builds differ in size: %s" % keys)
        check(keys[0][0] != keys[1][0], "two builds of different code have one time stamp")
        check(len([p for p in store_listing(store) if p.startswith("crash_probe.exe/")]) == 2,
              "the store does not hold both probe builds: %s" % store_listing(store))

        # The build's own release step does the same into the build folder.
        result = run([args.cmake, "--build", args.build, "--target", "symbol_store"])
        check(result.returncode == 0, "the symbol_store target failed:\n" + result.stdout[-2000:])
        for path in expected:
            check(os.path.isfile(os.path.join(args.build, "symbols", path)),
                  "the symbol_store target did not store %s" % path)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["reproducible", "signed", "version", "stack", "dump",
                                          "refused", "startup", "codeview", "store"])
    parser.add_argument("--source")
    parser.add_argument("--build")
    parser.add_argument("--image")
    parser.add_argument("--cmake")
    parser.add_argument("--generator")
    parser.add_argument("--build-type")
    parser.add_argument("--web-address")
    parser.add_argument("--version")
    parser.add_argument("--emulator")
    parser.add_argument("--test-programs", nargs="*")
    parser.add_argument("--gtest-filter")
    parser.add_argument("--compiler")
    parser.add_argument("--options")
    parser.add_argument("--bound", type=int)
    parser.add_argument("--objects")
    parser.add_argument("--case", choices=sorted(DUMP_CASES))
    parser.add_argument("--probe")
    parser.add_argument("--other-probe")
    parser.add_argument("--read-dump")
    parser.add_argument("--probe-source")
    parser.add_argument("--symbols", choices=["dwarf", "pdb"], default="dwarf")
    parser.add_argument("--store-tool")
    args = parser.parse_args()
    {"reproducible": check_reproducible, "signed": check_signed, "version": check_version,
     "stack": check_stack, "dump": check_dump, "refused": check_refused,
     "startup": check_startup, "codeview": check_codeview,
     "store": check_store}[args.check](args)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("all checks held")


if __name__ == "__main__":
    main()
