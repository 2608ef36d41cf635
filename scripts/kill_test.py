#!/usr/bin/env python3
"""Kill test: runs `kavrin scan --fix` or `kavrin rebuild -d` over a generated
collection, kills it with SIGKILL at a random moment and checks that no user
file was lost or left half-written.

Each trial copies a freshly generated tree, takes its content inventory (the
SHA-1 of every plain file and of every member of every zip and 7z archive,
nested archives included), starts the program, kills it after a random delay
and then checks:
  - every SHA-1 of the inventory before is still present somewhere in the
    scenario's roots (rom, add and backup paths; or sources, destination and
    backup path);
  - every file under an archive name opens and reads in full with its CRCs
    checked (zipfile's testzip for zip, a full `7z x` for 7z), so that no
    temporary file was left under a final archive name; a file the program
    renamed aside for its removal ("<name>.kavrin-remove") is judged by
    the name it bore, as the program's next run takes it back;
then an unkilled run over the same tree must complete, the checks above must
hold again, no temporary file may remain, and a plain scan of the recovered tree is compared with one of a
tree that was never killed (a difference is reported, not counted as a
failure: nothing was lost, but the recovery did not finish the work).

The delay of each trial is drawn from the seed between 0 and the time an
unkilled run of the same tree takes (measured first); "--window work" draws
it from the moment the program starts to change files instead.

Scenarios:
  scan-fix        wrong-named roms in zip, 7z and folder sets and in a folder
                  beside a set's zip, missing roms
                  from other sets, the add path and the backup path, whole
                  missing sets, wrong-named sets (zip, 7z, folder, case only),
                  names already taken, unneeded members and top-level files
                  and folders, contents wanted under several names.
  rebuild-delete  loose files, zips, 7z archives and a zip inside a zip as
                  sources for a few hundred sets, rebuilt with delete mode
                  into a partly filled destination (as zip; --compress 7z
                  or none for the others).

"--self-check" checks the judgement of trees on states made without the
program (an archive set aside for its removal, one cut, new bytes under a
private name) and ends.

With "--signal TERM" (or INT) the runs are stopped instead of killed: the
program's own stop then runs, and a trial fails when it left a temporary file.

Prints one line per trial and ends with "N passed, N failed"; the exit code
is non-zero when a trial failed. A rebuild that the program does not offer
ends with "skipped: rebuild not available" and exit code 0.

Needs Python 3 and the `7z` program only.
"""
import argparse
import hashlib
import io
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

ARCHIVE_SUFFIXES = (".zip", ".7z")
# Nested archives larger than this are taken as plain bytes.
NESTED_LIMIT = 4 * 1024 * 1024
SUMMARY_START = "saving output and fixdat"
LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[(trace|info|warning|error)\] (.*)$")


def log_messages(text):
    out = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        if m:
            out.append(m.group(1) + ": " + m.group(2))
    return out


# ---------------------------------------------------------------------------
# Content inventory and archive checks


class Inventory:
    """SHA-1 of every content below some roots, and every archive that failed
    to open or to read in full."""

    def __init__(self):
        self.places = {}  # sha1 -> first place seen
        self.broken = []  # "path: reason"
        self.broken_keys = set()  # SHA-1 of the bytes of archives that do not open
        self.temporaries = []  # leftover files under a temporary name
        self.temp_places = {}  # sha1 -> temporary file holding it


class Inspector:
    """Takes inventories. Results per archive are cached by the SHA-1 of the
    archive's bytes, so unchanged archives are read once per harness run."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.cache = {}

    def inventory(self, roots):
        inv = Inventory()
        for root in roots:
            if not os.path.isdir(root):
                continue
            for folder, dirs, files in os.walk(root):
                dirs.sort()
                # A file in a folder being copied counts as temporary too.
                inside_temporary = any(is_temporary(part) for part in os.path.relpath(folder, root).split(os.sep))
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    if os.path.islink(path) or not os.path.isfile(path):
                        continue
                    # The empty lock file a killed run leaves in a folder it
                    # changed holds no data; the next run removes it.
                    if name == LOCK_FILE_NAME:
                        continue
                    self._add_file(inv, path, name, inside_temporary)
        return inv

    def _add_file(self, inv, path, name, inside_temporary):
        with open(path, "rb") as f:
            data = f.read()
        if inside_temporary or is_temporary(name):
            # What only a leftover temporary file holds is not where a user
            # would find it: it does not count as present.
            inv.temporaries.append(path)
            inv.temp_places.setdefault(hashlib.sha1(data).hexdigest(), path)
            return
        # A file a run set aside is what it was under its name: an archive
        # renamed aside holds its members, not bytes of its own.
        kind = name_before_aside(name)
        if not kind.lower().endswith(ARCHIVE_SUFFIXES):
            inv.places.setdefault(hashlib.sha1(data).hexdigest(), path)
            return
        key = hashlib.sha1(data).hexdigest()
        if key not in self.cache:
            self.cache[key] = self._read_archive(kind, data)
        members, error = self.cache[key]
        if error:
            inv.broken.append("%s: %s" % (path, error))
            inv.broken_keys.add(key)
            # What can be read of it still counts, but the whole bytes too.
            inv.places.setdefault(key, path)
        for sha1, member in members:
            inv.places.setdefault(sha1, path + "/" + member)

    def _read_archive(self, name, data):
        """(list of (sha1, member)), error text or None."""
        try:
            if name.lower().endswith(".zip"):
                return self._read_zip(data), None
            return self._read_7z(data), None
        except ArchiveError as e:
            return [], str(e)

    def _read_zip(self, data):
        out = []
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                bad = z.testzip()
                if bad is not None:
                    raise ArchiveError("CRC error in member " + bad)
                for info in z.infolist():
                    if info.is_dir():
                        continue
                    out += self._member(info.filename, z.read(info))
        except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, EOFError, OSError,
                ValueError, zlib.error) as e:
            raise ArchiveError("zip does not read: %s" % e)
        return out

    def _read_7z(self, data):
        work = tempfile.mkdtemp(dir=self.scratch)
        try:
            archive = os.path.join(work, "a.7z")
            with open(archive, "wb") as f:
                f.write(data)
            # A full extraction checks every CRC, as `7z t` does.
            unpacked = os.path.join(work, "x")
            r = subprocess.run(["7z", "x", "-y", "-bd", "-o" + unpacked, archive],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                tail = r.stdout.decode("utf-8", "replace").strip().splitlines()[-3:]
                raise ArchiveError("7z x fails (%d): %s" % (r.returncode, " | ".join(tail)))
            out = []
            for folder, _dirs, files in os.walk(unpacked):
                for member in files:
                    path = os.path.join(folder, member)
                    with open(path, "rb") as f:
                        out += self._member(os.path.relpath(path, unpacked), f.read())
            return out
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def _member(self, name, data):
        """Inventory entries of one archive member: the members of a nested
        archive that opens, else the member's bytes."""
        if name.lower().endswith(ARCHIVE_SUFFIXES) and len(data) <= NESTED_LIMIT:
            try:
                inner = self._read_zip(data) if name.lower().endswith(".zip") else self._read_7z(data)
                return [(sha1, name + "/" + m) for sha1, m in inner]
            except ArchiveError:
                pass
        return [(hashlib.sha1(data).hexdigest(), name)]


class ArchiveError(Exception):
    pass


LOCK_FILE_NAME = ".kavrin-lock"
TEMPORARY_NAME = re.compile(r"^\.kavrin-tmp-[1-9][0-9]{0,9}-[0-9a-f]{16}$")
# The program's folder in TMPDIR, as made and as renamed while it goes.
TEMPORARY_FOLDER = re.compile(r"^kavrin-[0-9A-Za-z]{6}(\.removing)?$")


ASIDE_NAME = re.compile(r"^(.+)\.kavrin-remove([2-9]|[1-9][0-9]|100)?$")


def name_before_aside(name):
    """The name a file bore before the program set it aside for its removal
    ("<name>.kavrin-remove", or "...2" to "...100"); any other name as it is."""
    m = ASIDE_NAME.match(name)
    return m.group(1) if m else name


def is_temporary(name):
    """The program's temporary names, of files and folders it writes and
    then renames into place: ".kavrin-tmp-<pid>-<16 hex digits>"."""
    return TEMPORARY_NAME.match(name) is not None


# ---------------------------------------------------------------------------
# Tree building helpers


class Content:
    """Made-up rom data, random and reproducible from the tree's generator."""

    def __init__(self, rng):
        # Mostly small, some large enough that writing them takes a while.
        size = rng.randint(1024, 12288) if rng.random() < 0.85 else rng.randint(32768, 163840)
        self.data = rng.randbytes(size)
        self.size = len(self.data)
        self.crc = "%08x" % (zlib.crc32(self.data) & 0xFFFFFFFF)
        self.sha1 = hashlib.sha1(self.data).hexdigest()


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_zip(path, members):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)


def zip_bytes(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return buffer.getvalue()


def write_7z(path, members, staging):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    stage = tempfile.mkdtemp(dir=staging)
    try:
        for name, data in members:
            write_file(os.path.join(stage, name), data)
        subprocess.run(["7z", "a", "-bd", "-y", "-mx=1", os.path.abspath(path)] + [n for n, _ in members],
                       cwd=stage, check=True, stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(stage)


def write_folder(path, members):
    for name, data in members:
        write_file(os.path.join(path, name), data)


def write_set(path_without_suffix, kind, members, staging):
    if kind == "zip":
        write_zip(path_without_suffix + ".zip", members)
    elif kind == "7z":
        write_7z(path_without_suffix + ".7z", members, staging)
    else:
        write_folder(path_without_suffix, members)


class Datfile:
    """A datfile in -listxml form."""

    def __init__(self):
        self.machines = []  # (name, [(rom name, Content)])

    def add(self, name, roms):
        self.machines.append((name, roms))

    def text(self):
        out = ['<?xml version="1.0"?>\n<mame build="0.1 (kill test)" debug="no" mameconfig="10">\n']
        for name, roms in self.machines:
            out.append('\t<machine name="%s">\n\t\t<description>%s</description>\n'
                       '\t\t<year>1990</year>\n\t\t<manufacturer>kavrin</manufacturer>\n' % (name, name))
            for rom_name, c in roms:
                out.append('\t\t<rom name="%s" size="%d" crc="%s" sha1="%s"/>\n' % (rom_name, c.size, c.crc, c.sha1))
            out.append("\t</machine>\n")
        out.append("</mame>\n")
        return "".join(out)


# ---------------------------------------------------------------------------
# Scenarios


def make_roots(scenario, tree):
    roots = scenario.roots(tree)
    for root in roots:
        os.makedirs(root, exist_ok=True)
    return roots


def plain_scan(tree, rom_folder):
    """A scan without fixes of the tree's sets: what a recovered tree is
    compared by."""
    return ["scan", "-x", os.path.join(tree, "dat.xml"), "--rp", os.path.join(tree, rom_folder),
            "--bp", os.path.join(tree, "backup"), "-n"]


class ScanFix:
    """A rom path with every kind of fixable issue, an add path and a backup
    path that is also taken as an add path; used add-path files are removed."""

    name = "scan-fix"
    # The first line the program logs before it changes any file.
    work_marker = "fix process start"

    def roots(self, tree):
        return [os.path.join(tree, d) for d in ("roms", "add", "backup")]

    def command(self, tree):
        return ["scan", "-x", os.path.join(tree, "dat.xml"), "--rp", os.path.join(tree, "roms"),
                "--ap", os.path.join(tree, "add"), "--bp", os.path.join(tree, "backup"),
                "--ba", "--ar", "--fix", "-n"]

    def check_command(self, tree):
        return plain_scan(tree, "roms")

    def generate(self, tree, rng, sets, staging, big_mb=0):
        roms_dir, add_dir, backup_dir = make_roots(self, tree)
        dat = Datfile()
        add_pack = []  # members of add-path zips
        add_pack7 = []
        backup_pack = []
        good = []  # (machine, rom name, Content) of complete sets, sources for others
        kinds = ["good-zip", "good-7z", "good-folder",
                 "wrong-rom-zip", "wrong-rom-7z", "wrong-rom-folder", "swapped-zip", "swapped-7z",
                 "case-rom-zip", "from-set", "from-add-loose", "from-add-loose-folder", "from-add-zip",
                 "from-add-7z", "from-backup-loose", "from-backup-zip", "missing-set-from-add",
                 "wrong-set-zip", "wrong-set-7z", "wrong-set-folder", "case-set-zip", "taken-set-zip",
                 "taken-member-zip", "taken-member-folder", "unneeded-member-zip", "unneeded-member-7z",
                 "unneeded-member-folder", "wanted-twice-zip", "wanted-twice-add", "zip-and-folder",
                 "zip-and-wrong-folder"]
        shared_add = None
        for i in range(sets):
            kind = kinds[i % len(kinds)] if i < len(kinds) else rng.choice(kinds)
            name = "m%04d" % i
            roms = [("%s_%d.bin" % (name, k), Content(rng)) for k in range(rng.randint(2, 4))]
            base = os.path.join(roms_dir, name)
            members = [(r, c.data) for r, c in roms]
            fmt = kind.rsplit("-", 1)[-1] if kind.rsplit("-", 1)[-1] in ("zip", "7z", "folder") else "zip"

            if kind.startswith("good"):
                write_set(base, fmt, members, staging)
                good += [(name, r, c) for r, c in roms]
            elif kind.startswith("wrong-rom"):
                members[0] = ("renamed_%d.bin" % i, members[0][1])
                write_set(base, fmt, members, staging)
            elif kind.startswith("swapped"):
                # Each of two members holds the other's content: a rename
                # needs the wanted name set aside first.
                members[0], members[1] = (members[0][0], members[1][1]), (members[1][0], members[0][1])
                write_set(base, fmt, members, staging)
            elif kind == "case-rom-zip":
                members[0] = (members[0][0].upper(), members[0][1])
                write_set(base, "zip", members, staging)
            elif kind == "from-set" and good:
                # The last rom is the content of a rom of a complete set.
                _m, _r, c = rng.choice(good)
                roms[-1] = (roms[-1][0], c)
                write_set(base, "zip", members[:-1], staging)
            elif kind in ("from-add-loose", "from-add-loose-folder"):
                write_set(base, "folder" if kind.endswith("folder") else "zip", members[:-1], staging)
                write_file(os.path.join(add_dir, "loose", "file%04d.dat" % i), members[-1][1])
            elif kind == "from-add-zip":
                write_set(base, "zip", members[:-1], staging)
                add_pack.append(("pack/%s.bin" % roms[-1][1].sha1[:10], members[-1][1]))
            elif kind == "from-add-7z":
                write_set(base, "7z", members[:-1], staging)
                add_pack7.append(("p%d.bin" % i, members[-1][1]))
            elif kind == "from-backup-loose":
                write_set(base, "zip", members[:-1], staging)
                write_file(os.path.join(backup_dir, "old", "%s.bak" % roms[-1][0]), members[-1][1])
            elif kind == "from-backup-zip":
                write_set(base, "zip", members[:-1], staging)
                backup_pack.append((roms[-1][0], members[-1][1]))
            elif kind == "missing-set-from-add":
                for r, data in members:
                    add_pack.append(("whole/%s" % r, data))
            elif kind.startswith("wrong-set"):
                write_set(os.path.join(roms_dir, name + "_old"), fmt, members, staging)
            elif kind == "case-set-zip":
                write_set(os.path.join(roms_dir, name.upper()), "zip", members, staging)
            elif kind == "taken-set-zip":
                # The right name holds something else entirely.
                write_zip(base + ".zip", [("other.txt", rng.randbytes(300))])
                write_set(os.path.join(roms_dir, name + "x"), "zip", members, staging)
            elif kind.startswith("taken-member"):
                # The wanted name holds junk; the wanted content is under
                # another name.
                members = [(roms[0][0], rng.randbytes(500)), ("moved.bin", members[0][1])] + members[1:]
                write_set(base, fmt, members, staging)
            elif kind.startswith("unneeded-member"):
                members.append(("readme_%d.txt" % i, rng.randbytes(700)))
                write_set(base, fmt, members, staging)
            elif kind == "wanted-twice-zip":
                # One content wanted under two names, present once under a
                # third name.
                roms[1] = (roms[1][0], roms[0][1])
                write_set(base, "zip", [("only.bin", members[0][1])] + members[2:], staging)
            elif kind == "wanted-twice-add":
                # One loose add-path file wanted by two sets.
                if shared_add is None:
                    shared_add = roms[-1][1]
                    write_file(os.path.join(add_dir, "shared.dat"), shared_add.data)
                roms[-1] = (roms[-1][0], shared_add)
                write_set(base, "zip", members[:-1], staging)
            elif kind == "zip-and-folder":
                # Half the set in a zip, half in a folder of the same name.
                write_set(base, "zip", members[:1], staging)
                write_set(base, "folder", members[1:], staging)
            elif kind == "zip-and-wrong-folder":
                # A zip lacking one rom, which a folder of the same name holds
                # under a wrong name.
                write_set(base, "zip", members[:1] + members[2:], staging)
                write_set(base, "folder", [("wrong_%d.bin" % i, members[1][1])], staging)
            else:
                write_set(base, "zip", members, staging)
            dat.add(name, roms)

        if add_pack:
            write_zip(os.path.join(add_dir, "pack.zip"), add_pack)
        if add_pack7:
            write_7z(os.path.join(add_dir, "pack.7z"), add_pack7, staging)
        if backup_pack:
            write_zip(os.path.join(backup_dir, "saved.zip"), backup_pack)
        if big_mb:
            # One large rom copied from a complete folder set into another:
            # a copy that lasts long enough to be cut.
            big = Content(rng)
            big.data = rng.randbytes(big_mb * 1024 * 1024)
            big.size, big.crc = len(big.data), "%08x" % (zlib.crc32(big.data) & 0xFFFFFFFF)
            big.sha1 = hashlib.sha1(big.data).hexdigest()
            small = Content(rng)
            write_folder(os.path.join(roms_dir, "bigsource"), [("big.bin", big.data)])
            write_folder(os.path.join(roms_dir, "bigtarget"), [("small.bin", small.data)])
            dat.add("bigsource", [("big.bin", big)])
            dat.add("bigtarget", [("big.bin", big), ("small.bin", small)])
        # Top-level things no set needs.
        write_file(os.path.join(roms_dir, "readme.txt"), rng.randbytes(900))
        write_folder(os.path.join(roms_dir, "junk"), [("a.txt", rng.randbytes(800)),
                                                      ("deeper/b.dat", rng.randbytes(1500))])
        write_zip(os.path.join(roms_dir, "stray.zip"), [("x.bin", rng.randbytes(2000))])
        write_7z(os.path.join(roms_dir, "stray7.7z"), [("y.bin", rng.randbytes(2000))], staging)
        write_file(os.path.join(add_dir, "unused.dat"), rng.randbytes(1200))
        write_file(os.path.join(tree, "dat.xml"), dat.text().encode())


class RebuildDelete:
    """Sources of loose files, zips, 7z archives and a zip inside a zip feed
    a few hundred sets; part of the destination is filled already."""

    name = "rebuild-delete"
    work_marker = "rebuilding files"
    delete = True
    compress = "zip"

    def roots(self, tree):
        return [os.path.join(tree, d) for d in ("src1", "src2", "dest", "backup")]

    def command(self, tree):
        return ["rebuild", "-x", os.path.join(tree, "dat.xml"), "-i", os.path.join(tree, "src1"),
                os.path.join(tree, "src2"), "-o", os.path.join(tree, "dest"), "--bp", os.path.join(tree, "backup"),
                "-r", "-c", self.compress] + (["-d"] if self.delete else [])

    def check_command(self, tree):
        return plain_scan(tree, "dest")

    def generate(self, tree, rng, sets, staging, big_mb=0):
        src1, src2, dest, _backup = make_roots(self, tree)
        dat = Datfile()
        zips = {}  # source zip name -> members
        sevens = {}
        inner = []
        for i in range(sets):
            name = "r%04d" % i
            roms = [("%s_%d.bin" % (name, k), Content(rng)) for k in range(rng.randint(1, 4))]
            dat.add(name, roms)
            where = rng.random()
            if i % 10 == 0:
                # Already complete in the destination.
                write_zip(os.path.join(dest, name + ".zip"), [(r, c.data) for r, c in roms])
                continue
            if i % 10 == 1 and len(roms) > 1:
                # Partly in the destination, the rest in the sources.
                write_zip(os.path.join(dest, name + ".zip"), [(roms[0][0], roms[0][1].data)])
                roms = roms[1:]
            elif i % 10 == 2:
                # A destination member under a wanted name with wrong bytes:
                # replaced after a backup.
                write_zip(os.path.join(dest, name + ".zip"), [(roms[0][0], rng.randbytes(600))])
            elif i % 10 == 3:
                # A destination archive of unrelated members under a set's name.
                write_zip(os.path.join(dest, name + ".zip"), [("unrelated.txt", rng.randbytes(600))])
            for k, (r, c) in enumerate(roms):
                pick = (where + k * 0.37) % 1.0
                if pick < 0.25:
                    write_file(os.path.join(src1, "loose", "%s_%d.dat" % (name, k)), c.data)
                elif pick < 0.5:
                    zips.setdefault("pack%02d.zip" % (i % 7), []).append(("%s/%s" % (name, r), c.data))
                elif pick < 0.7:
                    sevens.setdefault("pack%02d.7z" % (i % 5), []).append(("%s_%s" % (name, r), c.data))
                elif pick < 0.8:
                    inner.append((r, c.data))
                else:
                    zips.setdefault("set_%s.zip" % name, []).append((r, c.data))
            if i % 13 == 4:
                # The same content twice in the sources: one is redundant.
                r, c = roms[0]
                write_file(os.path.join(src2, "dupes", "%s_again.dat" % name), c.data)
        for n, members in sorted(zips.items()):
            write_zip(os.path.join(src1 if n.startswith("pack") else src2, n), members)
        for n, members in sorted(sevens.items()):
            write_7z(os.path.join(src2, n), members, staging)
        if inner:
            write_zip(os.path.join(src2, "outer.zip"), [("inner.zip", zip_bytes(inner)),
                                                        ("notes.txt", rng.randbytes(400))])
        # Sources that feed nothing stay.
        write_file(os.path.join(src1, "unrelated.txt"), rng.randbytes(1000))
        write_zip(os.path.join(src2, "nothing.zip"), [("n.bin", rng.randbytes(1500))])
        write_file(os.path.join(tree, "dat.xml"), dat.text().encode())


SCENARIOS = {s.name: s for s in (ScanFix(), RebuildDelete())}


# ---------------------------------------------------------------------------
# Running the program


class Run:
    def __init__(self, code, seconds, out, killed, lines):
        self.code = code
        self.seconds = seconds
        self.out = out
        self.killed = killed
        self.lines = lines  # (seconds since start, log message)

    def last_message(self):
        messages = log_messages(self.out)
        return messages[-1] if messages else "(no log line yet)"


def place_program(program, tree):
    """The program is run from a bin folder of its own, since it keeps its
    settings and results beside itself."""
    bin_dir = os.path.join(tree, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    placed = os.path.join(bin_dir, "kavrin")
    try:
        os.link(program, placed)
    except OSError:
        shutil.copy2(program, placed)
    return placed


def run_program(placed, args, tree, kill_after=None, after_line=None, stop_signal=signal.SIGKILL):
    """Runs the program in the tree; with kill_after, sends stop_signal
    (SIGKILL unless told) to its process group after that many seconds unless
    it ended before."""
    env = dict(os.environ)
    tmp = os.path.join(tree, "tmp")
    os.makedirs(tmp, exist_ok=True)
    # Leftover temporary folders of a killed run stay within the trial, and
    # so do the runs' journals: the next run of the trial reads them.
    env["TMPDIR"] = tmp
    env["XDG_STATE_HOME"] = os.path.join(tree, "state")
    lines = []
    out_chunks = []
    start = time.monotonic()
    proc = subprocess.Popen([placed] + args, cwd=tree, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)

    def reader():
        for raw in iter(proc.stdout.readline, b""):
            text = raw.decode("utf-8", "replace")
            out_chunks.append(text)
            m = LOG_LINE.match(text.rstrip("\n"))
            if m:
                lines.append((time.monotonic() - start, m.group(2)))

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    killed = False
    if kill_after is not None:
        if after_line:
            # The delay counts from the moment this run logs the line, so
            # that the load of the machine does not move the kills out of
            # a short stage.
            while proc.poll() is None and not any(after_line in m for _t, m in list(lines)):
                time.sleep(0.002)
        # A plain sleep keeps the moment precise; polling waits are coarse.
        time.sleep(kill_after)
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, stop_signal)
            except ProcessLookupError:
                pass
            killed = True
    code = proc.wait()
    seconds = time.monotonic() - start
    thread.join()
    proc.stdout.close()
    return Run(code, seconds, "".join(out_chunks), killed, lines)


def summary_of(run):
    """The summary lines of a scan, without the timings."""
    out, inside = [], False
    for message in log_messages(run.out):
        if message.endswith(SUMMARY_START):
            inside = True
        elif message.startswith("info: Done"):
            inside = False
        elif inside:
            out.append(message)
    return out


# ---------------------------------------------------------------------------
# Trials


def check_tree(inspector, scenario, tree, before, template):
    """Problems found in the tree against the inventory before; empty when it
    holds."""
    after = inspector.inventory(scenario.roots(tree))
    problems = ["not opening: " + os.path.relpath(b, tree) for b in after.broken]
    for sha1, place in sorted(before.places.items(), key=lambda kv: kv[1]):
        if sha1 not in after.places:
            temp = after.temp_places.get(sha1)
            problems.append("lost: %s (was %s)%s" % (sha1, os.path.relpath(place, template),
                                                     ", only in temporary " + os.path.relpath(temp, tree)
                                                     if temp else ""))
    # The operations only move and copy what was there: bytes that were
    # nowhere before, under a final name, are a half-written file.
    for sha1, place in sorted(after.places.items(), key=lambda kv: kv[1]):
        if sha1 not in before.places and sha1 not in after.broken_keys:
            problems.append("half-written: %s holds bytes that were nowhere before" % os.path.relpath(place, tree))
    return problems, after


def print_problems(problems, limit=20):
    """Prints problems, indented, at most limit of them."""
    for p in problems[:limit]:
        say("  " + p)
    if len(problems) > limit:
        say("  ... and %d more" % (len(problems) - limit))


def listing(scenario, tree):
    """Relative paths of the files below the scenario's roots."""
    out = set()
    for root in scenario.roots(tree):
        for folder, _dirs, files in os.walk(root):
            out.update(os.path.relpath(os.path.join(folder, f), tree) for f in files)
    return out


def copy_tree(template, tree):
    shutil.copytree(template, tree, symlinks=True)


class JudgedTree:
    """The one root of a self-check's tree."""

    def roots(self, tree):
        return [os.path.join(tree, "root")]


def self_check(work):
    """The judgement of a tree, on states a kill may leave and states no kill
    may: a row finds the problems it names, or none. Answers how many rows
    failed."""
    scratch = os.path.join(work, "scratch")
    os.makedirs(scratch)
    inspector = Inspector(scratch)
    judged = JudgedTree()
    rng = random.Random(1)
    template = os.path.join(work, "template")
    root = os.path.join(template, "root")
    write_zip(os.path.join(root, "a.zip"), [("m1.bin", rng.randbytes(3000)), ("m2.bin", rng.randbytes(2000))])
    write_7z(os.path.join(root, "b.7z"), [("m3.bin", rng.randbytes(2500))], scratch)
    write_file(os.path.join(root, "x.dat"), rng.randbytes(1500))
    before = inspector.inventory(judged.roots(template))

    def aside(name, private):
        return lambda r: os.rename(os.path.join(r, name), os.path.join(r, private))

    def cut(name):
        def act(r):
            path = os.path.join(r, name)
            os.truncate(path, os.path.getsize(path) // 2)
        return act

    rows = [
        # A removal sets its file aside by a rename: what it held is there.
        ("a zip set aside", aside("a.zip", "a.zip.kavrin-remove"), []),
        ("a zip set aside under its second private name", aside("a.zip", "a.zip.kavrin-remove2"), []),
        ("a 7z set aside", aside("b.7z", "b.7z.kavrin-remove"), []),
        ("a loose file set aside", aside("x.dat", "x.dat.kavrin-remove"), []),
        # No private name of the program's: a file of bytes of its own.
        ("a zip under a name that is no private name", aside("a.zip", "a.zip.kavrin-remove0"),
         ["half-written: root/a.zip.kavrin-remove0"]),
        ("new bytes under a private name",
         lambda r: write_file(os.path.join(r, "x.dat.kavrin-remove"), rng.randbytes(700)),
         ["half-written: root/x.dat.kavrin-remove"]),
        ("a zip set aside and cut", lambda r: (aside("a.zip", "a.zip.kavrin-remove")(r),
                                                cut("a.zip.kavrin-remove")(r)),
         ["not opening: root/a.zip.kavrin-remove"]),
    ]
    failed = 0
    for number, (name, act, expected) in enumerate(rows, 1):
        tree = os.path.join(work, "row%02d" % number)
        copy_tree(template, tree)
        act(os.path.join(tree, "root"))
        problems, _after = check_tree(inspector, judged, tree, before, template)
        # A row names the problem it is about; others may follow from it
        # (a zip under another kind's name loses its members as well).
        wrong = any(not any(p.startswith(e) for p in problems) for e in expected) or (not expected and problems)
        say("%s: %s" % (name, "FAILED" if wrong else "passed"))
        if wrong:
            failed += 1
            say("  expected: " + "; ".join(expected or ["no problem"]))
            print_problems(problems or ["no problem"])
        shutil.rmtree(tree)
    say("%d passed, %d failed" % (len(rows) - failed, failed))
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the kavrin program to test")
    parser.add_argument("--self-check", action="store_true",
                        help="check the judgement of trees on states made without the program, and end")
    parser.add_argument("--scenario", choices=sorted(SCENARIOS), default="scan-fix")
    parser.add_argument("--trials", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1, help="seed of the generated tree and of the delays")
    parser.add_argument("--sets", type=int, default=300, help="sets in the generated datfile")
    parser.add_argument("--big-mb", type=int, default=0,
                        help="scan-fix: add a rom of this many MiB that a fix copies between folder sets")
    parser.add_argument("--from-line", metavar="TEXT",
                        help="draw the delay from the moment the unkilled run logged a line holding TEXT "
                             "(e.g. \"finalizing\" for the removals of a rebuild with delete)")
    parser.add_argument("--measure", type=int, default=3,
                        help="unkilled runs timed before the trials; their median bounds the delays")
    parser.add_argument("--no-delete", action="store_true",
                        help="rebuild-delete: rebuild without -d (the writes alone)")
    parser.add_argument("--compress", choices=("zip", "7z", "none"), default="zip",
                        help="rebuild-delete: what the sets are written as")
    parser.add_argument("--window", choices=("run", "work"), default="run",
                        help="draw the delay over the whole run, or from the moment the program starts "
                             "to change files")
    parser.add_argument("--signal", choices=("KILL", "TERM", "INT"), default="KILL",
                        help="end the trials' runs with this signal; a run stopped by TERM or INT must leave "
                             "no temporary file")
    parser.add_argument("--only-trial", type=int, help="run only this trial (numbered from 1) of the seed")
    parser.add_argument("--delay", type=float, nargs=2, metavar=("FROM", "TO"),
                        help="draw the delays between these seconds instead (to home in on a moment)")
    parser.add_argument("--no-recovery", action="store_true",
                        help="skip the unkilled run after each kill (faster, checks the kill only)")
    parser.add_argument("--keep", action="store_true", help="keep the trees of failed trials")
    parser.add_argument("--keep-differing", action="store_true",
                        help="keep the trees whose recovery scans differently from an unkilled run too")
    parser.add_argument("--workdir", help="folder for the trees (default: a new temporary folder)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    if shutil.which("7z") is None:
        sys.exit("kill_test: the 7z program is needed (Debian package 7zip or p7zip-full)")
    if args.self_check:
        work = tempfile.mkdtemp(prefix="kavrin-killtest-", dir=args.workdir)
        try:
            failed = self_check(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        sys.exit(1 if failed else 0)
    if not args.program:
        parser.error("--program is needed")
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit("kill_test: %s is not an executable program" % program)
    scenario = SCENARIOS[args.scenario]
    if args.no_delete:
        scenario.delete = False
    scenario.compress = args.compress
    if args.from_line:
        scenario.work_marker = args.from_line
        args.window = "work"
    work = tempfile.mkdtemp(prefix="kavrin-killtest-", dir=args.workdir)
    kept, failed = False, 0
    try:
        kept, failed = run_trials(args, program, scenario, work)
    finally:
        if not kept:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(1 if failed else 0)


def say(text):
    print(text, flush=True)


def run_trials(args, program, scenario, work):
    """Runs the trials; returns whether a tree was kept and how many failed."""
    scratch = os.path.join(work, "scratch")
    os.makedirs(scratch)
    inspector = Inspector(scratch)
    # The program is copied once so that each tree can hard-link it.
    program_copy = os.path.join(work, "program", "kavrin")
    os.makedirs(os.path.dirname(program_copy))
    shutil.copy2(program, program_copy)

    template = os.path.join(work, "template")
    scenario.generate(template, random.Random(args.seed), args.sets, scratch, args.big_mb)
    before = inspector.inventory(scenario.roots(template))
    if before.broken:
        say("kill_test: the generated tree does not open: " + "; ".join(before.broken))
        return False, 1

    # An unkilled run first: its length bounds the delays, its result is what
    # a recovered tree should scan like.
    reference = os.path.join(work, "reference")
    copy_tree(template, reference)
    placed = place_program(program_copy, reference)
    ref = run_program(placed, scenario.command(reference), reference)
    # A build that lacks the operation (or a part the scenario needs) says
    # so; that is no trial, and no pass either.
    lacking = [m for m in log_messages(ref.out) if "not available" in m]
    if lacking:
        say("skipped: %s not available" % scenario.command(reference)[0])
        say("  the program says: " + lacking[0])
        return False, 0
    failed = 0
    passed = 0
    problems, _after = check_tree(inspector, scenario, reference, before, template)
    if ref.code != 0:
        problems.insert(0, "unkilled run ends with code %d: %s" % (ref.code, ref.last_message()))
    ref_files = listing(scenario, reference)
    # The length of a run varies with the machine's load: the median of a
    # few unkilled runs bounds the delays.
    lengths = [ref.seconds]
    for extra in range(1, args.measure):
        again = os.path.join(work, "measure%d" % extra)
        copy_tree(template, again)
        lengths.append(run_program(place_program(program_copy, again), scenario.command(again), again).seconds)
        shutil.rmtree(again)
    run_length = sorted(lengths)[len(lengths) // 2]
    ref_check = run_program(placed, scenario.check_command(reference), reference)
    expected_summary = summary_of(ref_check)
    start_work = 0.0
    if args.window == "work" and scenario.work_marker:
        start_work = next((t for t, m in ref.lines if scenario.work_marker in m), 0.0)
        start_work *= run_length / ref.seconds if ref.seconds else 1.0
    say("%s: seed %d, %d sets, %d contents; an unkilled run takes %.2f s (%s)%s" %
        (scenario.name, args.seed, args.sets, len(before.places), run_length,
         ", ".join("%.2f" % x for x in lengths),
         ", changes files from %.2f s" % start_work if start_work else ""))
    if args.verbose:
        for line in expected_summary:
            say("  after an unkilled run: " + line)
    if problems:
        failed += 1
        say("unkilled run FAILED:")
        print_problems(problems)
    kept = False
    if problems and args.keep:
        kept = True
        say("  kept: " + reference)
    else:
        shutil.rmtree(reference)

    delays = random.Random("%d-delays" % args.seed)
    differing = 0
    only_temporaries = 0
    kills = 0
    for trial in range(1, args.trials + 1):
        fraction = delays.random()
        if args.only_trial is not None and trial != args.only_trial:
            continue
        if args.delay:
            low, high = args.delay
        elif start_work:
            # From the line on, in this run: see run_program.
            low, high = 0.0, run_length - start_work
        else:
            low, high = 0.0, run_length
        delay = low + fraction * (high - low)
        tree = os.path.join(work, "trial%03d" % trial)
        copy_tree(template, tree)
        placed = place_program(program_copy, tree)
        killed = run_program(placed, scenario.command(tree), tree, kill_after=delay,
                             after_line=scenario.work_marker if start_work and not args.delay else None,
                             stop_signal=getattr(signal, "SIG" + args.signal))
        kills += killed.killed
        where = ("killed at %.3f s%s" % (delay, " after the line" if start_work and not args.delay else "")) \
            if killed.killed else ("ended (code %d) before %.3f s" %
                                                                      (killed.code, delay))
        problems, after = check_tree(inspector, scenario, tree, before, template)
        notes = []
        if after.temporaries and killed.killed and args.signal != "KILL":
            # A stop, unlike a kill, removes what the run was writing.
            problems += ["a stop left temporary file " + os.path.relpath(t, tree) for t in after.temporaries]
        elif after.temporaries:
            notes.append("%d temporary files left" % len(after.temporaries))
        if not killed.killed and killed.code != 0:
            problems.insert(0, "run ends with code %d: %s" % (killed.code, killed.last_message()))
        differs = False
        changed_files = []
        if not args.no_recovery:
            if args.keep or args.keep_differing:
                # The state the kill left, for a look at a kept trial.
                copy_tree(tree, tree + "-killed")
            recovery = run_program(placed, scenario.command(tree), tree)
            if recovery.code != 0:
                problems.append("recovery run ends with code %d: %s" % (recovery.code, recovery.last_message()))
            more, after = check_tree(inspector, scenario, tree, before, template)
            problems += ["after recovery, " + p for p in more]
            # The next run removes what the killed one left half-written,
            # and the killed run's folder in TMPDIR.
            problems += ["after recovery, temporary file left: " + os.path.relpath(t, tree) for t in after.temporaries]
            problems += ["after recovery, temporary folder left: tmp/" + name
                         for name in sorted(os.listdir(os.path.join(tree, "tmp"))) if TEMPORARY_FOLDER.match(name)]
            check = run_program(placed, scenario.check_command(tree), tree)
            got = summary_of(check)
            if got != expected_summary:
                differs = True
                differing += 1
                notes.append("recovered tree scans differently from an unkilled run: " + "; ".join(
                    ["+" + line for line in got if line not in expected_summary] +
                    ["-" + line for line in expected_summary if line not in got]))
                files = listing(scenario, tree)
                changed_files = (["only after the recovery: " + f for f in sorted(files - ref_files)] +
                                 ["only after an unkilled run: " + f for f in sorted(ref_files - files)])
                if not ref_files - files and all(is_temporary(os.path.basename(f)) for f in files - ref_files):
                    only_temporaries += 1
        status = "FAILED" if problems else "passed"
        say("trial %d: %s, %s, last line \"%s\"%s" % (trial, status, where, killed.last_message(),
                                                        "".join("; " + n for n in notes)))
        print_problems(problems)
        if args.verbose:
            print_problems(changed_files, 10)
        if problems:
            failed += 1
            with open(os.path.join(tree, "killed-run.log"), "w") as f:
                f.write(killed.out)
            if args.keep:
                kept = True
                say("  kept: %s (reproduce: --seed %d --only-trial %d --sets %d --window %s)" %
                    (tree, args.seed, trial, args.sets, args.window))
                continue
        else:
            passed += 1
            if differs and args.keep_differing:
                kept = True
                say("  kept: %s" % tree)
                continue
        shutil.rmtree(tree)
        shutil.rmtree(tree + "-killed", ignore_errors=True)
    if differing:
        say("%d trials: the recovered tree scans differently from an unkilled run (%d only by leftover "
            "temporary files)" % (differing, only_temporaries))
    say("%d trials killed the program; in the others it ended before its moment" % kills)
    say("%d passed, %d failed" % (passed, failed))
    return kept, failed


if __name__ == "__main__":
    main()
