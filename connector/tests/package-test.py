#!/usr/bin/env python3
"""The engine package as the Windows build made it: the exact entries in order, all deflated,
the engine equal to the one built, the scripts ASCII with CR LF, and a tray program that imports
system DLLs only.

    package-test.py PAYLOAD.zip moteur.exe "Connecteur Tolvenar.exe" SOURCE_DIR
"""
import subprocess
import sys
import zipfile

ENTRIES = [
    "moteur.exe",
    "public/index.html", "public/app.js", "public/app-common.js", "public/app-view.js", "public/app-state.js",
    "public/app-store-list.js", "public/app-overview.js", "public/app-stores.js", "public/app-groups.js", "public/app-plan.js", "public/app-catchup.js",
    "public/app-results.js", "public/app-history.js", "public/app-schedule.js", "public/shared.js",
    "public/style.css",
    "public/commercial.html", "public/commercial.js", "public/commercial.css",
    "tolvenar.ico", "exports/.keep",
    "LANCER_AMBRELOT.cmd", "DEMARRER_WINDOWS.bat", "LANCER_CONNECTEUR.cmd", "SECOURS_LOCAL.cmd",
    "DIAGNOSTIC_WINDOWS.cmd",
    "INSTALLATION_TOLVENAR.txt", "LISEZ_MOI_CONNECTEUR.txt", "README_DEMARRAGE.txt",
]
SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll", "iphlpapi.dll", "kernel32.dll",
               "msvcrt.dll", "ole32.dll", "oleaut32.dll", "shell32.dll", "user32.dll", "ws2_32.dll",
               "mswsock.dll", "winhttp.dll", "comctl32.dll", "shlwapi.dll", "rpcrt4.dll", "normaliz.dll"}


def fail(text):
    print("paquet : " + text, file=sys.stderr)
    sys.exit(1)


def main():
    payload, moteur, connector, source = sys.argv[1:5]
    archive = zipfile.ZipFile(payload)
    names = [info.filename for info in archive.infolist()]
    if names != ENTRIES:
        fail(f"entrées {names}, attendu {ENTRIES}")
    for info in archive.infolist():
        if info.compress_type != zipfile.ZIP_DEFLATED:
            fail(f"{info.filename} n'est pas compressé (méthode {info.compress_type})")
    with open(moteur, "rb") as built:
        if archive.read("moteur.exe") != built.read():
            fail("moteur.exe diffère de celui construit")
    for page in (name for name in ENTRIES if name.startswith("public/")):
        with open(f"{source}/engine/{page}", "rb") as own:
            if archive.read(page) != own.read():
                fail(f"{page} diffère de la source")
    if archive.read("exports/.keep") != b"":
        fail("exports/.keep n'est pas vide")
    for name in ENTRIES:
        if not name.endswith((".cmd", ".bat")):
            continue
        data = archive.read(name)
        if any(b > 0x7E or (b < 0x20 and b not in (0x0D, 0x0A)) for b in data):
            fail(f"{name} contient autre chose que de l'ASCII")
        if data.replace(b"\r\n", b"").find(b"\n") >= 0 or data.replace(b"\r\n", b"").find(b"\r") >= 0:
            fail(f"{name} a des fins de ligne autres que CR LF")
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", connector], capture_output=True, text=True, check=True)
    imported = {line.split("DLL Name:")[1].strip().lower() for line in dump.stdout.splitlines() if "DLL Name:" in line}
    if not imported or not imported <= SYSTEM_DLLS:
        fail(f"le programme importe {sorted(imported - SYSTEM_DLLS)}")
    print(f"paquet : {len(names)} entrées compressées, moteur identique, scripts ASCII CR LF, DLL système : "
          f"{', '.join(sorted(imported))}")


main()
