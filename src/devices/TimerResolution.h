// SPDX-License-Identifier: MIT
#pragma once

// Holds the system's timer resolution at 1 ms for as long as it lives, where
// the system needs to be asked (Windows). There a thread's timed wait ends on
// the system's tick, about 15.6 ms by default, so a relay command due at a
// given moment could leave up to a tick late; at 1 ms it leaves within about
// a millisecond. Windows 11 may also ignore the request while the window is
// hidden or minimised unless the process opts out of that saving, which this
// does too. Elsewhere it does nothing: timed waits there are already precise.
class TimerResolution
{
public:
    TimerResolution();
    ~TimerResolution();
    TimerResolution(const TimerResolution &) = delete;
    TimerResolution &operator=(const TimerResolution &) = delete;

    // Whether the system granted the request (always false off Windows).
    bool raised() const { return _raised; }

private:
    bool _raised = false;
};
