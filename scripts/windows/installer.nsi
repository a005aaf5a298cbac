; The Talvo installer: installs for the current user only (no administrator rights), into the
; user's programs folder, with Start-menu and desktop shortcuts. The uninstaller removes the
; program and keeps the office's data in %APPDATA%\Talvo.
; A 64-bit installer for a 64-bit program (and Wine without its 32-bit part runs it too).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"

Name "Talvo ${VERSION}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\Talvo"
InstallDirRegKey HKCU "Software\YORB\Talvo" "InstallDir"
BrandingText "Talvo ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\Talvo.exe"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Japanese"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Talvo"

Section "Talvo"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "Software\YORB\Talvo" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Talvo 介護シフト管理"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "YORB"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Talvo.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  CreateDirectory "$SMPROGRAMS\Talvo"
  CreateShortcut "$SMPROGRAMS\Talvo\Talvo.lnk" "$INSTDIR\Talvo.exe" "" "$INSTDIR\Talvo.exe" 0
  CreateShortcut "$SMPROGRAMS\Talvo\Talvo のアンインストール.lnk" "$INSTDIR\uninstall.exe"
  CreateShortcut "$DESKTOP\Talvo.lnk" "$INSTDIR\Talvo.exe" "" "$INSTDIR\Talvo.exe" 0
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  ; Only what the installer put there: the office's data folder %APPDATA%\Talvo stays.
  Delete "$DESKTOP\Talvo.lnk"
  RMDir /r "$SMPROGRAMS\Talvo"
  !include "${FILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\YORB\Talvo"
SectionEnd
