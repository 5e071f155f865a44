@echo off
rem Tribes with Horlo: starts Horlo in a window of its own, waits until
rem config\QVSTimeLog.cs holds a complete file that Horlo has just written,
rem then starts Tribes with the arguments this launcher was given, and leaves
rem Horlo running. Keep it in the Tribes folder, beside Tribes.exe and
rem horlo.exe.
rem Runs in the cmd.exe of Windows XP and of today. XP has no timeout.exe,
rem and %TIME% reads differently from one system to the next, so the waits
rem count naps of about a second (ping's pause between two echoes).
setlocal
cd /d "%~dp0"
set "LOG=config\QVSTimeLog.cs"

if not exist "Tribes.exe" goto noTribes
if not exist "horlo.exe" goto noHorlo
if not exist "config\nul" goto noConfig

rem A Horlo that already runs here rewrites the file every second, so the
rem time in it changes within two naps. Then no second one is started.
call :stamp
set "before=%stamp%"
if not defined before goto startHorlo
call :nap
call :stamp
if not "%stamp%"=="%before%" goto startTribes
call :nap
call :stamp
if not "%stamp%"=="%before%" goto startTribes

:startHorlo
start "Horlo" /min "%~dp0horlo.exe"
rem Wait about ten seconds for a complete file with a new time in it: an
rem old file left by an earlier run does not count.
set naps=0
:wait
call :complete
if errorlevel 1 goto notYet
call :stamp
if not "%stamp%"=="%before%" goto startTribes
:notYet
if %naps% geq 10 goto noFile
call :nap
set /a naps+=1
goto wait

:startTribes
start "" "%~dp0Tribes.exe" %*
exit /b 0

:noTribes
echo Tribes with Horlo: Tribes.exe is not in this folder:
echo   %CD%
echo Put this launcher and horlo.exe in your Tribes folder, beside Tribes.exe.
goto failed
:noHorlo
echo Tribes with Horlo: horlo.exe is not in this folder:
echo   %CD%
echo Put horlo.exe beside this launcher and Tribes.exe.
goto failed
:noConfig
echo Tribes with Horlo: this folder has no config folder:
echo   %CD%
echo Put this launcher and horlo.exe in your Tribes folder, the one that holds
echo Tribes.exe and the config folder.
goto failed
:noFile
echo Tribes with Horlo: Horlo did not write config\QVSTimeLog.cs within ten
echo seconds, so Tribes was not started. The Horlo window on the taskbar says
echo what went wrong; README.md ("For Tribes players") says what to do.
:failed
echo.
pause
exit /b 1

rem :complete - errorlevel 0 when the file holds all its lines: the last one,
rem $QVS::Year, is written whole and after all the others.
:complete
if not exist "%LOG%" exit /b 1
find "$QVS::Year = " < "%LOG%" >nul 2>&1
goto :eof

rem :stamp - sets stamp to the day, hour, minute and second that the file
rem holds (such as 03.14.05.09.), or clears it when there is no file.
:stamp
set "stamp="
if not exist "%LOG%" goto :eof
for %%N in (Day Hour Min Sec) do for /f "usebackq tokens=3 delims=:=; " %%V in (`find "$QVS::%%N = " ^< "%LOG%"`) do call :stampPart %%~V
goto :eof
:stampPart
set "stamp=%stamp%%1."
goto :eof

rem :nap - about a second: ping waits that long between its two echoes of
rem the loopback address.
:nap
ping -n 2 127.0.0.1 >nul 2>&1
goto :eof
