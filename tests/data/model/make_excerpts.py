#!/usr/bin/env python3
"""Writes the small excerpts of real MAME output that the model tests read.

Run from this folder with Debian's mame and mame-data installed. Machines keep
their identity, roms, disks, samples and the device refs to machines of the
excerpt; other children (inputs, chips, ...) are left out to keep it small.
"""
import re
import subprocess
import xml.etree.ElementTree as ET

MACHINES = [
    # parent with clone, and its devices (none of them with roms)
    "puckman", "pacman", "z80", "ls259", "watchdog", "gfxdecode", "palette", "screen", "speaker", "namco",
    # bios with games: merged bios rom, nodump rom, disks
    "konamigv", "tmosh", "simpbowl",
    # sample parent with sample clones
    "astrof", "afire", "sstarbtl",
    # device that names its bios through romof only
    "a2000kbd_us", "a500kbd_us",
    # disk merged from the parent
    "sfiii", "sfiiia",
    # device with roms
    "darkmist", "t5182",
]
KEEP = {"description", "year", "manufacturer", "biosset", "rom", "disk", "device_ref", "sample"}


def listxml():
    out = subprocess.run(["/usr/games/mame", "-listxml"] + MACHINES, capture_output=True, check=True).stdout
    root = ET.fromstring(out)
    names = {m.get("name") for m in root}
    for machine in root:
        for child in list(machine):
            if child.tag not in KEEP or (child.tag == "device_ref" and child.get("name") not in names):
                machine.remove(child)
    ET.indent(root, "\t")
    with open("listxml_excerpt.xml", "wb") as f:
        f.write(b'<?xml version="1.0"?>\n')
        f.write(ET.tostring(root))
        f.write(b"\n")


def software_subset(text, names):
    """The list element's head and the software elements named, verbatim."""
    head = re.search(r"<softwarelist [^>]*>", text).group(0)
    items = [re.search(r'\t<software name="%s".*?</software>\n' % n, text, re.S).group(0) for n in names]
    return head + "\n" + "".join(items) + "</softwarelist>\n"


def listsoftware():
    out = subprocess.run(["/usr/games/mame", "-listsoftware", "megadriv"], capture_output=True, check=True).stdout
    text = out.decode()
    start = text.index('<softwarelist name="megadriv"')
    end = text.index("</softwarelist>", start) + len("</softwarelist>")
    subset = software_subset(text[start:end], ["quacksht", "quacksht1", "twincobr", "ktiger"])
    with open("listsoftware_excerpt.xml", "w") as f:
        f.write('<?xml version="1.0"?>\n<softwarelists>\n' + subset + "</softwarelists>\n")


def hashfile():
    text = open("/usr/share/games/mame/hash/neogeo.xml").read()
    with open("hash_neogeo_excerpt.xml", "w") as f:
        f.write('<?xml version="1.0"?>\n' + software_subset(text, ["sbp", "ironclad", "ironclado"]))


if __name__ == "__main__":
    listxml()
    listsoftware()
    hashfile()
