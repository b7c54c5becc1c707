@echo off
rem SPDX-License-Identifier: MIT
rem A build step for parse_logo_bin.exe that stays right when it runs again:
rem
rem   splice.bat HEADER BODY OUTPUT
rem
rem copies HEADER and BODY into a scratch folder beside OUTPUT, splices them
rem there and moves the result to OUTPUT. HEADER and BODY are never changed,
rem so the step can run again; a failed splice leaves no OUTPUT, and the
rem batch file ends with errorlevel 1. PARSE_LOGO_BIN names the program when
rem it is not in PATH (a full path: the program is started from the scratch
rem folder).
setlocal
if "%~3"=="" (
  echo usage: splice.bat HEADER BODY OUTPUT>&2
  exit /b 2
)
if not defined PARSE_LOGO_BIN set "PARSE_LOGO_BIN=parse_logo_bin.exe"
set "scratch=%~f3.splice"

if exist "%scratch%\" rmdir /s /q "%scratch%"
mkdir "%scratch%"
if errorlevel 1 goto failed
copy /b /y "%~1" "%scratch%\logo_no_compressed_header.bin" >nul
if errorlevel 1 goto failed
copy /b /y "%~2" "%scratch%\logo_compressed.bin" >nul
if errorlevel 1 goto failed
pushd "%scratch%"
"%PARSE_LOGO_BIN%"
if errorlevel 1 (
  popd
  goto failed
)
popd
move /y "%scratch%\logo_compressed.bin" "%~f3" >nul
if errorlevel 1 goto failed
rmdir /s /q "%scratch%"
exit /b 0

:failed
echo splice.bat: no %~3 made; what the splice left is in %scratch%>&2
exit /b 1
