/*
 * Runs the daemon from start-up to shutdown. wqsd_main checks for the driver and a supported
 * server, sets up the SNMP library as an AgentX sub-agent, starts the MIB modules and then stays
 * in agent_main_loop until a signal, a flag file or a failed library pass ends it. The signal
 * handler and the loop share wqsd_running and g_signal. The loop's result, 1 for a restart and 0
 * otherwise, becomes the exit status after the modules and the library are shut down.
 */
#include "wqsd.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include "entity.h"
#include "hostinfo.h"
#include "kepchannel.h"
#include "kepstatus.h"
#include "modules.h"
#include "nvram.h"
#include "pcidb.h"
#include "platform/clock.h"
#include "platform/hostroot.h"
#include "smbiosrecords.h"
#include "trapcopy.h"
#include "wqsfiles.h"
#include "wqsglue.h"
#include "wqslog.h"
#include "xrtHost.h"

volatile sig_atomic_t wqsd_running = 0;

namespace {

// Keeps the signal's number for wqsd_stopping and the closing log line. It stays 0 when a flag
// file ends the loop.
volatile sig_atomic_t g_signal = 0;
constexpr int kSupportRetries = 3;

// Only stores to sig_atomic_t objects, which a handler may do; logging and clean-up wait until the
// loop has returned.
void SignalHandler(int sig) {
  g_signal = sig;
  wqsd_running = 0;
}

void InstallSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a signal ends the library's wait at once.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

// The flag is removed as it is read, so one request is acted on once and a restarted daemon does
// not meet it again.
bool FlagTaken(const char* path) {
  if (!wqs_root_flag_exists(path)) return false;
  wqs_remove_flag(path);
  return true;
}

// Closes from the top down to 3, leaving standard input, output and error. A limit of 1024 closes
// 1023 to 3; an unknown or unlimited one counts as 1024, and 65536 caps the number of close calls.
void CloseInheritedDescriptors() {
  struct rlimit rl;
  long top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 1024;
  if (top > 65536) top = 65536;
  for (long fd = top - 1; fd >= 3; --fd) ::close(int(fd));
}

// An emulated host keeps the library's configuration, state and MIB files
// under its root (none by default: the daemon needs no MIB files).
void EmulatedSnmpPaths() {
  if (!qvsrv::host::Emulated()) return;
  if (!std::getenv("MIBS")) ::setenv("MIBS", "", 1);
  if (!std::getenv("MIBDIRS")) ::setenv("MIBDIRS", qvsrv::host::HostPath("/usr/share/snmp/mibs").c_str(), 1);
  if (!std::getenv("SNMPCONFPATH")) ::setenv("SNMPCONFPATH", qvsrv::host::HostPath("/etc/snmp").c_str(), 1);
  if (!std::getenv("SNMP_PERSISTENT_DIR"))
    ::setenv("SNMP_PERSISTENT_DIR", qvsrv::host::HostPath("/var/lib/snmp").c_str(), 1);
}

}  // namespace

bool wqsd_stopping() { return g_signal != 0; }

bool check_restart_request() {
  if (!FlagTaken(kRestartFile)) return false;
  info_message("  Detected change in Periodic Trap Logging Interval. Restarting wqsd ....\n");
  return true;
}

bool check_shutdown_request() {
  if (!FlagTaken(kShutdownFile)) return false;
  info_message("Detected wqs shutdown request. . .\n");
  return true;
}

namespace {

// The flag files are an operator's switch: they are looked at before the
// first pass and then after the library's pass at most once a second of the
// loop, however many passes the requests make; the restart flag before the
// shutdown flag, so that a restart wins. A pass that leaves them for later
// sets a one-shot alarm for when they are due, so that the loop still sees
// them in time when the requests stop.
constexpr int64_t kFlagCheckMs = 1000;

// True while an alarm is pending, so that passes within the same second do not pile up alarms.
bool g_flagAlarmSet = false;

// Does no work of its own: the alarm's expiry is what ends the library's wait, and the loop then
// looks at the flags.
void FlagAlarm(unsigned int, void*) { g_flagAlarmSet = false; }

void SetFlagAlarm(int64_t dueInMs) {
  if (g_flagAlarmSet) return;
  int64_t ms = qvsrv::clk::RealMs(std::max<int64_t>(1, dueInMs));
  // Splits milliseconds into seconds and microseconds: 1500 gives 1 and 500000. A failed
  // registration returns 0, so the next early pass tries again.
  struct timeval t = {time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
  g_flagAlarmSet = snmp_alarm_register_hr(t, 0, FlagAlarm, nullptr) != 0;
}

// Closes the socket when the proxy has stopped, and connects when the proxy runs but the socket is
// missing or marked as not connected. The loop calls it with the flag checks, so a failing connect
// is repeated at most once a second.
void ReverseTrapSocketUpkeep() {
  if (!is_rvlrev_running()) {
    if (rvld_rev_fd != -1) {
      rvld_rev_close();
      info_message("wqsd: Disconnected from RVL Reverse Proxy.\n");
    }
  } else if (rvld_rev_fd == -1 || rvld_rev_connected == -1) {
    rvld_rev_connect();
  }
}

}  // namespace

int agent_main_loop() {
  if (!wqsd_running) return 0;
  if (check_restart_request()) return 1;
  int64_t looked = qvsrv::clk::MonoMs() - kFlagCheckMs;  // the first pass looks at them
  // Each completed pass runs one rotation slot, and the counter wraps to 0 after kRotationSlots -
  // 1, which spreads the periodic work over the passes.
  for (int counter = 0; wqsd_running; counter = (counter + 1) % kRotationSlots) {
    if (agent_check_and_process(1) < 0 || !wqsd_running) return 0;
    int64_t now = qvsrv::clk::MonoMs();
    if (now - looked >= kFlagCheckMs) {
      looked = now;
      if (check_restart_request()) return 1;
      if (check_shutdown_request()) return 0;
      ReverseTrapSocketUpkeep();
    } else {
      // With the last look at 5000 ms and the time now 5400 ms, the alarm is set for 600 ms.
      SetFlagAlarm(looked + kFlagCheckMs - now);
    }
    run_rotation_slot(counter);
  }
  return 0;
}

int wqsd_main() {
  uint32_t type = 0;
  bool vnic = DetectKEP_wqs_retry(kWqsHostAppId, &type);
  set_vnic_controller(vnic);
  info_message("WQSD: checking for kep7 returned %s", vnic ? "true" : "false");
  if (!vnic && !kep_driver_present()) {
    info_message("wqsd: ERROR: Missing kep driver.\n");
    return 0;
  }
  // Comes before the later set-up steps, since it would also close any descriptor they had opened.
  CloseInheritedDescriptors();
  init_debug_switch();
  init_vnic_handles();
  snmp_disable_log();
  // Set before the handlers are installed; the other way round, a signal arriving in between would
  // have its 0 overwritten.
  wqsd_running = 1;
  InstallSignals();

  bool supported = check_system_supported() != 0;
  if (supported) {
    info_message("vyr11 wqsd ver %s: Supported Vyr11 server detected.", kWqsdVersion);
  } else {
    for (int n = 1; n <= kSupportRetries && !supported; ++n) {
      info_message("Checking if system is supported, sleeping for 10 seconds before Retry %d ...", n);
      qvsrv::clk::Sleep(10);
      supported = check_system_supported() != 0;
      if (supported)
        info_message("Vyr11 wqsd ver %s: Supported Vyr11 server detected on retry %d.", kWqsdVersion, n);
      else
        info_message("Finished retry %d", n);
    }
    if (!supported) {
      info_message("Vyr11 wqsd ver %s: Server not supported.", kWqsdVersion);
      return 0;
    }
  }

  SmBiosInit();
  if (init_pci_library() < 0) info_message(" PCI initialization failed. Some functionality may not exist.");
  init_sw_installed_table();
  std::error_code ec;
  // The error code overload keeps a failure from throwing; start-up goes on without the directory.
  std::filesystem::create_directories(qvsrv::host::HostPath(kEntMibDir), ec);

  // The library reads these variables while it initialises, so they must be set before init_agent
  // and init_snmp.
  EmulatedSnmpPaths();
  std::string socketSpec = wqsd_agentx_transport(qvsrv::host::HostPath(kAgentXSocket));
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, socketSpec.c_str());
  // Role 1 makes this process a sub-agent; like the socket, it has to be chosen before init_agent.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_LOG_TIMESTAMP, 1);
  wqsd_enable_snmp_log();
  info_message("wqsd ver %s is running...\n", kWqsdVersion);
  // Cleared before init_mib_modules, so that no status set by a module is wiped.
  std::memset(xrtHostMibStatusArray, 0, sizeof xrtHostMibStatusArray);
  std::memset(xrtHostMibHealthStatusArray, 0, sizeof xrtHostMibHealthStatusArray);

  init_agent("wqsd");
  // The library counts this time-out in microseconds, so it is 120 seconds.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT, 120000000);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 15);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, 5);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, 2);
  init_snmp("wqsd");
  init_mib_modules();
  send_easy_trap(0, 0);
  info_message("---- wqsd done with initialize...\n");

  int status = agent_main_loop();
  if (g_signal) info_message("wqsd: SignalHandler: Received signal %d.", int(g_signal));
  // The modules go first, while the library they registered with is still up.
  deinit_mib_modules();
  snmp_shutdown("wqsd");
  if (rvld_rev_fd != -1) rvld_rev_close();
  info_message("wqsd ver %s: wqsd has shutdown.", kWqsdVersion);
  return status;
}
