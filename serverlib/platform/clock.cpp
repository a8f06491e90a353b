/*
 * Keeps one virtual clock for the process: real steady time multiplied by a scale, plus an offset
 * moved by hand. Time queries, sleeps and polls all go through a single State under its lock.
 * Waits turn virtual time into real time with RealMs, while the manual clock just adds to the
 * offset and returns. A change of scale or mode rebases first, so that time already passed keeps
 * its value. The switches for tests do nothing unless WQSDV_EMULATED_HOST is defined.
 */
#include "platform/clock.h"

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace qvsrv::clk {
namespace {

using steady = std::chrono::steady_clock;

struct State {
  std::mutex lock;
  double scale = 1.0;
  bool manual = false;
  steady::time_point realBase = steady::now();
  int64_t virtualBase = 0;  // virtual ms at realBase
  int64_t offset = 0;       // manual advances
  int64_t wallBaseUs = 0;   // wall clock at start, microseconds
  void (*pollHook)() = nullptr;  // manual clock only

  State() {
    wallBaseUs = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
#ifdef WQSDV_EMULATED_HOST
    if (const char* env = std::getenv("WQSDV_CLOCK_SCALE")) {
      double s = std::strtod(env, nullptr);
      // Text that is no number parses as 0 and fails the range, which leaves the scale at 1.
      if (s >= 1.0 && s <= 1e6) scale = s;
    }
#endif
  }

  // Virtual microseconds since start; caller holds the lock.
  int64_t NowUs() {
    // With virtualBase 500, offset 200 and 3 real ms at scale 1000 this gives 500 + 200 + 3000 =
    // 3700 ms. The manual clock leaves out the real part.
    int64_t realUs = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - realBase).count();
    int64_t v = virtualBase * 1000 + offset * 1000;
    if (!manual) v += int64_t(double(realUs) * scale);
    return v;
  }

  // Makes the present moment the new base. It must run before scale or manual changes, as NowUs
  // still needs the old values. The offset is subtracted because NowUs adds it again: 3700 with
  // offset 200 stores 3500.
  void Rebase() {
    int64_t nowMs = NowUs() / 1000 - offset;
    realBase = steady::now();
    virtualBase = nowMs;
  }
};

State& S() {
  static State s;
  return s;
}

}  // namespace

int64_t MonoMs() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().NowUs() / 1000;
}

void WallTimeval(int64_t* sec, int64_t* usec) {
  int64_t us;
  {
    std::lock_guard<std::mutex> g(S().lock);
    // The wall clock is read once at start and moved by virtual time, so later changes to the
    // system's clock don't show here.
    us = S().wallBaseUs + S().NowUs();
  }
  if (sec) *sec = us / 1000000;
  if (usec) *usec = us % 1000000;
}

time_t Wall() {
  int64_t sec = 0;
  WallTimeval(&sec, nullptr);
  return time_t(sec);
}

int64_t RealMs(int64_t virtualMs) {
  if (virtualMs <= 0) return 0;
  // Scale takes the lock, which is not recursive, so RealMs must not be called with it held.
  double s = Scale();
  // Rounded up, so that a real wait never ends before its virtual time-out.
  int64_t r = int64_t(std::ceil(double(virtualMs) / s));
  return r < 1 ? 1 : r;
}

void SleepMs(int64_t ms) {
  if (ms <= 0) return;
  {
    std::lock_guard<std::mutex> g(S().lock);
    if (S().manual) {
      S().offset += ms;
      return;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(RealMs(ms)));
}

int Poll(struct pollfd* fds, nfds_t nfds, int timeoutMs) {
  bool manual;
  void (*hook)();
  {
    std::lock_guard<std::mutex> g(S().lock);
    manual = S().manual;
    hook = manual ? S().pollHook : nullptr;
  }
  // Runs after the lock is released, since a hook may call AdvanceForTesting, which takes it.
  if (hook) hook();
  // A wait without limit blocks in real time even on the manual clock.
  if (timeoutMs < 0) return ::poll(fds, nfds, -1);
  if (manual) {
    // A signal can interrupt even a poll that does not wait; as on the real
    // clock, the caller only sees input or its time-out.
    int rc;
    do rc = ::poll(fds, nfds, 0);
    while (rc < 0 && errno == EINTR);
    // Nothing was ready, so the whole time-out counts as passed at once.
    if (rc == 0) AdvanceForTesting(timeoutMs);
    return rc;
  }
  int64_t deadline = MonoMs() + timeoutMs;
  for (;;) {
    // Worked out anew each round, so that a signal or an early return of poll neither extends nor
    // shortens the virtual time-out.
    int64_t left = deadline - MonoMs();
    int rc = ::poll(fds, nfds, left <= 0 ? 0 : int(RealMs(left)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0 && left > 0 && MonoMs() < deadline) continue;
    return rc;
  }
}

double Scale() {
  std::lock_guard<std::mutex> g(S().lock);
  return S().scale;
}

void SetScaleForTesting(double virtualPerReal) {
#ifdef WQSDV_EMULATED_HOST
  std::lock_guard<std::mutex> g(S().lock);
  S().Rebase();
  S().scale = virtualPerReal < 1.0 ? 1.0 : virtualPerReal;
#else
  (void)virtualPerReal;
#endif
}

void SetManualForTesting(bool manual) {
#ifdef WQSDV_EMULATED_HOST
  std::lock_guard<std::mutex> g(S().lock);
  S().Rebase();
  S().manual = manual;
#else
  (void)manual;
#endif
}

void AdvanceForTesting(int64_t ms) {
#ifdef WQSDV_EMULATED_HOST
  std::lock_guard<std::mutex> g(S().lock);
  S().offset += ms;
#else
  (void)ms;
#endif
}

void SetPollHookForTesting(void (*hook)()) {
#ifdef WQSDV_EMULATED_HOST
  std::lock_guard<std::mutex> g(S().lock);
  S().pollHook = hook;
#else
  (void)hook;
#endif
}

}  // namespace qvsrv::clk
