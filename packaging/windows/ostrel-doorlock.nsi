; The Windows installer: the four programs into Program Files, the hotel's files into one data folder that the
; desktop program of a user without administrator rights and the service both use, a Start-menu entry, the
; service on request. scripts/installer-win32.sh builds it:
;   makensis -DVERSION=1.0.0 -DPROGRAMS=DIR -DOUTFILE=setup.exe ostrel-doorlock.nsi
; Silent: setup.exe /S [/SERVICE] [/D=FOLDER]; uninstall.exe /S.

Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh

!ifndef VERSION | PROGRAMS | OUTFILE
  !error "VERSION, PROGRAMS and OUTFILE come from scripts/installer-win32.sh"
!endif

!define PRODUCT "Ostrel门锁接口"
!define SERVICE "OstrelDoorlock"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\ostrel-doorlock"
; Under ProgramData, not beside the programs: Program Files takes no writes from a front-desk user, and the
; service (LocalSystem) and every user's desktop program must find the same Option.ini, logs and records.
; The tools look here too when no folder is named.
!define DATA_NAME "OstrelDoorlock"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; A 32-bit program: Program Files (x86) on a 64-bit Windows.
InstallDir "$PROGRAMFILES\OstrelDoorlock"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "© 2026 Ostrel"

Var Data

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_TITLE "${PRODUCT} 已安装"
!define MUI_FINISHPAGE_TEXT "门锁厂商的 scRFwt7.dll 和 scRFwt8.dll 不随本程序提供：请把它们复制到程序文件夹$\r$\n$INSTDIR$\r$\n$\r$\n设置 (Option.ini)、每日日志 (yyyymmdd.LOG) 和记录 (Client.mdb) 在数据文件夹$\r$\n$Data"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Runs a command, its output into the details; $0 holds its exit code.
!macro Run COMMAND
  nsExec::ExecToLog `${COMMAND}`
  Pop $0
!macroend

; A service running from the folder holds the programs open: it is stopped before they are replaced or
; removed. net stop waits until it has stopped; a missing service is no error.
!macro StopService
  nsExec::ExecToLog `net stop ${SERVICE}`
  Pop $0
!macroend

Section "程序" SecPrograms
  SectionIn RO
  !insertmacro StopService
  SetOutPath "$INSTDIR"
  File "${PROGRAMS}\ostrel-doorlock.exe"
  File "${PROGRAMS}\doorlock-client.exe"
  File "${PROGRAMS}\doorlock-newdb.exe"
  File "${PROGRAMS}\doorlock-records.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The hotel's files are made only where none exist, by the server's own settings code, so a new
  ; installation holds every key at its default as the server writes it and an update keeps them.
  CreateDirectory "$Data"
  ; Front-desk users (BUILTIN\Users) change the settings and write the logs and records.
  !insertmacro Run `icacls "$Data" /grant *S-1-5-32-545:(OI)(CI)M`
  ${IfNot} ${FileExists} "$Data\Option.ini"
    !insertmacro Run `"$INSTDIR\doorlock-newdb.exe" --settings "$Data\Option.ini"`
    ${If} $0 != 0
      DetailPrint "无法生成 $Data\Option.ini (退出码 $0)"
      Abort "无法生成 $Data\Option.ini"
    ${EndIf}
  ${EndIf}
  ${IfNot} ${FileExists} "$Data\Client.mdb"
    !insertmacro Run `"$INSTDIR\doorlock-newdb.exe" "$Data\Client.mdb"`
    ${If} $0 != 0
      DetailPrint "无法生成 $Data\Client.mdb (退出码 $0)"
      Abort "无法生成 $Data\Client.mdb"
    ${EndIf}
  ${EndIf}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\ostrel-doorlock.exe" `--folder "$Data"` \
    "$INSTDIR\ostrel-doorlock.exe" 0 SW_SHOWNORMAL "" "为酒店管理系统写卡、读卡、注销卡"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Ostrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ostrel-doorlock.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" `"$INSTDIR\uninstall.exe"`
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" `"$INSTDIR\uninstall.exe" /S`
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $1
  DetailPrint "门锁厂商的 scRFwt7.dll 和 scRFwt8.dll 请复制到 $INSTDIR"
  DetailPrint "设置、日志和记录在 $Data"
SectionEnd

; Off unless chosen: the service and a desktop program on the same folder exclude each other.
Section /o "作为 Windows 服务运行 (开机自动启动)" SecService
  ; The program registers itself: its command line with --service and the data folder, started with the system.
  !insertmacro Run `"$INSTDIR\ostrel-doorlock.exe" --register-service --folder "$Data"`
  ${If} $0 != 0
    DetailPrint "无法注册服务 ${SERVICE} (退出码 $0)"
    Abort "无法注册服务 ${SERVICE}"
  ${EndIf}
  !insertmacro Run `net start ${SERVICE}`
  ${If} $0 != 0
    DetailPrint "服务 ${SERVICE} 未能启动 (退出码 $0)，原因见 $Data 中当天的日志"
  ${EndIf}
SectionEnd

; The sections' indexes exist only below them.
Function .onInit
  SetShellVarContext all
  StrCpy $Data "$APPDATA\${DATA_NAME}"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SERVICE" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecService}
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext all
  StrCpy $Data "$APPDATA\${DATA_NAME}"
FunctionEnd

; The hotel's settings, logs and records stay, and so do the vendor's DLLs: they were never ours to remove.
Section "Uninstall"
  ; Stops the service where it runs and removes it; without one it only says so.
  nsExec::ExecToLog `"$INSTDIR\ostrel-doorlock.exe" --unregister-service`
  Pop $0
  Delete "$INSTDIR\ostrel-doorlock.exe"
  Delete "$INSTDIR\doorlock-client.exe"
  Delete "$INSTDIR\doorlock-newdb.exe"
  Delete "$INSTDIR\doorlock-records.exe"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Last, so that its going tells a silent caller that the rest is done.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DetailPrint "设置、日志和记录保留在 $Data"
  MessageBox MB_OK|MB_ICONINFORMATION "${PRODUCT} 已卸载。$\r$\n$\r$\n设置 (Option.ini)、日志和记录 (Client.mdb) 保留在$\r$\n$Data$\r$\n$\r$\n门锁厂商的 DLL 若已复制，仍在$\r$\n$INSTDIR" /SD IDOK
SectionEnd
