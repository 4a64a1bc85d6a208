; SPDX-License-Identifier: MIT
; Installer of the station for 64-bit Windows, built by scripts/package-windows:
;   makensis -DVERSION=<v> -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> tessarin.nsi
; The station writes its settings, counter and reports beside its executable,
; so it installs into a folder its users can write to, never Program Files.

; A 64-bit installer for a 64-bit station (and one that a 64-bit-only Wine runs).
Target amd64-unicode
; zlib: a few MB larger than lzma, and many times faster to build.
SetCompressor zlib
RequestExecutionLevel admin

!define APP "Tessarin"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tessarin"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "C:\Tessarin"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onVerifyInstDir
    ; Under Program Files the station could not write its own files.
    StrLen $1 $PROGRAMFILES64
    StrCpy $2 $INSTDIR $1
    StrCmp $2 $PROGRAMFILES64 0 +2
        Abort
    StrLen $1 $PROGRAMFILES32
    StrCpy $2 $INSTDIR $1
    StrCmp $2 $PROGRAMFILES32 0 +2
        Abort
FunctionEnd

Section "Tessarin"
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    File /r "${STAGE}\*.*"
    ; Operators run the station without administrator rights: let the
    ; local Users group change what the station writes here.
    nsExec::Exec 'icacls "$INSTDIR" /grant *S-1-5-32-545:(OI)(CI)M /T /Q'
    Pop $0
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateDirectory "$SMPROGRAMS\${APP}"
    CreateShortcut "$SMPROGRAMS\${APP}\${APP}.lnk" "$INSTDIR\tessarin.exe" "" "" 0 SW_SHOWNORMAL "" "" "$INSTDIR"
    CreateShortcut "$SMPROGRAMS\${APP}\Удалить ${APP}.lnk" "$INSTDIR\uninstall.exe"
    CreateShortcut "$DESKTOP\${APP}.lnk" "$INSTDIR\tessarin.exe" "" "" 0 SW_SHOWNORMAL "" "" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes the program files only: settings.ini, batch_counter.ini and the
; folders of tasks, reports and archive stay, and with them the folder.
Section "Uninstall"
    SetShellVarContext all
    !include "${FILELIST}"
    Delete "$INSTDIR\uninstall.exe"
    Delete "$SMPROGRAMS\${APP}\${APP}.lnk"
    Delete "$SMPROGRAMS\${APP}\Удалить ${APP}.lnk"
    RMDir "$SMPROGRAMS\${APP}"
    Delete "$DESKTOP\${APP}.lnk"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
