#!/usr/bin/env python3
"""Writes the licence texts the About page shows (gui/shell/licences/*.txt)
from Debian's copyright files of the libraries the programs link, so that
they follow the installed packages. Run from the source tree's root after a
library package changed; the texts are kept in the tree."""
import os
import re
import sys

# One file per About entry: (file, [(Debian package, shown name)]).
ENTRIES = [
    ("zip", [("zlib1g", "zlib"), ("libzstd1", "Zstandard"), ("libbz2-1.0", "bzip2")]),
    ("7z", [("p7zip", "7-Zip (7z.so)")]),
    ("pugixml", [("libpugixml1v5", "pugixml")]),
    ("cli11", [("libcli11-dev", "CLI11")]),
    ("spdlog", [("libspdlog1.10", "spdlog"), ("libfmt9", "{fmt}")]),
    ("qt", [("libqt6core6", "Qt 6")]),
    ("pcre2", [("libpcre2-8-0", "PCRE2")]),
    ("openssl", [("libssl3", "OpenSSL")]),
]


def paragraphs(package):
    with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8") as f:
        text = f.read()
    result = []
    for block in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for line in block.split("\n"):
            if not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += "\n" + line
            else:
                key, _, value = line.partition(":")
                key = key.strip()
                fields[key] = value.strip()
        if fields:
            result.append(fields)
    return result


def unfold(body):
    lines = []
    for line in body.split("\n"):
        line = line[1:] if line[:1] in " \t" else line
        lines.append("" if line.strip() == "." else line.rstrip())
    return "\n".join(lines).strip("\n")


def licence_of(package):
    found = paragraphs(package)
    files = next(p for p in found if p.get("Files", "").split()[0:1] == ["*"])
    copyright = "\n".join(line.strip() for line in files.get("Copyright", "").split("\n") if line.strip())
    name, _, inline = files["License"].partition("\n")
    # Of alternatives, the first; the body is inline or a paragraph of its own.
    chosen = name.split(" or ")[0].strip()
    body = unfold(inline) if inline.strip() else ""
    if not body:
        for p in found:
            if "Files" in p or "License" not in p:
                continue
            head, _, text = p["License"].partition("\n")
            if head.strip() == chosen:
                body = unfold(text)
                break
    common = re.search(r"/usr/share/common-licenses/([A-Za-z0-9+-]+(?:\.[0-9]+)?)", body)
    if common:
        with open(f"/usr/share/common-licenses/{common.group(1)}", encoding="utf-8") as f:
            body += "\n\n" + f.read().strip("\n")
    return copyright, name.strip(), body


def main():
    out = os.path.join("gui", "shell", "licences")
    os.makedirs(out, exist_ok=True)
    for file, packages in ENTRIES:
        parts = []
        for package, shown in packages:
            copyright, name, body = licence_of(package)
            parts.append(f"{shown}\nCopyright: {copyright}\nLicense: {name}\n\n{body}")
        with open(os.path.join(out, file + ".txt"), "w", encoding="utf-8") as f:
            f.write("\n\n".join(parts) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
