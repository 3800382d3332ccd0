#!/bin/sh
# The user's folder and file, and two folders the installer removes (an engine directory and an
# installation's leftover), each holding Unix symbolic links to them, as Wine shows a link made
# on the Linux side. Made afresh for each run of the Windows tests.
set -eu
dir=${1:?dossier attendu}
rm -rf "$dir"
mkdir -p "$dir/utilisateur/Compta/2024"
printf 'magasin;valeur\n' >"$dir/utilisateur/Compta/bilan-2025.csv"
printf 'magasin;valeur\n' >"$dir/utilisateur/Compta/2024/bilan-2024.csv"
printf 'note\n' >"$dir/utilisateur/note.txt"
for folder in moteur-3.4.11 installation-0a1b2c; do
  mkdir -p "$dir/$folder/exports" "$dir/$folder/public"
  printf 'MZ' >"$dir/$folder/moteur.exe"
  : >"$dir/$folder/exports/.keep"
  printf '<html>' >"$dir/$folder/public/index.html"
  ln -s "$dir/utilisateur/Compta" "$dir/$folder/exports/compta"
  ln -s "$dir/utilisateur/note.txt" "$dir/$folder/note-liee.txt"
done
