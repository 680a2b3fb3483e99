; Quorvel's installer (makensis from Debian's nsis; run by cpack through
; make_installer.cmake). Per-user: no administrator rights, the program goes to
; %LOCALAPPDATA%\Programs\Quorvel, shortcuts and the uninstall entry are the
; user's own. Defines from the build: VERSION, STAGE (the folder to ship), OUTFILE,
; ICON, LICENSE (the licence's text, shown before the folder is chosen), FILE_LIST
; (the uninstaller's Delete lines), SIZE_KB.
; 64-bit like the program (and Wine here runs 64-bit programs only).
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"

!define APP "Quorvel"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorvel"
; The browser extension's helper (packaging/browser): each browser finds its
; manifest, installed beside the helper, through a key of the user's own.
!define BROWSER_HOST "org.quorvel.browser_host"
!define CHROME_HOSTS "Software\Google\Chrome\NativeMessagingHosts"
!define CHROMIUM_HOSTS "Software\Chromium\NativeMessagingHosts"
!define EDGE_HOSTS "Software\Microsoft\Edge\NativeMessagingHosts"
!define FIREFOX_HOSTS "Software\Mozilla\NativeMessagingHosts"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quorvel"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=2052 "ProductName" "${APP}"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Quorvel developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorvel.exe"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENSE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"
; The language file asks for SimSun, which Wine and a Windows without East
; Asian fonts lack (empty boxes instead of text); Microsoft YaHei UI ships with
; every Windows from 8 on, and the Windows tests' Wine prefix maps it
; (tests/wine/cjk-fonts.reg). No "Nullsoft Install System" line on the pages.
SetFont /LANG=${LANG_SIMPCHINESE} "Microsoft YaHei UI" 9
BrandingText " "

Section "Quorvel" SecMain
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*"
  ; Tells the program it is installed: settings and tasks go to %APPDATA%\Quorvel.
  FileOpen $0 "$INSTDIR\quorvel-installed" w
  FileClose $0
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateDirectory "$SMPROGRAMS\Quorvel"
  CreateShortcut "$SMPROGRAMS\Quorvel\Quorvel.lnk" "$INSTDIR\quorvel.exe"
  CreateShortcut "$SMPROGRAMS\Quorvel\卸载 Quorvel.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quorvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorvel.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegStr HKCU "${CHROME_HOSTS}\${BROWSER_HOST}" "" "$INSTDIR\${BROWSER_HOST}.chromium.json"
  WriteRegStr HKCU "${CHROMIUM_HOSTS}\${BROWSER_HOST}" "" "$INSTDIR\${BROWSER_HOST}.chromium.json"
  WriteRegStr HKCU "${EDGE_HOSTS}\${BROWSER_HOST}" "" "$INSTDIR\${BROWSER_HOST}.chromium.json"
  WriteRegStr HKCU "${FIREFOX_HOSTS}\${BROWSER_HOST}" "" "$INSTDIR\${BROWSER_HOST}.firefox.json"
SectionEnd

; Off unless chosen.
Section /o "桌面快捷方式" SecDesktop
  SetShellVarContext current
  CreateShortcut "$DESKTOP\Quorvel.lnk" "$INSTDIR\quorvel.exe"
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} "Quorvel 程序文件（必需）"
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "在桌面上放一个 Quorvel 快捷方式"
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Removes what the installer put there, file by file: downloads the user saved in
; the program's folder stay, and so does the folder then. The settings and task
; list in %APPDATA%\Quorvel go only when the user says so (never in a silent run).
Section "Uninstall"
  SetShellVarContext current
  !include "${FILE_LIST}"
  Delete "$INSTDIR\quorvel-installed"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Quorvel\Quorvel.lnk"
  Delete "$SMPROGRAMS\Quorvel\卸载 Quorvel.lnk"
  RMDir "$SMPROGRAMS\Quorvel"
  Delete "$DESKTOP\Quorvel.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${CHROME_HOSTS}\${BROWSER_HOST}"
  DeleteRegKey HKCU "${CHROMIUM_HOSTS}\${BROWSER_HOST}"
  DeleteRegKey HKCU "${EDGE_HOSTS}\${BROWSER_HOST}"
  DeleteRegKey HKCU "${FIREFOX_HOSTS}\${BROWSER_HOST}"
  IfFileExists "$APPDATA\Quorvel\*.*" 0 done
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "是否同时删除 Quorvel 的设置和任务列表（$APPDATA\Quorvel）？$\r$\n已下载的文件不会被删除。" \
      /SD IDNO IDNO done
    ; The program's own files only: anything else the user keeps there stays,
    ; and so does the folder then.
    Delete "$APPDATA\Quorvel\settings.json"
    Delete "$APPDATA\Quorvel\tasks.json"
    Delete "$APPDATA\Quorvel\*.lock"
    Delete "$APPDATA\Quorvel\quorvel-*.tmp"
    RMDir "$APPDATA\Quorvel"
  done:
SectionEnd
