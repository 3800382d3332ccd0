@echo off
rem Paths are printed through FOR variables: a folder name with "&" is then shown, not run.
setlocal
cd /d "%~dp0"
title Diagnostic Ambrelot V3
echo ===========================================================
echo   AMBRELOT V3.3.5 - DIAGNOSTIC
echo ===========================================================
for %%D in ("%CD%") do echo Dossier du moteur : %%~D
echo.

echo [1/4] Moteur
for %%F in ("moteur.exe") do (
  if exist "%%~F" (
    echo [OK] moteur.exe : %%~zF octets, modifie le %%~tF
  ) else (
    echo [ABSENT] moteur.exe : relance l'installateur, Connecteur Tolvenar.exe.
  )
)
echo.

echo [2/4] Pages locales
for %%P in (index.html app.js app-common.js app-view.js app-state.js app-store-list.js app-overview.js app-stores.js app-groups.js app-plan.js app-catchup.js app-results.js app-history.js app-schedule.js shared.js style.css commercial.html commercial.js commercial.css) do (
  if exist "public\%%P" (
    echo [OK] public\%%P
  ) else (
    echo [ABSENT] public\%%P
  )
)
echo.

echo [3/4] Port 3784
netstat -ano | findstr /c:":3784 "
if errorlevel 1 (
  echo [INFO] Aucun programme n'utilise le port 3784 : le moteur n'est pas demarre.
) else (
  echo [INFO] Le dernier nombre de chaque ligne est le numero du processus, PID.
)
echo.

echo [4/4] Dossiers
set "ESPACE=%LOCALAPPDATA%\Ambrelot\workspace"
if defined AMBRELOT_DATA_DIR set "ESPACE=%AMBRELOT_DATA_DIR%"
call :dossier "%ESPACE%\routes" "Resultats des routes"
call :dossier "%LOCALAPPDATA%\Ambrelot\browser-profile-chrome" "Profil Chrome du moteur"
call :dossier "%~dp0..\journaux" "Journaux du connecteur"
for %%F in ("%~dp0..\journaux\moteur.log") do (
  if exist "%%~fF" echo [OK] moteur.log : %%~zF octets, modifie le %%~tF
)
echo.

echo FIN. Cette fenetre reste ouverte.
pause
exit /b 0

:dossier
for %%D in ("%~1") do (
  if exist "%%~fD\" (
    echo [OK] %~2 : %%~fD
  ) else (
    echo [ABSENT] %~2 : %%~fD
  )
)
exit /b 0
