#!/usr/bin/env python3
"""Makes the archives that the connector's unpacking tests read (Linux and Wine alike).

usage: make-zip-fixtures.py OUTPUT_FOLDER CMAKE

OUTPUT_FOLDER/tree/        the files and folders that every valid archive holds
OUTPUT_FOLDER/valid/       that tree packed by zip, Python's zipfile, bsdtar and cmake -E tar
OUTPUT_FOLDER/unsafe/      archives to refuse, each made by the tool that shows the fault
OUTPUT_FOLDER/escape/      empty: where the absolute name of an unsafe archive points
OUTPUT_FOLDER/small.zip    a few small entries, for damaging every byte in turn
"""

import io
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
cmake = sys.argv[2]

TREE_ITEMS = ["a.txt", "bin", "dossier", "empty.txt", "exports", "résumé.txt"]


def run(args, cwd, **kwargs):
    subprocess.run(args, cwd=cwd, check=True, **kwargs)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_tree(root):
    rng = random.Random(23)
    write(os.path.join(root, "a.txt"), "Bonjour, ceci est le connecteur.\r\n".encode() * 40)
    # Larger than one piece of inflated output, part of it incompressible.
    write(os.path.join(root, "bin", "data.bin"), rng.randbytes(150_000) + b"tolvenar" * 30_000)
    write(os.path.join(root, "empty.txt"), b"")
    write(os.path.join(root, "exports", ".keep"), b"")
    write(os.path.join(root, "résumé.txt"), "Résumé : déjà là.\r\n".encode())
    os.makedirs(os.path.join(root, "dossier", "vide"))


def tree_walk(root):
    """Relative names in archive form, folders ending in "/", parents first."""
    names = []
    for item in TREE_ITEMS:
        full = os.path.join(root, item)
        if os.path.isdir(full):
            for folder, dirs, files in os.walk(full):
                dirs.sort()
                rel = os.path.relpath(folder, root).replace(os.sep, "/")
                names.append(rel + "/")
                names += [rel + "/" + f for f in sorted(files)]
        else:
            names.append(item)
    return names


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek back into: it writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def python_zip(path, entries, compression=zipfile.ZIP_DEFLATED, stream=False, stored=()):
    """entries: (name, bytes or None for a folder, external attributes or None); the names
    in `stored` are stored whatever the compression."""
    target = Unseekable() if stream else path
    with zipfile.ZipFile(target, "w", compression) as z:
        for name, data, attributes in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.compress_type = zipfile.ZIP_STORED if name in stored else compression
            info.create_system = 3
            if data is None:
                info.external_attr = (0o40755 << 16) | 0x10
                data = b""
            else:
                info.external_attr = 0o100644 << 16
            if attributes is not None:
                info.external_attr = attributes
            z.writestr(info, data)
    if stream:
        write(path, bytes(target.data))


def entries_of_tree(root):
    result = []
    for name in tree_walk(root):
        if name.endswith("/"):
            result.append((name, None, None))
        else:
            with open(os.path.join(root, name), "rb") as f:
                result.append((name, f.read(), None))
    return result


def directory(data):
    """(central header offset, local header offset) of each entry."""
    end = data.rindex(b"PK\x05\x06")
    count, _, start = struct.unpack_from("<HII", data, end + 10)
    headers = []
    at = start
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        (local,) = struct.unpack_from("<I", data, at + 42)
        headers.append((at, local))
        at += 46 + name_len + extra_len + comment_len
    return headers


def patch(path, index, central_offset, local_offset, fmt, value):
    """Sets a field of entry `index` in its central header and, when given, its local one."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    central, local = directory(bytes(data))[index]
    struct.pack_into(fmt, data, central + central_offset, value)
    if local_offset is not None:
        struct.pack_into(fmt, data, local + local_offset, value)
    write(path, bytes(data))


def check(path, test, what):
    with zipfile.ZipFile(path) as z:
        if not all(test(i) for i in z.infolist() if not i.is_dir() and i.file_size > 0):
            sys.exit(f"{os.path.basename(path)} : {what} attendu")


def make_valid(root, folder):
    def tool(name):
        return os.path.join(folder, name)

    run(["zip", "-q", "-r", "-X", tool("zip-deflated.zip")] + TREE_ITEMS, root)
    run(["zip", "-q", "-r", "-X", "-0", tool("zip-stored.zip")] + TREE_ITEMS, root)
    # Written to a pipe, zip cannot go back to the local headers: data descriptors.
    with open(tool("zip-stream.zip"), "wb") as f:
        zip_out = subprocess.Popen(["zip", "-q", "-r", "-X", "-"] + TREE_ITEMS, cwd=root, stdout=subprocess.PIPE)
        shutil.copyfileobj(zip_out.stdout, f)
        if zip_out.wait() != 0:
            sys.exit("zip vers un tube : échec")
    python_zip(tool("python-deflated.zip"), entries_of_tree(root))
    python_zip(tool("python-stored.zip"), entries_of_tree(root), zipfile.ZIP_STORED)
    python_zip(tool("python-stream.zip"), entries_of_tree(root), stream=True)
    run(["bsdtar", "-cf", tool("bsdtar-deflated.zip"), "--format=zip"] + TREE_ITEMS, root)
    run(["bsdtar", "-cf", tool("bsdtar-stored.zip"), "--format=zip", "--options", "zip:compression=store"] + TREE_ITEMS, root)
    # As the engine package is made: an explicit file list, no folder entries.
    files = [n for n in tree_walk(root) if not n.endswith("/")]
    run([cmake, "-E", "tar", "cf", tool("cmake.zip"), "--format=zip"] + files, root)

    for name in ["zip-stream.zip", "python-stream.zip", "bsdtar-deflated.zip", "cmake.zip"]:
        check(tool(name), lambda i: i.flag_bits & 0x8, "descripteurs de données")
    for name in ["zip-stored.zip", "python-stored.zip", "bsdtar-stored.zip"]:
        check(tool(name), lambda i: i.compress_type == zipfile.ZIP_STORED, "entrées stockées")


def make_unsafe(folder, escape, work):
    def tool(name):
        return os.path.join(folder, name)

    ok = ("ok.txt", b"avant\n", None)

    # With zip and bsdtar, from a work folder whose parent holds the target of "../x".
    sub = os.path.join(work, "sub")
    write(os.path.join(sub, "ok.txt"), b"avant\n")
    write(os.path.join(work, "x"), b"dehors\n")
    write(os.path.join(sub, "..\\x"), b"dehors\n")
    os.symlink("../x", os.path.join(sub, "link"))
    run(["zip", "-q", tool("zip-parent.zip"), "ok.txt", "../x"], sub)
    run(["zip", "-q", tool("zip-backslash.zip"), "ok.txt", "..\\x"], sub)
    run(["zip", "-q", "-y", tool("zip-symlink.zip"), "ok.txt", "link"], sub)
    # The absolute name points into escape/, left empty: a faulty unpack would fill it.
    absolute = os.path.join(escape, "x")
    write(absolute, b"dehors\n")
    run(["bsdtar", "-cPf", tool("bsdtar-absolute.zip"), "--format=zip", "ok.txt", absolute], sub)
    os.remove(absolute)
    run(["bsdtar", "-cPf", tool("bsdtar-parent.zip"), "--format=zip", "ok.txt", "../x"], sub)
    run(["bsdtar", "-cf", tool("bsdtar-symlink.zip"), "--format=zip", "ok.txt", "link"], sub)

    named = {
        "python-absolute.zip": "/x",
        "python-drive.zip": "C:/Windows/x",
        "python-drive-relative.zip": "C:x",
        "python-stream-name.zip": "a:b",
        "python-climb.zip": "a/../../x",
        "python-device.zip": "CON",
        "python-device-extension.zip": "aux.txt",
        "python-device-number.zip": "dossier/com1",
        "python-trailing-dot.zip": "x.",
        "python-trailing-space.zip": "x ",
        "python-empty-component.zip": "a//x",
        "python-dot-component.zip": "a/./x",
        "python-reserved-character.zip": "a/b?.txt",
    }
    for name, entry in named.items():
        python_zip(tool(name), [ok, (entry, b"dehors\n", None)])
    python_zip(tool("python-symlink-mode.zip"), [ok, ("link", b"../x", (0o120777 << 16))])
    python_zip(tool("python-case-twice.zip"), [ok, ("Lisez-moi.txt", b"un\n", None), ("LISEZ-MOI.txt", b"deux\n", None)])
    python_zip(tool("python-accent-case-twice.zip"), [ok, ("résumé.txt", b"un\n", None), ("RÉSUMÉ.txt", b"deux\n", None)])
    python_zip(tool("python-file-and-folder.zip"), [ok, ("a", b"fichier\n", None), ("a/b", b"dedans\n", None)])

    data = b"contenu du fichier endommage\n" * 50
    # One flipped byte: in stored data only the CRC shows it, in deflated data the stream too.
    for suffix, compression in [("stored", zipfile.ZIP_STORED), ("deflated", zipfile.ZIP_DEFLATED)]:
        path = tool(f"python-flipped-{suffix}.zip")
        python_zip(path, [ok, ("b.txt", data, None)], compression)
        with open(path, "rb") as f:
            raw = bytearray(f.read())
        _, local = directory(bytes(raw))[1]
        name_len, extra_len = struct.unpack_from("<HH", raw, local + 26)
        raw[local + 30 + name_len + extra_len + 5] ^= 0x20
        write(path, bytes(raw))

    # Declared sizes one byte off, in the central directory that is read; several pieces of
    # output come before the one that shows it.
    big = random.Random(5).randbytes(200_000)
    for name, delta in [("python-size-smaller.zip", -1), ("python-size-larger.zip", 1)]:
        python_zip(tool(name), [ok, ("b.bin", big, None)])
        patch(tool(name), 1, 24, None, "<I", len(big) + delta)
    python_zip(tool("python-unknown-method.zip"), [ok, ("b.txt", data, None)])
    patch(tool("python-unknown-method.zip"), 1, 10, 8, "<H", 12)  # bzip2
    python_zip(tool("python-encrypted.zip"), [ok, ("b.txt", data, None)])
    patch(tool("python-encrypted.zip"), 1, 8, 6, "<H", 0x0001)
    python_zip(tool("python-not-utf8.zip"), [ok, ("cafX.txt", data, None)])
    with open(tool("python-not-utf8.zip"), "rb") as f:
        raw = f.read()
    write(tool("python-not-utf8.zip"), raw.replace(b"cafX.txt", b"caf\xe9.txt"))  # Latin-1
    with open(tool("python-flipped-stored.zip"), "rb") as f:
        raw = f.read()
    write(tool("python-truncated.zip"), raw[: len(raw) // 2])


def main():
    if os.path.isdir(out):
        shutil.rmtree(out)
    for sub in ["tree", "valid", "unsafe", "escape", "work"]:
        os.makedirs(os.path.join(out, sub))
    make_tree(os.path.join(out, "tree"))
    make_valid(os.path.join(out, "tree"), os.path.join(out, "valid"))
    make_unsafe(os.path.join(out, "unsafe"), os.path.join(out, "escape"), os.path.join(out, "work"))
    python_zip(os.path.join(out, "small.zip"),
               [("d/", None, None), ("d/stocke.txt", b"stocke\n", None), ("e.txt", b"deflate " * 8, None)],
               stored={"d/stocke.txt"})
    shutil.rmtree(os.path.join(out, "work"))
    print(f"archives de test prêtes dans {out}")


main()
