// The WebSocket road of the controller channel (newest controller): one TLS
// connection per slot, all in one libwebsockets client context that lives
// while a slot is in use (contexts of the library that overlap lose their
// certificate stores when destroyed).
#include <libwebsockets.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kepchannel.h"
#include "platform/clock.h"
#include "platform/hostroot.h"
#include "wqslog.h"

namespace {

constexpr const char* kProtocol = "protocol-vnic";
constexpr const char* kPath = "/wss/wqs";
constexpr const char* kOrigin = "origin";
constexpr const char* kKepCa = "/etc/kep-ca.pem";
constexpr const char* kBmcCa = "/etc/bmc-ca.pem";
constexpr int kStepMs = 1000;
constexpr int kOpenMs = 30000;   // connection, TLS and upgrade
constexpr int kWriteMs = 30000;  // the frame leaves
constexpr int kReadMs = 30000;   // the reply of readMP_vNIC
constexpr int kReadrSteps = 5;

struct VnicHandle {
  int fd = -1;
  lws_context* context = nullptr;
  lws* wsi = nullptr;
  bool inUse = false;
  unsigned char sendArea[kVnicReserved + kWqsMaxPacket];
  int txLen = 0;
  int writeDone = 0;
  int rxReady = 0;
  bool failed = false;
  bool closed = false;
  bool established = false;
  bool txPending = false;
  bool rxOverflow = false;
  bool wrote = false;  // the pending request left as a frame
  bool drained = false;  // no whole message left in the TLS layer since the last service
  unsigned char receiveArea[kVnicReserved + kVnicReceiveArea];
  long rxLen = 0;
  // Whole messages received and not read yet (several can come in one
  // service step); an empty one stands for a message too long to keep.
  std::deque<std::vector<unsigned char>> inbox;
  lws_sorted_usec_list_t wake;
  std::string address;
};

VnicHandle g_slots[kVnicSlots];
lws_context* g_context = nullptr;
std::string g_kepCa;  // the CA file path the context was made with
volatile sig_atomic_t* g_runningFlag = nullptr;
std::string g_token;
bool g_tokenSet = false;

void ClearSlot(VnicHandle& h) {
  h.fd = -1;
  h.context = nullptr;
  h.wsi = nullptr;
  h.inUse = false;
  h.txLen = 0;
  h.writeDone = h.rxReady = 0;
  h.failed = h.closed = h.established = h.txPending = h.rxOverflow = h.drained = false;
  h.rxLen = 0;
  h.inbox.clear();
  std::memset(h.sendArea, 0, sizeof h.sendArea);
  std::memset(h.receiveArea, 0, sizeof h.receiveArea);
  std::memset(&h.wake, 0, sizeof h.wake);
  h.address.clear();
}

// The slot in use for fd, null when none.
VnicHandle* SlotOfFd(int fd) {
  for (VnicHandle& h : g_slots)
    if (h.inUse && h.fd == fd && fd >= 0) return &h;
  return nullptr;
}

VnicHandle* get_handle(int fd) {
  VnicHandle* h = SlotOfFd(fd);
  if (!h) info_message("Couldn't get handle from fd %d\n", fd);
  return h;
}

VnicHandle* SlotOf(lws* wsi) { return wsi ? static_cast<VnicHandle*>(lws_get_opaque_user_data(wsi)) : nullptr; }

void lws_log_emit(int level, const char* line) {
  if (level == LLL_ERR)
    trace_message(" ERROR: %s\n", line);
  else if (level == LLL_WARN)
    trace_message(" WARNING: %s\n", line);
  else
    trace_message(" INFO: %s\n", line);
}

int g_stepTimeouts = 0;

void Wake(lws_sorted_usec_list_t*) {}

// One service step of at most stepMs (virtual): a wake timer ends the wait.
// The timer is at least 1 ms off: one already due would fire before the
// library's wait and leave that wait without an end.
void Step(VnicHandle& h, int64_t stepMs) {
  lws_usec_t us = std::max<lws_usec_t>(1000, lws_usec_t(qvsrv::clk::RealMs(stepMs)) * 1000);
  lws_usec_t end = lws_now_usecs() + us;
  lws_sul_schedule(h.context, 0, &h.wake, Wake, us);
  h.drained = false;
  lws_service(h.context, 0);
  lws_sul_cancel(&h.wake);
  if (lws_now_usecs() >= end) ++g_stepTimeouts;
}

// Services what the TLS layer holds already decrypted (its socket may stay
// quiet) without waiting, pass after pass while that brings whole messages
// (each pass reads at most one buffer per connection). Input on the socket
// itself is left to the caller's poll.
void TakeReady(VnicHandle& h) {
  for (int pass = 0; pass < kVnicSlots * 4 && h.context && h.wsi; ++pass) {
    size_t before = h.inbox.size();
    if (lws_service_adjust_timeout(h.context, 1, 0) == 0) lws_service(h.context, -1);
    if (h.inbox.size() == before) {
      h.drained = true;
      break;
    }
  }
}

// Services until done() or the time-out; false at the time-out.
template <class Done>
bool ServiceUntil(VnicHandle& h, int64_t timeoutMs, Done done) {
  int64_t deadline = qvsrv::clk::MonoMs() + timeoutMs;
  while (!done()) {
    int64_t left = deadline - qvsrv::clk::MonoMs();
    if (left <= 0) return false;
    Step(h, std::min<int64_t>(left, kStepMs));
  }
  return true;
}

void ConnectionLost() {
  if (g_runningFlag) *g_runningFlag = 0;
}

int lws_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
  (void)user;
  lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lws_log_emit);
  if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
    // The second CA file, and the address connected to as the name to verify.
    SSL_CTX* ctx = static_cast<SSL_CTX*>(user);
    VnicHandle* h = wsi ? SlotOf(wsi) : nullptr;
    if (ctx) {
      std::string bmc = qvsrv::host::HostPath(kBmcCa);
      SSL_CTX_load_verify_locations(ctx, bmc.c_str(), nullptr);
    }
    (void)h;
    return 0;
  }
  VnicHandle* h = SlotOf(wsi);
  switch (reason) {
    case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
      if (!h) break;
      h->writeDone = h->rxReady = 1;
      h->failed = true;
      h->txPending = false;
      info_message("[lws_callback]: Connection error lws %s %d", in ? static_cast<const char*>(in) : "(null)",
                   in ? int(len) : 0);
      return 0;
    case LWS_CALLBACK_CLIENT_ESTABLISHED:
      if (!h) break;
      h->established = true;
      info_message("[lws_callback]: client established\n");
      // The TLS record buffers stay for the connection's life rather than
      // being freed and made again for every message.
      if (SSL* ssl = lws_get_ssl(wsi)) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
      lws_callback_on_writable(wsi);
      return 0;
    case LWS_CALLBACK_CLIENT_RECEIVE: {
      if (!h) break;
      if (lws_is_first_fragment(wsi)) {
        h->rxLen = 0;
        h->rxOverflow = false;
      }
      if (h->rxLen + long(len) > kVnicReceiveArea) {
        h->rxOverflow = true;
      } else if (len) {
        std::memcpy(h->receiveArea + kVnicReserved + h->rxLen, in, len);
        h->rxLen += long(len);
      }
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        if (h->rxOverflow)
          h->inbox.emplace_back();
        else
          h->inbox.emplace_back(h->receiveArea + kVnicReserved, h->receiveArea + kVnicReserved + h->rxLen);
        std::memset(h->receiveArea, 0, sizeof h->receiveArea);
        h->rxLen = 0;
        h->rxOverflow = false;
        h->rxReady = 1;
      }
      return 0;
    }
    case LWS_CALLBACK_CLIENT_WRITEABLE:
      if (!h) break;
      if (!h->txPending) {
        trace_message("[lws_callback]: Illegal Websocket Write");
        return 0;
      }
      h->txPending = false;
      if (lws_write(wsi, h->sendArea + kVnicReserved, size_t(h->txLen), LWS_WRITE_TEXT) < h->txLen) {
        h->failed = true;
        h->writeDone = 1;
        return -1;
      }
      h->wrote = true;
      h->writeDone = 1;
      return 0;
    case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER: {
      info_message("[lws_callback]: append handshake header\n");
      if (!g_tokenSet) return 0;
      unsigned char** p = static_cast<unsigned char**>(in);
      unsigned char* end = *p + len;
      if (lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("X-Auth-Token:"),
                                      reinterpret_cast<const unsigned char*>(g_token.c_str()), int(g_token.size()),
                                      p, end))
        return -1;
      return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
      if (!h) break;
      h->txPending = false;
      h->writeDone = h->rxReady = 1;
      h->closed = true;
      info_message("[lws_callback]: Connection closed %s %d", in ? static_cast<const char*>(in) : "", int(len));
      return 0;
    case LWS_CALLBACK_WSI_DESTROY:
      if (h && h->wsi == wsi) {
        h->wsi = nullptr;
        if (!h->failed) h->closed = true;
        h->writeDone = h->rxReady = 1;
      }
      return 0;
    default:
      return 0;
  }
  trace_message("Unable to get handle from wsi %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(wsi)));
  return 0;
}

const lws_protocols kProtocols[] = {
    {kProtocol, lws_callback, 0, kVnicReceiveArea, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Closes the slot's connection and frees the slot; the context goes with
// the last slot.
void ReleaseSlot(VnicHandle& h) {
  if (h.wsi) {
    lws* wsi = h.wsi;
    lws_set_opaque_user_data(wsi, nullptr);
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_SYNC);
  }
  ClearSlot(h);
  if (g_context && vnic_slots_in_use() == 0) {
    lws_context_destroy(g_context);
    g_context = nullptr;
  }
}

int ReadVnic(const char* name, int fd, void* buffer, int length, int64_t timeoutMs) {
  VnicHandle* h = get_handle(fd);
  if (!h) {
    trace_message("[%s]: Invalid fd", name);
    return -1;
  }
  bool came = h->context && ServiceUntil(*h, timeoutMs, [&] { return !h->inbox.empty() || h->rxReady != 0; });
  h->rxReady = 0;
  if (!came) {
    trace_message("%s: no reply within %lld ms\n", name, static_cast<long long>(timeoutMs));
    return 0;
  }
  if (h->inbox.empty()) {  // woken by a failure or the close
    if (h->failed || h->closed) ConnectionLost();
    return h->failed || h->closed ? -1 : 0;
  }
  std::vector<unsigned char> m = std::move(h->inbox.front());
  h->inbox.pop_front();
  // Messages the TLS layer holds already decrypted leave the socket quiet:
  // take them in now, so that vnic_input_waiting() sees them.
  if (!h->drained) TakeReady(*h);
  if (m.empty()) {
    trace_message("%s: reply longer than %d bytes dropped\n", name, kVnicReceiveArea);
    return -1;
  }
  if (!buffer || length <= 0) return 0;
  long got = long(m.size());
  int n = int(std::min<long>(length, got));
  if (got > length)
    trace_message("%s: recieved len %ld greater than expected recieve len %d\n", name, got, length);
  else if (got < length)
    trace_message("%s: recieved len %ld less than expected recieve len %d\n", name, got, length);
  std::memcpy(buffer, m.data(), size_t(n));
  OPENSSL_cleanse(m.data(), m.size());
  return n;
}

}  // namespace

void set_channel_running_flag(volatile sig_atomic_t* flag) { g_runningFlag = flag; }

void set_vnic_auth_token(const char* token) {
  if (!g_token.empty()) OPENSSL_cleanse(g_token.data(), g_token.size());
  g_token = token ? token : "";
  g_tokenSet = token != nullptr;
}

void init_vnic_handles() {
  for (VnicHandle& h : g_slots) ClearSlot(h);
}

int find_free_vnic_slot() {
  for (int i = 0; i < kVnicSlots; ++i)
    if (!g_slots[i].inUse) return i;
  return -1;
}

bool vnic_input_waiting(int fd) {
  VnicHandle* h = SlotOfFd(fd);
  return h && !h->inbox.empty();
}

int vnic_take_input(int fd, short revents) {
  VnicHandle* h = SlotOfFd(fd);
  if (!h) return -1;
  if (h->context && h->wsi && (revents & (POLLIN | POLLHUP | POLLERR))) {
    struct lws_pollfd pfd = {fd, POLLIN, short(revents & (POLLIN | POLLHUP | POLLERR))};
    lws_service_fd(h->context, &pfd);
    TakeReady(*h);
  }
  return !h->inbox.empty() || h->failed || h->closed || !h->wsi ? 1 : 0;
}

int vnic_step_timeouts() { return g_stepTimeouts; }

int vnic_slots_in_use() {
  int n = 0;
  for (VnicHandle& h : g_slots) n += h.inUse;
  return n;
}

int lws_create_socket() {
  int i = find_free_vnic_slot();
  if (i < 0) {
    info_message("Could not find a free lws handle\n");
    return -1;
  }
  VnicHandle& h = g_slots[i];
  ClearSlot(h);
  h.inUse = true;
  h.address = vnic_service_address();
  std::string kepCa = qvsrv::host::HostPath(kKepCa);
  std::string iface = vnic_host_address();

  if (g_context && g_kepCa != kepCa && vnic_slots_in_use() == 1) {
    lws_context_destroy(g_context);
    g_context = nullptr;
  }
  if (!g_context) {
    lws_set_log_level(LLL_ERR | LLL_WARN | LLL_NOTICE, lws_log_emit);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = kProtocols;
    info.gid = -1;
    info.uid = -1;
    // Only the two CA files vouch for the controller, not the system's store.
    info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    info.client_ssl_ca_filepath = kepCa.c_str();
    g_context = lws_create_context(&info);
    g_kepCa = kepCa;
  }
  h.context = g_context;
  if (!h.context) {
    trace_message("[lws_create_socket]: WS context is null\n");
    ClearSlot(h);
    return -1;
  }
  lws_client_connect_info ci;
  std::memset(&ci, 0, sizeof ci);
  ci.context = h.context;
  ci.address = h.address.c_str();
  ci.port = vnic_service_port();
  ci.path = kPath;
  // The certificate is checked against the address connected to.
  ci.host = h.address.c_str();
  ci.origin = kOrigin;
  ci.protocol = kProtocol;
  ci.ssl_connection = LCCSCF_USE_SSL;
  ci.iface = iface.empty() ? nullptr : iface.c_str();
  ci.pwsi = &h.wsi;
  ci.opaque_user_data = &h;
  lws* wsi = lws_client_connect_via_info(&ci);
  bool up = wsi != nullptr &&
            ServiceUntil(h, kOpenMs, [&] { return h.established || h.failed || h.closed || h.wsi == nullptr; }) &&
            h.established && !h.failed && !h.closed;
  int fd = up && h.wsi ? int(lws_get_socket_fd(h.wsi)) : -1;
  if (fd < 0) {
    info_message("[lws_create_socket]: connection to %s:%d failed\n", h.address.c_str(), ci.port);
    ReleaseSlot(h);
    return -1;
  }
  h.fd = fd;
  info_message("[lws_create_socket]: created vnic websocket %d\n", fd);
  return fd;
}

void close_vNIC_websocket(int fd) {
  if (fd == -1) {
    trace_message("Incorrect fd %d passed to close function.\n", fd);
    return;
  }
  VnicHandle* h = SlotOfFd(fd);
  if (!h) {
    trace_message("Incorrect handle found for fd %d in close function.\n", fd);
    return;
  }
  info_message("[close_vNIC_websocket]: %d\n", fd);
  ReleaseSlot(*h);
}

int writeMP_vNIC(int fd, const void* bytes, int length) {
  VnicHandle* h = get_handle(fd);
  if (!h) {
    trace_message("[writeMP_vNIC]: Invalid fd");
    return -1;
  }
  if (h->failed || h->closed || !h->wsi) {
    trace_message("[writeMP_vNIC]: LWS Connection fail");
    ConnectionLost();
    return -1;
  }
  if (!bytes || length == 0) return 0;
  if (length < 0 || length > kWqsMaxPacket) {
    trace_message("[writeMP_vNIC]: buffer to send is too large %d\n", length);
    return -1;
  }
  std::memset(h->sendArea, 0, sizeof h->sendArea);
  std::memcpy(h->sendArea + kVnicReserved, bytes, size_t(length));
  h->txLen = length;
  h->writeDone = 0;
  h->wrote = false;
  if (!lws_partial_buffered(h->wsi)) {
    // The frame goes at once: the library keeps what the socket does not
    // take and sends it on its own.
    h->writeDone = 1;
    h->wrote = lws_write(h->wsi, h->sendArea + kVnicReserved, size_t(length), LWS_WRITE_TEXT) >= length;
    if (!h->wrote) {
      h->failed = true;
      lws_set_timeout(h->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
  } else {
    // Part of an earlier frame is still held: this one waits for the
    // library's writeable round.
    h->txPending = true;
    lws_callback_on_writable(h->wsi);
  }
  bool done = ServiceUntil(*h, kWriteMs, [&] { return h->writeDone != 0; });
  bool sent = done && h->wrote;
  std::memset(h->sendArea, 0, sizeof h->sendArea);
  h->txLen = 0;
  if (!sent) {
    h->txPending = false;
    trace_message("[writeMP_vNIC]: write of %d bytes failed\n", length);
    ConnectionLost();
    return -1;
  }
  trace_message("completed write.\n");
  return length;
}

int readMP_vNIC(int fd, void* buffer, int length) { return ReadVnic("readMP_vNIC", fd, buffer, length, kReadMs); }

int readMPr_vNIC(int fd, void* buffer, int length) {
  return ReadVnic("readMPr_vNIC", fd, buffer, length, int64_t(kReadrSteps) * kStepMs);
}
