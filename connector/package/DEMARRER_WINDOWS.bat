@echo off
call "%~dp0LANCER_AMBRELOT.cmd"
exit /b %ERRORLEVEL%
