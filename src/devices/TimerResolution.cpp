// SPDX-License-Identifier: MIT
#include "devices/TimerResolution.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#  include <windows.h>
#  include <mmsystem.h>
#endif

namespace {
#ifdef Q_OS_WIN
constexpr UINT resolution_ms = 1;

// Windows 11 lets the timer resolution of a process lapse while none of its
// windows is visible, unless the process says that it depends on it. The
// call and its structure are new in Windows 11's SDK, so both are looked up
// here rather than taken from headers an older toolchain may lack; on an
// older Windows the call does not exist and nothing is needed.
void keep_resolution_while_hidden()
{
    struct PowerThrottlingState
    {
        ULONG Version;
        ULONG ControlMask;
        ULONG StateMask;
    };
    constexpr int process_power_throttling = 4;      // PROCESS_INFORMATION_CLASS
    constexpr ULONG throttling_version = 1;          // PROCESS_POWER_THROTTLING_CURRENT_VERSION
    constexpr ULONG ignore_timer_resolution = 0x4;   // PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION
    using SetProcessInformationCall = BOOL(WINAPI *)(HANDLE, int, LPVOID, DWORD);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto call = kernel ? reinterpret_cast<SetProcessInformationCall>(
                                   reinterpret_cast<void *>(GetProcAddress(kernel, "SetProcessInformation")))
                             : nullptr;
    if (!call)
        return;
    // Control the flag and leave it clear: the request is always honoured.
    PowerThrottlingState state{throttling_version, ignore_timer_resolution, 0};
    call(GetCurrentProcess(), process_power_throttling, &state, sizeof state);
}
#endif
} // namespace

TimerResolution::TimerResolution()
{
#ifdef Q_OS_WIN
    keep_resolution_while_hidden();
    _raised = timeBeginPeriod(resolution_ms) == TIMERR_NOERROR;
#endif
}

TimerResolution::~TimerResolution()
{
#ifdef Q_OS_WIN
    if (_raised)
        timeEndPeriod(resolution_ms);
#endif
}
