// Sending traps in a row on the AgentX session. The master answers every
// Notify PDU; a sub-agent that sends the next trap without reading what the
// master sent meanwhile fills the socket both ways, and then neither side
// reads again. So every trap is followed by an agent pass that reads what the
// master sent; while an answer is due it waits for one, at most
// kTrapPassWaitMs, and not at all once the daemon is stopping.
#pragma once
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

constexpr int kTrapPassWaitMs = 100;

// The agent pass after a trap (see above).
void wqsd_trap_pass();

// Traps raised where no agent pass may run (inside the agent's answer to a
// request, or while the module's data are locked), sent in order later, each
// followed by wqsd_trap_pass().
class TrapQueue {
 public:
  // send puts one trap on the agent's sessions; the queue frees the bindings.
  explicit TrapQueue(std::function<void(int specific, netsnmp_variable_list* vars)> send) : send_(std::move(send)) {}
  ~TrapQueue() { Clear(); }
  TrapQueue(const TrapQueue&) = delete;
  TrapQueue& operator=(const TrapQueue&) = delete;

  // Takes the bindings.
  void Add(int specific, netsnmp_variable_list* vars) { held_.emplace_back(specific, vars); }
  // Sends them from a one-shot alarm of the next agent pass.
  void SendLater();
  // Sends them now, traps added meanwhile too; nothing when the queue is
  // already being sent further up the stack (that loop takes them). The
  // number sent.
  size_t Send();
  size_t Size() const { return held_.size(); }
  // Drops them (and the alarm).
  void Clear();
  // The bindings of the held traps in order (tests).
  const std::deque<std::pair<int, netsnmp_variable_list*>>& Held() const { return held_; }

 private:
  static void Alarm(unsigned int, void* self);

  std::function<void(int, netsnmp_variable_list*)> send_;
  std::deque<std::pair<int, netsnmp_variable_list*>> held_;
  unsigned alarm_ = 0;
  bool sending_ = false;
};
