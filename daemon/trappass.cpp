/*
 * Sends held traps one at a time and runs an agent pass after each, so that the master's answers
 * are read in between. SendLater defers this to an alarm, whose callback calls Send.
 */
#include "trappass.h"

#include <cerrno>

#include "wqsd.h"

namespace {

void WaitBound(unsigned int, void* expired) { *static_cast<bool*>(expired) = true; }

}  // namespace

void wqsd_trap_pass() {
  long due = wqsd_agentx_unanswered();
  if (due == 0 || wqsd_stopping()) {
    agent_check_and_process(0);
    return;
  }
  // Blocking passes until one more answer came (one that never comes holds
  // no later trap) or the bound's alarm ends the wait.
  bool expired = false;
  // 100 ms becomes 0 seconds and 100000 microseconds.
  struct timeval bound = {kTrapPassWaitMs / 1000, kTrapPassWaitMs % 1000 * 1000};
  unsigned alarm = snmp_alarm_register_hr(bound, 0, WaitBound, &expired);
  if (alarm == 0) expired = true;
  do {
    if (agent_check_and_process(1) < 0 && errno != EINTR) break;
  } while (!expired && !wqsd_stopping() && wqsd_agentx_unanswered() >= due);
  // The alarm points at a local variable, so it must not outlive this call.
  if (!expired) snmp_alarm_unregister(alarm);
}

void TrapQueue::SendLater() {
  if (alarm_ || held_.empty()) return;
  struct timeval soon = {0, 1000};
  alarm_ = snmp_alarm_register_hr(soon, 0, Alarm, this);
}

void TrapQueue::Alarm(unsigned int, void* self) {
  auto* q = static_cast<TrapQueue*>(self);
  // The one-shot alarm has fired; clearing its id lets SendLater arm a new one.
  q->alarm_ = 0;
  q->Send();
}

size_t TrapQueue::Send() {
  if (sending_) return 0;
  sending_ = true;
  size_t n = 0;
  while (!held_.empty()) {
    auto [specific, vars] = held_.front();
    // Taken off first, so that a Clear during the pass below cannot free these bindings again.
    held_.pop_front();
    send_(specific, vars);
    snmp_free_varbind(vars);
    ++n;
    wqsd_trap_pass();
  }
  sending_ = false;
  return n;
}

void TrapQueue::Clear() {
  for (auto& held : held_) snmp_free_varbind(held.second);
  held_.clear();
  if (alarm_) snmp_alarm_unregister(alarm_);
  alarm_ = 0;
}
