@echo off
rem Starts the engine in this console, without the tray program: the engine then shows the
rem pairing code and opens the browser itself. Text stays ASCII: cmd reads the OEM code page.
setlocal
cd /d "%~dp0"
title Ambrelot V3.3.5
color 0B
echo.
echo ===========================================================
echo   AMBRELOT V3.3.5 - DEMARRAGE WINDOWS
echo ===========================================================
echo.

if not exist "%~dp0moteur.exe" goto absent

echo [OK] Moteur : moteur.exe
echo [OK] Demarrage du connecteur Tolvenar
echo [INFO] Laisse cette fenetre ouverte pendant l'extraction.
echo.
"%~dp0moteur.exe"
rem Any status but 0 is a failure: a crash gives a negative one, which "if errorlevel 1" misses.
set "STATUT=%ERRORLEVEL%"
echo.
if not "%STATUT%"=="0" echo [ERREUR] Le serveur a ete interrompu suite a une erreur.
echo Le serveur a ete arrete. Appuie sur une touche pour fermer.
pause >nul
exit /b 0

:absent
echo [ERREUR] Moteur absent : moteur.exe est introuvable dans ce dossier.
echo Relance l'installateur : Connecteur Tolvenar.exe, le programme telecharge.
echo.
echo Cette fenetre reste ouverte pour afficher la cause du probleme.
pause >nul
exit /b 1
