// zuldv: the health-log daemon. Registers with the controller's health log,
// writes the one-time event records, then every 15 s watches its restart
// file and writes the usage records at the NVRAM intervals.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bblib.h"
#include "channel/chif.h"
#include "hostinfo.h"
#include "kepchannel.h"
#include "kepstatus.h"
#include "nvram.h"
#include "pcidb.h"
#include "pipemsg.h"
#include "platform/clock.h"
#include "platform/hostroot.h"
#include "smbiosrecords.h"
#include "wqsfiles.h"
#include "wqsglue.h"
#include "wqslog.h"
#include "zulhttps.h"
#include "zulrecords.h"
#include "zulreg.h"
#include "zulsvc.h"

ZulServices& ZulHostServices();

namespace {

constexpr int kPassSeconds = 15;
constexpr int kHoldOffSeconds = 300;
constexpr int kTokenWaitMs = 120000;

volatile sig_atomic_t g_running = 0;
volatile sig_atomic_t g_signal = 0;
// Written by the signal handler, so that the loop's waits end at once.
int g_wake[2] = {-1, -1};

// Only stores and wakes the loop: the loop logs the signal after its pass.
extern "C" void SignalHandler(int sig) {
  g_signal = sig;
  g_running = 0;
  int saved = errno;
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);
  errno = saved;
}

// Sleeps the loop's seconds (virtual time); a stop signal ends the wait.
void PassSleep(int seconds) {
  if (!g_running) return;
  struct pollfd p = {g_wake[0], POLLIN, 0};
  if (g_wake[0] < 0) qvsrv::clk::Sleep(unsigned(seconds));
  else qvsrv::clk::Poll(&p, 1, seconds * 1000);
}

std::string VnicAddress() { return vnic_service_address(); }
int VnicPort() { return vnic_service_port(); }

// The token the forward proxy writes to the token pipe (text and one zero
// byte); empty on any failure. The pipe must be ours (root) with mode 0600.
std::string receive_session_token() {
  char buf[256] = {};
  forced_message("zuld: Waiting for session token from rvld...");
  if (!proxy::make_token_fifo(proxy::kTokenPipePath)) {
    forced_message("zuld: Failed to open FIFO: %s", std::strerror(errno));
    return "";
  }
  forced_message("zuld: Opening FIFO for reading (will wait for writer)...");
  int fd = proxy::OpenFifo(proxy::kTokenPipePath, O_RDONLY);
  if (fd < 0) {
    forced_message("zuld: Failed to open FIFO: %s", std::strerror(errno));
    return "";
  }
  forced_message("zuld: FIFO opened successfully, reading token...");
  long n = proxy::ReadText(fd, buf, sizeof buf - 1, kTokenWaitMs);
  ::close(fd);
  if (n <= 0) {
    if (errno == ETIMEDOUT) forced_message("zuld: Timeout waiting for token");
    else forced_message("zuld: Read returned %zd: %s", ssize_t(n), std::strerror(errno));
    proxy::WipeBytes(buf, sizeof buf);
    return "";
  }
  std::string token(buf, ::strnlen(buf, size_t(n)));
  proxy::WipeBytes(buf, sizeof buf);
  forced_message("zuld: Successfully received token of length %zu", token.size());
  return token;
}

// Takes a token from the pipe into the library; false when none came.
bool take_token() {
  std::string token = receive_session_token();
  if (token.empty()) {
    forced_message("zuld: No token received, exiting.");
    return false;
  }
  forced_message("zuld: Received token from RVLD");
  bool ok = SetAuthTokenBBLib(token.c_str());
  proxy::WipeBytes(token.data(), token.size());
  forced_message("zuld: SetAuthTokenBBLib returned %d", ok ? 1 : 0);
  return ok;
}

// The health log answered that the session is gone: a new token from the
// forward proxy. The state change is logged once, however many passes it
// takes; false when no token came (or a stop signal ended the wait).
bool renew_session(bool* lost) {
  if (!*lost) forced_message("zuld: health log refused the session, waiting for a new token from rvld...");
  *lost = true;
  return take_token();
}

bool check_zuld_restart_request() {
  struct stat st;
  if (::lstat(qvsrv::host::HostPath(kZuldRestartFile).c_str(), &st) != 0) return false;
  forced_message(
      "Quillon Logger:  Detected change in periodic CPU Usage or Volume Usage Logging Interval. Need to restart zuld "
      "....\n");
  wqs_remove_flag(kZuldRestartFile);
  return true;
}

}  // namespace

int main() {
  SetZulServices(&ZulHostServices());
  uint32_t type = 0;
  bool vnic = DetectKEP_wqs_retry(kWqsHostAppId, &type);
  forced_message("zuld: checking for kep7 returned %s", vnic ? "true" : "false");
  set_vnic_controller(vnic);
  if (vnic) {
    forced_message("zuld: kep7 detected.\n");
    forced_message("zuld: Waiting for token from rvld...");
    SetZulHttpRoad({VnicAddress, VnicPort, ZulHttpsSend});
    if (!take_token()) return 1;
  } else {
    if (!kep_driver_present()) {
      forced_message("zuld: ERROR: Missing kep driver.\n");
      return 0;
    }
    ChifInitialize(nullptr);
  }

  g_running = 1;
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa = {};
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  init_debug_switch();
  if (!check_system_supported()) {
    forced_message("vyr11 zuld:  Server not supported.");
    return 0;
  }
  forced_message("vyr11 zuld:  Supported Vyr11 server detected.");

  ZulUsageState& u = ZulUsage();
  u = ZulUsageState{};
  u.cpuInterval = getIntervalEV(9);
  u.diskInterval = getIntervalEV(10);
  forced_message("Quillon Logger is running...\n");
  SmBiosInit();
  init_pci_library();
  init_sw_installed_table();

  ZulReg().reset = 0;
  log_one_time_records();
  // One-time records cut short by a lost session are written again once a
  // new token has come.
  bool oneTimeDue = vnic && BbSessionExpired();
  bool sessionLost = false;
  if (u.cpuInterval != 0)
    forced_message("Current CPU and Memory Usage periodic logging interval to ZUL is [%d] seconds.\n",
                   int(u.cpuInterval));
  if (u.diskInterval != 0)
    forced_message("Current Logical Disk Usage periodic logging interval to ZUL is [%d] seconds.\n",
                   int(u.diskInterval));

  // The record writers' command outputs are freed; give the pages back
  // before the daemon settles into its loop.
  malloc_trim(0);
  int cpuHold = kHoldOffSeconds, diskHold = kHoldOffSeconds;
  int64_t cpuElapsed = 0, diskElapsed = 0;
  int status = 0;
  while (g_running) {
    if (check_zuld_restart_request()) {
      status = 1;
      break;
    }
    PassSleep(kPassSeconds);
    if (!g_running) break;
    bool wrote = false;
    if (u.cpuInterval != 0) {
      cpuElapsed += kPassSeconds;
      if (cpuHold > 0) cpuHold -= kPassSeconds;
    }
    if (u.diskInterval != 0) {
      diskElapsed += kPassSeconds;
      if (diskHold > 0) diskHold -= kPassSeconds;
    }
    if (vnic && BbSessionExpired()) {
      if (!renew_session(&sessionLost)) {
        status = g_signal ? 0 : 1;
        break;
      }
      if (oneTimeDue) {
        log_one_time_records();
        oneTimeDue = BbSessionExpired();
      }
    }
    if (!get_bb_status()) {
      forced_message("Kep ZUL status check failed.\n");
      PassSleep(60);
      if (!g_running) break;
      forced_message("Attempting to re-register with Kep ZUL...\n");
      if (ZulReg().reset) {
        ZulReg().reset = 0;
        free_volume_list();
      }
      // On the HTTPS road a registration that fails after a reset (or an
      // answer that refused the session) takes a new token from the proxy.
      if (vnic && (BbSessionExpired() || !InitFeeders())) {
        if (!renew_session(&sessionLost)) {
          status = g_signal ? 0 : 1;
          break;
        }
      }
      log_one_time_records();
      oneTimeDue = vnic && BbSessionExpired();
      cpuElapsed = diskElapsed = 0;
      wrote = true;
    }
    if (cpuHold <= 0 && u.cpuInterval != 0 && cpuElapsed >= int64_t(u.cpuInterval)) {
      log_os_usage();
      log_memory_usage();
      log_proc_usage();
      cpuElapsed = 0;
      wrote = true;
    }
    if (u.diskInterval != 0 && diskHold <= 0 && diskElapsed >= int64_t(u.diskInterval)) {
      log_vol_info();
      log_vol_usage();
      diskElapsed = 0;
      wrote = true;
    }
    if (wrote) malloc_trim(0);
    if (wrote && sessionLost && !BbSessionExpired()) {
      sessionLost = false;
      forced_message("zuld: health log accepts the new session");
    }
  }
  if (g_signal) info_message("zuld: SignalHandler: Received signal [%d].", int(g_signal));
  free_volume_list();
  forced_message("Quillon Logger:  Shutting down....\n");
  log_os_shutdown();
  mark_registration_reset(0);
  deinit_sw_installed_table();
  deinit_pci_library();
  SmBiosDeinit();
  return status;
}
