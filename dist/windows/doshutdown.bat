@echo off
rem doshutdown.bat: run by the Vostrel agent, from its own folder and as the service account,
rem when a UPS card orders a shutdown. Put what must happen before the power goes here (stop
rem databases, flush files), then shut the computer down with the shutdown utility that lies
rem beside this script. Keep this folder writable by administrators only: whatever this file
rem says runs with the service's rights.
rem
rem /S shuts down, /R reboots; /T:30 waits 30 seconds; /C closes programs that would hold up
rem the shutdown with a question.
"%~dp0shutdown.exe" /S /C /T:30
