@echo off
setlocal
cd /d "%~dp0"
call LANCER_AMBRELOT.cmd
exit /b %ERRORLEVEL%
