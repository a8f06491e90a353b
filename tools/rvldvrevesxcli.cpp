// rvldvrevesxcli: the esxcli plug-in that switches reverse SNMP mode
// ("JTHVM6") and reports it and the reverse proxy service.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "esxclixml.h"
#include "kepstatus.h"
#include "nvram.h"
#include "platform/clock.h"
#include "platform/hostroot.h"
#include "wqsfiles.h"
#include "wqslog.h"

namespace {

constexpr const char* kRvlRevRestartFile = "/opt/wqsdv/tmp/rvlrevrestart.text";
constexpr const char* kHostSnmpFile = "/etc/vmware/snmp.xml";

void print_not_supported() {
  info_message("RVL is not supported on this system.\n");
  print_esxcli_result("RVL is not supported on this system.");
}

void touch_rvlrev_restart() { wqs_touch_flag(kRvlRevRestartFile); }

// True when a piece (at most 4095 characters of a line) of the host's SNMP
// agent configuration holds "<enable>true".
bool host_snmp_enabled() {
  FILE* f = std::fopen(qvsrv::host::HostPath(kHostSnmpFile).c_str(), "r");
  if (!f) return false;
  char piece[4096];
  bool on = false;
  while (!on && std::fgets(piece, sizeof piece, f)) on = std::strstr(piece, "<enable>true") != nullptr;
  std::fclose(f);
  return on;
}

// Answer texts of one option; an untouched text is passed as absent.
struct Answer {
  char text[3][256] = {};
  bool set[3] = {};
  void Put(int i, const char* t) {
    std::snprintf(text[i], sizeof text[i], "%s", t);
    set[i] = true;
  }
  void Print() {
    print_esxcli_result(text[0], set[1] ? text[1] : nullptr, set[2] ? text[2] : nullptr);
    *this = Answer();
  }
};

int Status(Answer& a) {
  uint8_t mode = getRevModeConfig();
  a.Put(0, mode ? "RVL Reverse Mode is Enabled" : "RVL Reverse Mode is Disabled");
  a.Put(1, is_rvlrev_running() ? "\nRVL Reverse Proxy Service is running.\n"
                               : "\nRVL Reverse Proxy Service is not running.\n");
  a.Print();
  return mode;
}

int Disable(Answer& a) {
  info_message("esxcli: Disable and stop RVL Reverse Proxy Service.\n");
  uint8_t mode = getRevModeConfig();
  a.Put(0, is_rvlrev_running() ? "Stopping RVL Reverse Proxy Service..." : "RVL Reverse Proxy Service is Not Running");
  // The running flag is absent while the listener pauses or after it ended,
  // yet the controller side may still run: ask both sides to stop either way
  // (the daemon clears stale stop flags at its start).
  request_rvlrev_stop();
  clear_rvlrev_running();
  if (mode == 0) {
    a.Put(1, "\nRVL Reverse Mode is already disabled.\n");
    a.Print();
    return 0;
  }
  a.Put(1, "\nDisabling RVL Reverse Mode...");
  for (int attempt = 0; attempt < 3; ++attempt) {
    setRevModeConfig(0);
    qvsrv::clk::SleepMs(1000);
    if (getRevModeConfig() == 0) {
      a.Put(2, "\nRVL Reverse Mode is now disabled.\n");
      a.Print();
      return 0;
    }
  }
  a.Put(2, "\nFailed to disable RVL Reverse Mode.  Please try again later.\n");
  a.Print();
  return 0;
}

// Returns true when the run goes on with the next option (*result holds the
// switch result), false when it ends with exit status 0.
bool Enable(Answer& a, int* result) {
  uint8_t mode = getRevModeConfig();
  bool running = is_rvlrev_running();
  int switched = 0;
  if (mode) {
    a.Put(0, "RVL Reverse Mode is already enabled");
    if (running) {
      a.Put(1, "\nRVL Reverse Proxy Service is already running.\n");
      a.Print();
      return false;
    }
  } else if (!host_snmp_enabled()) {
    const char* t = "ESXi Host SNMP disabled. Cannot enable and run RVL Reverse Proxy.";
    a.Put(0, t);
    info_message("%s\n", t);
    a.Print();
    return false;
  } else {
    a.Put(0, "Enabling RVL Reverse Mode...");
    bool on = false;
    for (int attempt = 0; attempt < 3 && !on; ++attempt) {
      switched = setRevModeConfig(1);
      qvsrv::clk::SleepMs(1000);
      on = getRevModeConfig() != 0;
    }
    if (!on) {
      a.Put(1, "\nFailed to enable RVL Reverse Mode.  Please try again later.\n");
      a.Print();
      return false;
    }
  }
  a.Put(1, "\nWQS will be restarted within 2 minutes to start RVL Reverse Proxy Service...\n");
  a.Print();
  touch_rvlrev_restart();
  *result = switched;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!check_system_supported()) {
    print_not_supported();
    std::fflush(stdout);
    return 0;
  }
  Answer a;
  int result = 0;
  for (int c; (c = getopt(argc, argv, "DCE")) != -1;) {
    switch (c) {
      case 'C': {
        int mode = Status(a);
        std::fflush(stdout);
        return mode;
      }
      case 'D':
        Disable(a);
        std::fflush(stdout);
        return 0;
      case 'E':
        if (!Enable(a, &result)) {
          std::fflush(stdout);
          return 0;
        }
        break;
      default:
        break;  // the option scanner has reported it
    }
  }
  std::fflush(stdout);
  return result;
}
