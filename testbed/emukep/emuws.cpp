#include "emuws.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define WQSDV_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WQSDV_LSAN 1
#endif
#endif
#if WQSDV_LSAN
#include <sanitizer/lsan_interface.h>
#endif

#include "emukep.h"
#include "emuredfish.h"

namespace testbed {

namespace {
constexpr int kProxyService = 13;
// The endpoint whose context is being made (callbacks without a connection).
EmuWs::Impl* g_starting = nullptr;

struct LeakCheckOff {
#if WQSDV_LSAN
  LeakCheckOff() { __lsan_disable(); }
  ~LeakCheckOff() { __lsan_enable(); }
#endif
};
}  // namespace

struct EmuWs::Impl {
  struct Conn {
    int device = -1;
    std::string token;
    bool hasToken = false;
    std::vector<uint8_t> rx;
    std::deque<std::vector<uint8_t>> tx;
    size_t sent = 0;  // bytes of tx.front() already sent (fragmented answers)
    bool established = false;
  };
  EmuKep* kep = nullptr;
  EmuWsConfig cfg;
  mutable std::recursive_mutex m;
  lws_context* ctx = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  int port = 0;
  std::vector<EmuWsHandshake> handshakes;
  int messages = 0;
  int refused = 0;
  int nextDevice = kEmuWsDeviceBase;
  bool cut = false;  // drop the open connections at the next wake-up
  int released = 0;  // held second fragments that may go
  // From the accepted handshake on: the device can take packets before the
  // library reports the connection established, which it does only after
  // the client may already have read the handshake's answer.
  std::map<lws*, Conn> conns;
  std::vector<uint8_t> frame;              // the frame being written, LWS_PRE bytes in front
  lws_protocols protocols[2];
  std::thread::id loopThread;
  // Other input served on this thread (EmuKep::ServeInput): each watched
  // descriptor's handler by the number its raw connection carries. Its lock
  // is held while a handler runs, so that an ended watch has no call left.
  struct Watches {
    std::recursive_mutex m;
    std::map<uintptr_t, std::function<bool()>> handlers;
    uintptr_t next = 1;
  };
  std::shared_ptr<Watches> watches = std::make_shared<Watches>();

  static int Callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    lws_context* c = wsi ? lws_get_context(wsi) : nullptr;
    Impl* self = c ? static_cast<Impl*>(lws_context_user(c)) : g_starting;
    if (!self) return 0;
    (void)user;
    return self->On(wsi, reason, in, len);
  }

  std::string Header(lws* wsi, lws_token_indexes t) {
    int n = lws_hdr_total_length(wsi, t);
    if (n <= 0) return "";
    std::string s(size_t(n) + 1, '\0');
    lws_hdr_copy(wsi, s.data(), n + 1, t);
    s.resize(size_t(n));
    return s;
  }

  int On(lws* wsi, lws_callback_reasons reason, void* in, size_t len) {
    std::lock_guard<std::recursive_mutex> g(m);
    switch (reason) {
      case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
        EmuWsHandshake h;
        h.path = Header(wsi, WSI_TOKEN_GET_URI);
        h.protocol = Header(wsi, WSI_TOKEN_PROTOCOL);
        h.origin = Header(wsi, WSI_TOKEN_ORIGIN);
        h.token = Header(wsi, WSI_TOKEN_X_AUTH_TOKEN);
        h.hasToken = lws_hdr_total_length(wsi, WSI_TOKEN_X_AUTH_TOKEN) > 0;
        handshakes.push_back(h);
        if (h.path != "/wss/wqs") return -1;
        Conn& c = conns[wsi];
        c.device = nextDevice++;
        c.token = h.token;
        c.hasToken = h.hasToken;
        kep->SetPushSink(c.device, [this, device = c.device](const std::vector<uint8_t>& packet) {
          return Queue(device, packet);
        });
        kep->SetInputServer(c.device, [this](int fd, std::function<bool()> onReadable) {
          return Watch(fd, std::move(onReadable));
        });
        return 0;
      }
      case LWS_CALLBACK_ESTABLISHED: {
        auto it = conns.find(wsi);
        if (it == conns.end()) return -1;
        it->second.established = true;
        // The TLS record buffers stay for the connection's life.
        if (SSL* ssl = lws_get_ssl(wsi)) SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
        if (!it->second.tx.empty()) lws_callback_on_writable(wsi);
        return cfg.closeAfterHandshake ? -1 : 0;
      }
      case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
        std::vector<lws*> failed;
        for (auto& [w, c] : conns) {
          if (cut) lws_set_timeout(w, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
          else if (c.established && !c.tx.empty() && !Send(w, c)) failed.push_back(w);
        }
        for (lws* w : failed) lws_set_timeout(w, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
        cut = false;
        return 0;
      }
      case LWS_CALLBACK_RECEIVE: {
        Conn& c = conns[wsi];
        if (lws_is_first_fragment(wsi)) c.rx.clear();
        const uint8_t* p = static_cast<const uint8_t*>(in);
        c.rx.insert(c.rx.end(), p, p + len);
        if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
        ++messages;
        bool proxy = c.rx.size() >= 8 && (c.rx[6] | c.rx[7] << 8) == kProxyService;
        if (proxy && !(c.hasToken && cfg.sessionCheck && cfg.sessionCheck(c.token))) {
          ++refused;
          return -1;
        }
        std::vector<uint8_t> answer;
        if (!cfg.silent && kep->AnswerDaemonPacket(c.rx, &answer, c.device)) {
          c.tx.push_back(answer);
          lws_callback_on_writable(wsi);
        }
        c.rx.clear();
        return 0;
      }
      case LWS_CALLBACK_SERVER_WRITEABLE: {
        auto it = conns.find(wsi);
        if (it == conns.end()) return 0;
        return Send(wsi, it->second) ? 0 : -1;
      }
      case LWS_CALLBACK_CLOSED:
      case LWS_CALLBACK_WSI_DESTROY: {
        auto it = conns.find(wsi);
        if (it == conns.end()) return 0;
        int device = it->second.device;
        conns.erase(it);
        kep->SetPushSink(device, nullptr);
        kep->SetInputServer(device, nullptr);
        kep->Closed(device);
        return 0;
      }
      case LWS_CALLBACK_RAW_RX_FILE: {
        uintptr_t id = reinterpret_cast<uintptr_t>(lws_get_opaque_user_data(wsi));
        std::lock_guard<std::recursive_mutex> wg(watches->m);
        auto h = watches->handlers.find(id);
        if (h != watches->handlers.end() && h->second()) return 0;
        watches->handlers.erase(id);
        return -1;
      }
      case LWS_CALLBACK_RAW_CLOSE_FILE: {
        std::lock_guard<std::recursive_mutex> wg(watches->m);
        watches->handlers.erase(reinterpret_cast<uintptr_t>(lws_get_opaque_user_data(wsi)));
        return 0;
      }
      default:
        return 0;
    }
  }

  // Writes the queued answers (serving thread) until the library holds
  // part of one back, so that a packet the controller sends first costs no
  // extra round of the service loop; the rest waits for a writeable round.
  // False when the connection failed.
  bool Send(lws* wsi, Conn& c) {
    while (!c.tx.empty() && !lws_partial_buffered(wsi)) {
      std::vector<uint8_t>& a = c.tx.front();
      size_t half = cfg.fragmented ? a.size() / 2 : a.size();
      bool first = c.sent == 0;
      if (!first && cfg.fragmented && cfg.holdSecondFragment) {
        if (released == 0) return true;
        --released;
      }
      size_t n = first ? half : a.size() - c.sent;
      frame.resize(LWS_PRE + n);
      std::memcpy(frame.data() + LWS_PRE, a.data() + c.sent, n);
      int flags = first ? LWS_WRITE_TEXT : LWS_WRITE_CONTINUATION;
      bool fin = c.sent + n == a.size();
      if (!fin) flags |= LWS_WRITE_NO_FIN;
      if (lws_write(wsi, frame.data() + LWS_PRE, n, lws_write_protocol(flags)) < int(n)) return false;
      c.sent += n;
      if (fin) {
        c.tx.pop_front();
        c.sent = 0;
      }
    }
    if (!c.tx.empty()) lws_callback_on_writable(wsi);
    return true;
  }

  // A packet the controller sends first: queued, and written at once on the
  // serving thread (from input it serves), else that thread woken to write it.
  bool Queue(int device, const std::vector<uint8_t>& packet) {
    std::lock_guard<std::recursive_mutex> g(m);
    for (auto& [w, c] : conns) {
      if (c.device != device) continue;
      c.tx.push_back(packet);
      if (std::this_thread::get_id() != loopThread) {
        if (ctx) lws_cancel_service(ctx);
      } else if (c.established && !Send(w, c)) {
        lws_set_timeout(w, PENDING_TIMEOUT_KILLED_BY_PARENT, LWS_TO_KILL_ASYNC);
      }
      return true;
    }
    return false;
  }

  // Serves fd on this thread (a copy of it, which the library owns) when
  // called there; the function that ends the watch, empty when not taken.
  std::function<void()> Watch(int fd, std::function<bool()> onReadable) {
    if (!ctx || std::this_thread::get_id() != loopThread) return {};
    lws_vhost* vh = lws_get_vhost_by_name(ctx, "default");
    int copy = vh ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (copy < 0) return {};
    uintptr_t id;
    {
      std::lock_guard<std::recursive_mutex> wg(watches->m);
      id = watches->next++;
      watches->handlers[id] = std::move(onReadable);
    }
    lws_adopt_desc_t a;
    std::memset(&a, 0, sizeof a);
    a.vh = vh;
    a.type = LWS_ADOPT_RAW_FILE_DESC;
    a.fd.filefd = copy;
    a.vh_prot_name = protocols[0].name;
    a.opaque = reinterpret_cast<void*>(id);
    if (!lws_adopt_descriptor_vhost_via_info(&a)) {  // the copy is closed
      std::lock_guard<std::recursive_mutex> wg(watches->m);
      watches->handlers.erase(id);
      return {};
    }
    return [w = std::weak_ptr<Watches>(watches), id] {
      if (std::shared_ptr<Watches> live = w.lock()) {
        std::lock_guard<std::recursive_mutex> wg(live->m);
        live->handlers.erase(id);
      }
    };
  }
};

EmuWs::EmuWs(EmuKep& kep, EmuWsConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->kep = &kep;
  impl_->cfg = std::move(config);
}

EmuWs::~EmuWs() { Stop(); }

int EmuWs::Start(const std::string& certFile, const std::string& keyFile) {
  Impl& k = *impl_;
  if (k.ctx) return k.port;
  std::memset(k.protocols, 0, sizeof k.protocols);
  k.protocols[0].name = "protocol-vnic";
  k.protocols[0].callback = Impl::Callback;
  k.protocols[0].rx_buffer_size = 4096;
  lws_set_log_level(LLL_ERR, nullptr);
  lws_context_creation_info info;
  std::memset(&info, 0, sizeof info);
  info.port = k.cfg.port;
  info.iface = k.cfg.host.c_str();
  info.protocols = k.protocols;
  info.gid = -1;
  info.uid = -1;
  info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
  info.ssl_cert_filepath = certFile.c_str();
  info.ssl_private_key_filepath = keyFile.c_str();
  info.user = &k;
  g_starting = &k;
  {
    // libwebsockets 4.1 keeps a listening vhost's TLS context after the
    // context is destroyed; only this test bed server has one.
    [[maybe_unused]] LeakCheckOff off;
    k.ctx = lws_create_context(&info);
  }
  g_starting = nullptr;
  if (!k.ctx) throw std::runtime_error("emuws: cannot listen on " + k.cfg.host);
  lws_vhost* vh = lws_get_vhost_by_name(k.ctx, "default");
  k.port = vh ? lws_get_vhost_listen_port(vh) : 0;
  k.stop = false;
  k.thread = std::thread([&k] {
    {
      std::lock_guard<std::recursive_mutex> g(k.m);
      k.loopThread = std::this_thread::get_id();
    }
    while (!k.stop) lws_service(k.ctx, 0);
    lws_context_destroy(k.ctx);
  });
  return k.port;
}

void EmuWs::Stop() {
  Impl& k = *impl_;
  if (!k.ctx) return;
  k.stop = true;
  lws_cancel_service(k.ctx);
  k.thread.join();
  std::lock_guard<std::recursive_mutex> g(k.m);
  k.ctx = nullptr;
  for (auto& [w, c] : k.conns) {
    k.kep->SetPushSink(c.device, nullptr);
    k.kep->SetInputServer(c.device, nullptr);
  }
  k.conns.clear();
}

int EmuWs::Port() const { return impl_->port; }

void EmuWs::Update(const std::function<void(EmuWsConfig&)>& change) {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  change(impl_->cfg);
}

void EmuWs::ReleaseHeld() {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  for (auto& [w, c] : impl_->conns) impl_->released += c.sent > 0;
  if (impl_->ctx) lws_cancel_service(impl_->ctx);
}

void EmuWs::Cut() {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  impl_->cut = true;
  if (impl_->ctx) lws_cancel_service(impl_->ctx);
}

std::vector<EmuWsHandshake> EmuWs::Handshakes() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return impl_->handshakes;
}

int EmuWs::Messages() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return impl_->messages;
}

int EmuWs::Refused() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  return impl_->refused;
}

int EmuWs::Connections() const {
  std::lock_guard<std::recursive_mutex> g(impl_->m);
  int n = 0;
  for (auto& [w, c] : impl_->conns) n += c.established;
  return n;
}

std::function<bool(const std::string& token)> EmuWsSessionsOf(EmuRedfish& service) {
  return [&service](const std::string& token) {
    bool live = false;
    service.WithState([&](EmuRedfish& s) {
      for (const EmuRedfishSession& x : s.Sessions()) live = live || (!token.empty() && x.token == token);
    });
    return live;
  };
}

}  // namespace testbed
