@echo off
rem Tribes with Horlo: starts Horlo in a window of its own, waits until
rem config\QVSTimeLog.cs holds a complete file that Horlo has just written,
rem then starts Tribes with the arguments this launcher was given, and leaves
rem Horlo running. Keep it in the Tribes folder, beside Tribes.exe and
rem horlo.exe.
rem Runs in the cmd.exe of Windows XP and of today. XP has no timeout.exe,
rem and %TIME% reads differently from one system to the next, so the waits
rem count naps of about a second (ping's pause between two echoes). Ping is
rem called by its full path: Git for Windows, Cygwin, MSYS2 and GnuWin32 put
rem tools of their own on PATH, whose ping does not pause.
setlocal
set "PING=%SystemRoot%\System32\ping.exe"
set "LOG=config\QVSTimeLog.cs"

rem Work in the launcher's own folder. Where cmd cannot name it (Wine's cmd
rem drops a %% sign from a folder's name, and then reports no error), the
rem folder it was started in serves, if it is a Tribes folder with Horlo in
rem it. From here on, files are named relative to the folder worked in, and
rem never through its name.
cd /d "%~dp0" 2>nul
if exist "%~f0" goto inOwnFolder
if not exist "Tribes.exe" goto lostFolder
if not exist "horlo.exe" goto lostFolder
if not exist "config\nul" goto lostFolder
:inOwnFolder

if not exist "Tribes.exe" goto noTribes
if not exist "horlo.exe" goto noHorlo
if not exist "config\nul" goto noConfig

rem A Horlo that already runs here rewrites the file every second, so the
rem time in it changes within two naps. Then no second one is started.
call :stamp
set "before=%stamp%"
if not exist "%LOG%" goto startHorlo
call :nap
call :stamp
if defined stamp if not "%stamp%"=="%before%" goto startTribes
call :nap
call :stamp
if defined stamp if not "%stamp%"=="%before%" goto startTribes

:startHorlo
start "Horlo" /min ".\horlo.exe"
rem Wait about thirty seconds for a complete file with a new time in it: an
rem old file left by an earlier run does not count. Horlo writes its first
rem file as soon as it runs, but a virus scanner's first look at a new exe,
rem or a busy server, can hold its start up for many seconds.
set naps=0
:wait
call :stamp
if defined stamp if not "%stamp%"=="%before%" goto startTribes
if %naps% geq 30 goto noFile
call :nap
set /a naps+=1
goto wait

:startTribes
start "" ".\Tribes.exe" %*
exit /b 0

:lostFolder
echo Tribes with Horlo could not find the folder it is in.
echo Start it from your Tribes folder: double-click it there, or give its
echo shortcut your Tribes folder as "Start in". A folder name without a %%
echo sign helps too.
goto failed
:noTribes
echo Tribes with Horlo: Tribes.exe is not in this folder:
echo   "%CD%"
echo Put this launcher and horlo.exe in your Tribes folder, beside Tribes.exe.
goto failed
:noHorlo
echo Tribes with Horlo: horlo.exe is not in this folder:
echo   "%CD%"
echo Put horlo.exe beside this launcher and Tribes.exe.
goto failed
:noConfig
echo Tribes with Horlo: this folder has no config folder:
echo   "%CD%"
echo Put this launcher and horlo.exe in your Tribes folder, the one that holds
echo Tribes.exe and the config folder.
goto failed
:noFile
echo Tribes with Horlo: Horlo did not write config\QVSTimeLog.cs within
echo thirty seconds, so Tribes was not started. The Horlo window on the taskbar
echo says what went wrong; README.txt says what to do.
:failed
echo.
pause
exit /b 1

rem :stamp - sets stamp to the day, hour, minute and second that the file
rem holds (such as 03.14.05.09.), or clears it unless the file is complete:
rem its last line, $QVS::Year, is written whole and after all the others.
rem The file is read by cmd itself, token by token, so that nothing in it
rem is ever run.
:stamp
set "stamp="
for %%P in (Day Hour Min Sec Year) do set "QVS_%%P="
if not exist "%LOG%" goto :eof
for /f "usebackq tokens=2,3 delims=:=; " %%N in ("%LOG%") do set "QVS_%%N=%%~O"
if defined QVS_Year set "stamp=%QVS_Day%.%QVS_Hour%.%QVS_Min%.%QVS_Sec%."
goto :eof

rem :nap - about a second: ping waits that long between its two echoes of
rem the loopback address.
:nap
"%PING%" -n 2 127.0.0.1 >nul 2>&1
goto :eof
