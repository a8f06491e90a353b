// Clock and sleep: every wait and time-out of the system goes through here.
// On a real host this is the system clock. An emulated-host build reads
// WQSDV_CLOCK_SCALE (virtual milliseconds per real millisecond, e.g. 1000)
// so that the system's long waits cost milliseconds; tests can also switch
// to a manual clock that only moves when slept on or advanced.
#pragma once
#include <poll.h>

#include <cstdint>
#include <ctime>

namespace qvsrv::clk {

// Virtual monotonic time in milliseconds.
int64_t MonoMs();
// Virtual wall-clock time (seconds since the epoch).
time_t Wall();
// Virtual wall-clock time with microseconds.
void WallTimeval(int64_t* sec, int64_t* usec);

// Sleep for a virtual duration.
void SleepMs(int64_t ms);
inline void Sleep(unsigned seconds) { SleepMs(int64_t(seconds) * 1000); }

// poll(2) whose time-out is in virtual milliseconds (-1 waits for ever).
int Poll(struct pollfd* fds, nfds_t nfds, int timeoutMs);

// Real milliseconds for a virtual duration (at least 1 for a positive input).
int64_t RealMs(int64_t virtualMs);

// Tests (emulated builds only; ignored otherwise).
void SetScaleForTesting(double virtualPerReal);
// Manual clock: sleeps and poll time-outs advance virtual time at once.
void SetManualForTesting(bool manual);
void AdvanceForTesting(int64_t ms);
// Manual clock: a function each Poll runs before it looks at its descriptors,
// so that an emulator in the caller's thread answers what was written to it
// first (null: none).
void SetPollHookForTesting(void (*hook)());
double Scale();

}  // namespace qvsrv::clk
