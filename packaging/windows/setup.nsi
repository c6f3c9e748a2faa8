; The Windows setup program: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Quorvel Desk or a folder the user chooses, with a
; Start-menu shortcut, an optional desktop shortcut, optional start with Windows
; and an uninstall entry under HKCU. Pages are Simplified Chinese on a Chinese
; system and English elsewhere.
;
; Built by scripts/package:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.2.3 -DSTAGE=<folder with the files>
;            -DOUTFILE=<setup.exe> setup.nsi
;
; Silent use: setup.exe /S [/AUTOSTART] [/NODESKTOP] [/D=<folder>] (/D= last, unquoted).
;
; Upgrading over an installed copy asks the copy running from the install folder
; to end the way its tray menu's quit item does, waits for it, and writes only
; the program's own files: config.json, runtime\ and a downloads folder beside
; them are never opened. The uninstaller removes only the program's own files,
; the shortcuts, the Run value (when it names this copy) and the uninstall
; entry; it asks before deleting config.json and runtime\ (a silent uninstall
; keeps them) and removes a folder only when it is empty.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include WinMessages.nsh

!define PRODUCT "Quorvel Desk"
!define PUBLISHER "Quorvel"
!define EXE "quorvels.exe"
!define UPDATER_EXE "kavupdate.exe"
; The class of the program's hidden tray window; WM_CLOSE to it ends the
; program as the tray's quit item does.
!define TRAY_CLASS "QuorvelTrayWindow"
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelDesk"
; The settings page writes the same value: name = the program's file name,
; data = its absolute path, unquoted, REG_SZ.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SHORTCUT "${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} Setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${STAGE}\icon.ico"
!define MUI_UNICON "${STAGE}\icon.ico"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; The first language is the one used when the system's is not among them.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString SecProgramName ${LANG_ENGLISH} "Program and Start-menu shortcut"
LangString SecProgramName ${LANG_SIMPCHINESE} "程序和开始菜单快捷方式"
LangString SecDesktopName ${LANG_ENGLISH} "Desktop shortcut"
LangString SecDesktopName ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString SecAutoStartName ${LANG_ENGLISH} "Start with Windows"
LangString SecAutoStartName ${LANG_SIMPCHINESE} "开机启动"
LangString StillRunning ${LANG_ENGLISH} "${PRODUCT} in $INSTDIR is still running. Quit it from its tray icon (退出), then choose Retry."
LangString StillRunning ${LANG_SIMPCHINESE} "$INSTDIR 中的 ${PRODUCT} 仍在运行。请在托盘图标菜单中选择“退出”，然后点击“重试”。"
LangString AskDeleteData ${LANG_ENGLISH} "Also delete the settings (config.json) and the task list and logs (runtime folder)?$\r$\n$\r$\nDownloaded files are not deleted."
LangString AskDeleteData ${LANG_SIMPCHINESE} "是否同时删除设置 (config.json) 以及任务列表和日志 (runtime 文件夹)？$\r$\n$\r$\n已下载的文件不会被删除。"

Var StoppedCopy  ; 1 when a running copy was asked to end: start the new one afterwards

; StopRunningCopy: asks the copy running from $INSTDIR (if any) to end and waits
; for its process. Copies running from other folders are left alone. Sets
; StoppedCopy to 1 when one ended; aborts when one does not end in time and the
; user gives up (a silent run gives up at once).
!macro STOP_RUNNING_COPY un
Function ${un}StopRunningCopy
  StrCpy $StoppedCopy 0
  retry:
  StrCpy $0 0
  next_window:
    System::Call 'user32::FindWindowExW(p 0, p r0, w "${TRAY_CLASS}", p 0) p .r0'
    ${If} $0 == 0
      Return
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    ; SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
    System::Call 'kernel32::OpenProcess(i 0x00101000, i 0, i r1) p .r2'
    ${If} $2 == 0
      Goto next_window
    ${EndIf}
    System::Call 'kernel32::QueryFullProcessImageNameW(p r2, i 0, w .r3, *i ${NSIS_MAX_STRLEN}) i .r4'
    ${If} $4 == 0
    ${OrIf} $3 != "$INSTDIR\${EXE}"   ; LogicLib compares without case
      System::Call 'kernel32::CloseHandle(p r2)'
      Goto next_window
    ${EndIf}
    DetailPrint "Ending $3 (process $1)"
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    System::Call 'kernel32::WaitForSingleObject(p r2, i 30000) i .r5'
    System::Call 'kernel32::CloseHandle(p r2)'
    ${If} $5 != 0  ; not WAIT_OBJECT_0
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(StillRunning)" /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Abort
    ${EndIf}
    StrCpy $StoppedCopy 1
    Goto retry  ; the window list changed: start over
FunctionEnd
!macroend
!insertmacro STOP_RUNNING_COPY ""
!insertmacro STOP_RUNNING_COPY "un."

Section "$(SecProgramName)" SecProgram
  SectionIn RO
  SetOutPath "$INSTDIR"
  Call StopRunningCopy
  SetOverwrite on
  File "${STAGE}\${EXE}"
  File "${STAGE}\icon.ico"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\icon.ico" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\icon.ico"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  SectionGetSize ${SecProgram} $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0
SectionEnd

Section "$(SecDesktopName)" SecDesktop
  SetOutPath "$INSTDIR"
  CreateShortCut "$DESKTOP\${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\icon.ico" 0
SectionEnd

Section /o "$(SecAutoStartName)" SecAutoStart
  WriteRegStr HKCU "${RUN_KEY}" "${EXE}" "$INSTDIR\${EXE}"
  ; A first install also tells the settings page, whose switch reads
  ; auto_start; an existing config.json is never touched.
  ${IfNot} ${FileExists} "$INSTDIR\config.json"
    FileOpen $0 "$INSTDIR\config.json" w
    FileWrite $0 '{"auto_start": true}$\r$\n'
    FileClose $0
  ${EndIf}
SectionEnd

Section "-finish"
  ; Start with Windows switched off here: drop the value only when it names
  ; this copy, so another install folder keeps its own.
  ${IfNot} ${SectionIsSelected} ${SecAutoStart}
    ReadRegStr $0 HKCU "${RUN_KEY}" "${EXE}"
    ${If} $0 == "$INSTDIR\${EXE}"
      DeleteRegValue HKCU "${RUN_KEY}" "${EXE}"
    ${EndIf}
  ${EndIf}
  ; A copy that was running before the upgrade runs again afterwards.
  ${If} $StoppedCopy == 1
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

Function .onInit
  StrCpy $StoppedCopy 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NODESKTOP" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecDesktop}
  ${EndIf}
  ; An installed copy that starts with Windows keeps doing so.
  ReadRegStr $R1 HKCU "${RUN_KEY}" "${EXE}"
  ${If} $R1 == "$INSTDIR\${EXE}"
    !insertmacro SelectSection ${SecAutoStart}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/AUTOSTART" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecAutoStart}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.StopRunningCopy
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\icon.ico"
  Delete "$INSTDIR\README.txt"
  ; The external updater is fetched by the program itself at start-up.
  Delete "$INSTDIR\${UPDATER_EXE}"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$DESKTOP\${SHORTCUT}"
  ReadRegStr $0 HKCU "${RUN_KEY}" "${EXE}"
  ${If} $0 == "$INSTDIR\${EXE}"
    DeleteRegValue HKCU "${RUN_KEY}" "${EXE}"
  ${EndIf}

  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(AskDeleteData)" /SD IDNO IDNO keep_data
    Delete "$INSTDIR\config.json"
    Delete "$INSTDIR\crash.log"
    ; Only what the program writes there; anything else keeps its folder.
    Delete "$INSTDIR\runtime\logs\app-*.log"
    Delete "$INSTDIR\runtime\tmp\app.lock"
    Delete "$INSTDIR\runtime\tmp\token"
    Delete "$INSTDIR\runtime\tmp\tasks.json*"
    Delete "$INSTDIR\runtime\tmp\update_notice_time"
    RMDir /r "$INSTDIR\runtime\update"  ; downloaded update packages only
    RMDir "$INSTDIR\runtime\logs"
    RMDir "$INSTDIR\runtime\tmp"
    RMDir "$INSTDIR\runtime"
  keep_data:

  DeleteRegKey HKCU "${UNINST_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"  ; only when nothing else is left in it
SectionEnd
