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
rem Nothing that a file holds is ever run: the file is read by cmd's own
rem for /f, its words go only into variables of their own (set with the
rem for's %%N and %%O, which cmd puts in after it has parsed the line), and
rem what the launcher compares are counts that it made itself. Delayed
rem expansion stays off, so that a ! in a folder's name is kept.
setlocal EnableExtensions DisableDelayedExpansion
set "PING=%SystemRoot%\System32\ping.exe"
set "LOG=config\QVSTimeLog.cs"
set "LOCK=config\HorloLauncher.lock"

rem Work in the launcher's own folder. pushd gives a folder on a network
rem share (\\server\share\Tribes) a drive letter of its own for the while,
rem which cd cannot. Where cmd cannot name the folder (Wine's cmd drops a %%
rem sign from a folder's name, and then reports no error), the folder it was
rem started in serves, if it is a Tribes folder with Horlo in it. From here
rem on, files are named relative to the folder worked in, and never through
rem its name.
pushd "%~dp0" 2>nul
if exist "%~nx0" goto inOwnFolder
if not exist "Tribes.exe" goto lostFolder
if not exist "horlo.exe" goto lostFolder
if not exist "config\nul" goto lostFolder
:inOwnFolder

if not exist "Tribes.exe" goto noTribes
if not exist "horlo.exe" goto noHorlo
if not exist "config\nul" goto noConfig

rem One launcher at a time looks for a running Horlo and starts one: two
rem started together would otherwise both find none. The lock is a folder,
rem which only one launcher can make; a launcher that finds it waits, and
rem then finds the Horlo that the other one started. A lock left by a
rem launcher that was closed halfway is removed after about 45 seconds,
rem longer than any launcher holds it, and made anew. Where config cannot be
rem written, or a lock cannot be removed, the launcher goes on without one.
set naps=0
:lock
mkdir "%LOCK%" 2>nul
if not errorlevel 1 goto locked
if not exist "%LOCK%\nul" goto locked
if %naps% equ 45 rmdir "%LOCK%" 2>nul
if %naps% geq 90 goto locked
call :nap
set /a naps+=1
goto lock
:locked

rem A Horlo that already runs here rewrites the file every second, so the
rem seconds in it change within two naps. Then no second one is started.
call :look
set "before=%seen%"
if not exist "%LOG%" goto startHorlo
call :nap
call :look
if defined QVS_Year if %seen% gtr %before% goto horloRuns
call :nap
call :look
if defined QVS_Year if %seen% gtr %before% goto horloRuns

:startHorlo
rem start sets errorlevel: 0 once the new process runs. A start that fails
rem (Wine's has been seen to, now and then, when several start at once) is
rem tried twice more before the wait below says that Horlo wrote nothing.
set tries=0
:startAgain
start "Horlo" /min ".\horlo.exe"
if not errorlevel 1 goto started
set /a tries+=1
if %tries% geq 3 goto started
call :nap
goto startAgain
:started
rem Wait about thirty seconds for a complete file with a new time in it: an
rem old file left by an earlier run does not count. Horlo writes its first
rem file as soon as it runs, but a virus scanner's first look at a new exe,
rem or a busy server, can hold its start up for many seconds.
set naps=0
:wait
call :look
if defined QVS_Year if %seen% gtr %before% goto horloRuns
if %naps% geq 30 goto noFile
call :nap
set /a naps+=1
goto wait

:horloRuns
rmdir "%LOCK%" 2>nul
start "" ".\Tribes.exe" %*
popd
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
rmdir "%LOCK%" 2>nul
echo Tribes with Horlo: Horlo did not write config\QVSTimeLog.cs within
echo thirty seconds, so Tribes was not started. The Horlo window on the taskbar
echo says what went wrong; README.txt says what to do.
:failed
echo.
pause
popd
exit /b 1

rem :look - reads the file, if there is one: each line's second and third
rem words (such as Sec and 09) go into QVS_Sec and into a variable named
rem SEEN_Sec_09, and seen is set to how many different SEEN_Sec_ there are
rem so far. QVS_Year is defined once the file is complete: $QVS::Year is its
rem last line. The words are never compared as text: Wine's cmd puts a
rem variable's value into an if before it parses it, where a quote in the
rem value could make the rest of the line a command. Counting the SEEN_Sec_
rem variables (for /f over set's own listing) compares them without that.
:look
set "QVS_Year="
set seen=0
if not exist "%LOG%" goto :eof
rem One SEEN_Sec_ always, so that set always finds one to list.
set "SEEN_Sec_=1"
for /f "usebackq tokens=2,3 delims=:=; " %%N in ("%LOG%") do (
    set "QVS_%%N=%%~O"
    set "SEEN_%%N_%%~O=1"
)
for /f %%V in ('set SEEN_Sec_') do set /a seen+=1
goto :eof

rem :nap - about a second: ping waits that long between its two echoes of
rem the loopback address.
:nap
"%PING%" -n 2 127.0.0.1 >nul 2>&1
goto :eof
