#!/usr/bin/env python3
"""The engine package's scripts and notes keep the byte form Windows needs.

cmd reads a script in the console's OEM code page and stumbles on lone LF line ends, so scripts
are ASCII with CR LF; Notepad shows accents right only with a UTF-8 byte-order mark, so notes
carry one, with CR LF too. Nothing in them may send the user to Node.js or npm: the engine is
moteur.exe. The diagnostic lists exactly the pages the engine serves.

    package-files-test.py PACKAGE_FOLDER ENGINE_PUBLIC_FOLDER
"""

import re
import sys
from pathlib import Path

SCRIPTS = ("LANCER_AMBRELOT.cmd", "DEMARRER_WINDOWS.bat", "LANCER_CONNECTEUR.cmd", "SECOURS_LOCAL.cmd",
           "DIAGNOSTIC_WINDOWS.cmd")
NOTES = ("INSTALLATION_TOLVENAR.txt", "LISEZ_MOI_CONNECTEUR.txt", "README_DEMARRAGE.txt")
BOM = b"\xef\xbb\xbf"
RUNTIME = re.compile(r"\bnode|\bnpm\b", re.IGNORECASE)


def line_end_faults(data):
    faults = []
    if re.search(rb"(?<!\r)\n", data):
        faults.append("fin de ligne LF sans CR")
    if re.search(rb"\r(?!\n)", data):
        faults.append("CR seul")
    if data and not data.endswith(b"\r\n"):
        faults.append("dernière ligne sans CR LF")
    return faults


def script_faults(data):
    faults = line_end_faults(data)
    outside = sorted({b for b in data if b >= 0x80 or (b < 0x20 and b not in b"\r\n\t")})
    if outside:
        faults.append("octets hors ASCII imprimable : " + " ".join(f"{b:02x}" for b in outside[:8]))
    text = data.decode("latin-1")
    if RUNTIME.search(text):
        faults.append(f"mentionne « {RUNTIME.search(text).group(0)} »")
    return faults


def note_faults(data):
    if not data.startswith(BOM):
        return ["marque d’ordre des octets UTF-8 absente"]
    faults = line_end_faults(data)
    try:
        text = data[len(BOM):].decode("utf-8")
    except UnicodeDecodeError as error:
        return faults + [f"UTF-8 invalide à l’octet {error.start + len(BOM)}"]
    if "\ufeff" in text:
        faults.append("seconde marque d’ordre des octets")
    if RUNTIME.search(text):
        faults.append(f"mentionne « {RUNTIME.search(text).group(0)} »")
    return faults


# Each check must refuse what it is there to refuse, or a pass above would mean nothing.
SELF_CASES = [
    (script_faults, b"@echo off\r\necho ok\r\n", []),
    (script_faults, b"@echo off\necho ok\r\n", ["fin de ligne LF sans CR"]),
    (script_faults, b"@echo off\r\necho ok", ["dernière ligne sans CR LF"]),
    (script_faults, b"echo a\rb\r\n", ["CR seul"]),
    (script_faults, "echo Démarrage\r\n".encode("utf-8"), ["octets hors ASCII imprimable : a9 c3"]),
    (script_faults, b"where node\r\n", ["mentionne « node »"]),
    (script_faults, b"call NPM install\r\n", ["mentionne « NPM »"]),
    (note_faults, BOM + "Écran\r\n".encode("utf-8"), []),
    (note_faults, "Écran\r\n".encode("utf-8"), ["marque d’ordre des octets UTF-8 absente"]),
    (note_faults, BOM + "Écran\r\n".encode("cp1252"), ["UTF-8 invalide à l’octet 3"]),
    (note_faults, BOM + "Installe Node.js\r\n".encode("utf-8"), ["mentionne « Node »"]),
    (note_faults, BOM + "a\r\n".encode("utf-8") + BOM + b"b\r\n", ["seconde marque d’ordre des octets"]),
]


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    package, public = Path(argv[1]), Path(argv[2])
    failures = []
    for check, data, expected in SELF_CASES:
        if check(data) != expected:
            failures.append(f"{check.__name__}({data!r}) : {check(data)}, {expected} attendu")

    for names, check in ((SCRIPTS, script_faults), (NOTES, note_faults)):
        for name in names:
            path = package / name
            if not path.is_file():
                failures.append(f"{name} : absent")
                continue
            failures += [f"{name} : {fault}" for fault in check(path.read_bytes())]

    diagnostic = (package / "DIAGNOSTIC_WINDOWS.cmd").read_bytes().decode("ascii", "replace")
    listed = re.search(r"for %%P in \(([^)]*)\)", diagnostic)
    served = sorted(p.name for p in public.iterdir() if p.is_file())
    if not listed or sorted(listed.group(1).split()) != served:
        failures.append(f"DIAGNOSTIC_WINDOWS.cmd : pages vérifiées {listed and listed.group(1).split()}, "
                        f"pages du moteur {served}")

    for failure in failures:
        print(failure, file=sys.stderr)
    checked = len(SCRIPTS) + len(NOTES)
    print(f"{checked} fichiers du paquet vérifiés, {len(failures)} défaut(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
