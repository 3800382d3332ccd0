@echo off
rem The engine opens its own page on this PC instead of the portal.
setlocal
cd /d "%~dp0"
set "TOLVENAR_LOCAL=1"
call LANCER_AMBRELOT.cmd
exit /b %ERRORLEVEL%
