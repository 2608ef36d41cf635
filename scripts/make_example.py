#!/usr/bin/env python3
"""Writes a small example collection: a datfile in MAME -listxml form and a rom
folder with sets stored as zip, 7z and a plain folder.

The rom data is made up here (no third-party ROM data). What a scan of it finds:
  exbios    bios, zip, complete
  exgame    parent, 7z, complete (uses the bios and the device)
  exgamej   clone, plain folder, one rom missing
  exdev     device, stored under the wrong name "exdevice.zip"
  exgame    sample set "exgame" in samples/, complete

Usage: make_example.py [folder]   (default: build/example)
"""
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile
import zlib

MARKER = ".kavrin-example"


def rom(name, seed, size):
    data = bytes((seed * 31 + i * 7 + (i >> 3)) & 0xFF for i in range(size))
    return {
        "name": name,
        "data": data,
        "size": size,
        "crc": "%08x" % (zlib.crc32(data) & 0xFFFFFFFF),
        "sha1": hashlib.sha1(data).hexdigest(),
    }


BIOS = [rom("exbios.u1", 1, 4096)]
DEVICE = [rom("exdev.ic5", 2, 1024)]
GAME = [rom("exgame.p1", 3, 8192), rom("exgame.p2", 4, 8192), rom("exgame.gfx", 5, 2048)]
CLONE_OWN = [rom("exgamej.p1", 6, 8192), rom("exgamej.p2", 7, 8192)]
SAMPLE_DATA = {"explode.wav": b"RIFF$\x00\x00\x00WAVEfmt " + bytes(28)}


def rom_xml(r, merge=None):
    m = ' merge="%s"' % merge if merge else ""
    return '\t\t<rom name="%s"%s size="%d" crc="%s" sha1="%s" region="maincpu" offset="0"/>\n' % (
        r["name"], m, r["size"], r["crc"], r["sha1"])


def datfile():
    out = ['<?xml version="1.0"?>\n', '<!DOCTYPE mame [\n<!ELEMENT mame (machine+)>\n]>\n',
           '<mame build="0.251 (example)" debug="no" mameconfig="10">\n']
    out.append('\t<machine name="exbios" sourcefile="example.cpp" isbios="yes">\n'
               '\t\t<description>Example BIOS</description>\n\t\t<year>1990</year>\n'
               '\t\t<manufacturer>kavrin</manufacturer>\n')
    out += [rom_xml(r) for r in BIOS]
    out.append('\t</machine>\n')
    out.append('\t<machine name="exdev" sourcefile="exdev.cpp" isdevice="yes" runnable="no">\n'
               '\t\t<description>Example device</description>\n')
    out += [rom_xml(r) for r in DEVICE]
    out.append('\t</machine>\n')
    out.append('\t<machine name="exgame" sourcefile="example.cpp" romof="exbios" sampleof="exgame">\n'
               '\t\t<description>Example Game (World)</description>\n\t\t<year>1991</year>\n'
               '\t\t<manufacturer>kavrin</manufacturer>\n')
    out += [rom_xml(r, r["name"]) for r in BIOS]
    out += [rom_xml(r) for r in GAME]
    out.append('\t\t<device_ref name="exdev"/>\n\t\t<sample name="explode"/>\n'
               '\t\t<driver status="good" emulation="good" savestate="supported"/>\n\t</machine>\n')
    out.append('\t<machine name="exgamej" sourcefile="example.cpp" cloneof="exgame" romof="exgame" '
               'sampleof="exgame">\n'
               '\t\t<description>Example Game (Japan)</description>\n\t\t<year>1991</year>\n'
               '\t\t<manufacturer>kavrin</manufacturer>\n')
    out += [rom_xml(r, r["name"]) for r in BIOS]
    out += [rom_xml(r) for r in CLONE_OWN]
    out += [rom_xml(r, r["name"]) for r in GAME[1:]]
    out.append('\t\t<device_ref name="exdev"/>\n\t\t<sample name="explode"/>\n'
               '\t\t<driver status="good" emulation="good" savestate="supported"/>\n\t</machine>\n')
    out.append('</mame>\n')
    return "".join(out)


def write_zip(path, files):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            z.writestr(name, data)


def main():
    target = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "example"))
    if os.path.isdir(target) and os.listdir(target):
        # Only an earlier example is replaced, never a folder of the user's.
        if not os.path.exists(os.path.join(target, MARKER)):
            sys.exit("%s exists and is not an example collection; choose another folder" % target)
        shutil.rmtree(target)
    roms = os.path.join(target, "roms")
    samples = os.path.join(target, "samples")
    for folder in (roms, samples, os.path.join(target, "backup")):
        os.makedirs(folder, exist_ok=True)
    open(os.path.join(target, MARKER), "w").close()
    with open(os.path.join(target, "example.xml"), "w", encoding="utf-8") as f:
        f.write(datfile())

    write_zip(os.path.join(roms, "exbios.zip"), [(r["name"], r["data"]) for r in BIOS])
    write_zip(os.path.join(roms, "exdevice.zip"), [(r["name"], r["data"]) for r in DEVICE])
    staging = os.path.join(target, "staging")
    os.makedirs(staging)
    for r in GAME:
        with open(os.path.join(staging, r["name"]), "wb") as f:
            f.write(r["data"])
    subprocess.run(["7z", "a", "-bd", "-y", os.path.join(roms, "exgame.7z")] + [r["name"] for r in GAME],
                   cwd=staging, check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(staging)
    clone = os.path.join(roms, "exgamej")
    os.makedirs(clone)
    # The clone's second rom is left out: the one missing rom of the collection.
    for r in CLONE_OWN[:1]:
        with open(os.path.join(clone, r["name"]), "wb") as f:
            f.write(r["data"])
    write_zip(os.path.join(samples, "exgame.zip"), sorted(SAMPLE_DATA.items()))
    print(target)


if __name__ == "__main__":
    main()
