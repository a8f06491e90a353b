/*
 * Carries request and reply packets over a driver channel, and opens, secures and reopens that
 * channel on demand. ChifCreateSpecial only builds and lists a CHANNEL; the first exchange, send,
 * receive or reset goes through CreateAndPrepareChannel, which opens the driver channel, drains
 * it, sets up encryption and runs the caller's callback. Driver statuses pass through
 * CiStatusToSystemErrorCode, which marks a broken channel in bNeedsReset so that later calls
 * refuse or reopen it. The list under g_moduleLock decides which handles are valid, and a
 * channel's own lock serializes its traffic. ChifInitialize must come first, and its calls are
 * counted against ChifTerminate.
 */
#include "channel/chif.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "security/chifsec.h"
#include "base/debuglog.h"
#include "platform/clock.h"
#include "platform/lebytes.h"
#include "channel/xrtci.h"

// The state behind an HCHANNEL. It outlives the driver channel: hChannel may be closed and opened
// again many times while the settings, the callback and the security buffers stay.
struct CHANNEL {
  uint64_t Signature;
  uint32_t Type;
  uint64_t SendPackets, SendSize, RecvPackets, RecvSize;
  uint32_t Priority;
  // Stays positive: it starts from the default, which must be above 0, and ChifSetRecvTimeout
  // refuses negatives and swaps 0 for the default.
  int32_t RecvTimeout;
  XRTCI_HANDLE hChannel;
  uint64_t AbortEvent;
  // Recursive because ChifClose holds it around ChifSec_CloseChannel, and an exchange made from
  // there takes it again on the same thread.
  std::recursive_mutex lock;
  CHIF_INIT_CALLBACK InitCallback;
  void* InitCallbackContext;
  uint32_t bUsingSecurity;
  void* SecContext;
  uint8_t* RecvBuffer;
  uint8_t* SendBuffer;
  uint8_t* ScratchBuffer;
  // While this is set, SendPacket and RecvPacket leave packets in plain form even on a secured
  // channel, which lets the negotiation itself travel.
  uint32_t bNeedsNegotiation;
  // Set from driver statuses and cleared only at the end of a successful CreateAndPrepareChannel.
  uint32_t bNeedsReset;
  uint32_t bAutoReset;
  // Set while the channel is being prepared. Packet calls made meanwhile go straight to the driver
  // channel, and a reset is refused.
  uint32_t bInitInProgress;
  int32_t ChannelNumber;
  // Links of the module's list, changed under g_moduleLock; g_head is the channel created last.
  CHANNEL* newer;
  CHANNEL* older;
  void* secBlock;  // the security buffers and context, when used
};

namespace {

constexpr uint64_t kChanSignature = 0x6E616843;  // "Chan"
constexpr uint64_t kDeadSignature = 0xDEADBEEF;
constexpr int kExchangeTimeoutMs = 180000;
constexpr int kDriverWaitMs = 6000;
constexpr int kCreateAttempts = 5;
constexpr int kSendAttempts = 11;
constexpr int kDrainReads = 8;
constexpr int kStaleLimit = 3;

std::atomic<int> g_initCount{0};
std::recursive_mutex g_moduleLock;
CHANNEL* g_head = nullptr;
std::atomic<int> g_defaultRecvTimeout{60000};

bool Initialized() { return g_initCount.load() > 0; }

// A handle is valid when it is in the module's list and carries the signature.
bool Valid(HCHANNEL ch) {
  // The pointer is compared with the list entries before anything is read through it, so a handle
  // that was already closed is rejected without touching its memory.
  if (ch == nullptr) return false;
  std::lock_guard<std::recursive_mutex> g(g_moduleLock);
  for (CHANNEL* c = g_head; c; c = c->older)
    if (c == ch) return c->Signature == kChanSignature;
  return false;
}

// Drops only the driver side. The CHANNEL stays listed and usable, and the next call that finds
// hChannel null can open it again; -1 stands for no channel number.
void CloseDriverChannel(CHANNEL* ch) {
  if (ch->hChannel) {
    XrtCiClose(ch->hChannel);
    ch->hChannel = nullptr;
  }
  ch->ChannelNumber = -1;
}

// Tries up to five times with 2 s before each retry, so a lasting failure costs at least 8 s.
// Success, a lack of devices and denied access end the loop at once. The caller must have cleared
// hChannel, since a successful open overwrites it.
int CreateChannel(CHANNEL* ch) {
  unsigned status = XrtCiErrNoChannel;
  XRTCI_HANDLE h = nullptr;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (attempt > 0) {
      QV_DBG_WARN("CreateChannel: Retrying XrtCiCreate\n");
      qvsrv::clk::SleepMs(2000);
    }
    status = XrtCiCreate("CHIF", &h, ch->SendPackets, ch->SendSize, ch->RecvPackets, ch->RecvSize, ch->Priority);
    if (status == XrtCiSuccess || status == XrtCiErrNoDevices || status == XrtCiErrAccessDenied) break;
  }
  if (status == XrtCiSuccess) {
    ch->hChannel = h;
    ch->ChannelNumber = XrtCiGetChannelNumber(h, nullptr);
  } else {
    ch->ChannelNumber = -1;
  }
  return CiStatusToSystemErrorCode(ch, status);
}

// Throws away packets already waiting on a fresh channel, which PacketExchange would otherwise
// count as stale replies. The reads do not wait, and the limit of eight ends the loop even if
// packets keep arriving.
void DrainRecvQueue(CHANNEL* ch) {
  int drained = 0;
  for (int i = 0; i < kDrainReads; ++i) {
    uint8_t scratch[8];
    unsigned error = 0;
    int none = 0;
    XrtCiRecv(ch->hChannel, scratch, sizeof scratch, &error, &none);
    if (error != XrtCiSuccess) break;
    ++drained;
  }
  if (drained) QV_DBG_WARN("DrainRecvQueue: Drained %d packet(s)\n", drained);
}

// Opens or reopens the driver channel and makes it ready for packets. Apart from the init-time
// shortcuts, callers hold ch->lock. On failure after the open, the driver channel is closed again,
// so the next call starts from the beginning.
int CreateAndPrepareChannel(CHANNEL* ch) {
  int rc;
  if (ch->hChannel) {
    XRTCI_HANDLE old = ch->hChannel;
    // Cleared before the open so that a "no channel" status from the new attempt is not taken as
    // the loss of an open channel.
    ch->hChannel = nullptr;
    qvsrv::clk::SleepMs(100);
    // The new channel is opened while the old one still holds its device.
    rc = CreateChannel(ch);
    XrtCiClose(old);
    // A second round of attempts, now that the old channel no longer occupies anything in the
    // driver.
    if (rc != CHIFERR_Success) rc = CreateChannel(ch);
  } else {
    rc = CreateChannel(ch);
  }
  if (rc != CHIFERR_Success) return rc;

  qvsrv::clk::SleepMs(100);
  DrainRecvQueue(ch);

  // bNeedsReset may still be set here. Without this flag, an exchange made by the security layer
  // or the callback would be refused or would start another reopen from inside this one.
  ch->bInitInProgress = 1;
  rc = CHIFERR_Success;
  if (ch->bUsingSecurity) {
    int supported = ChifIsSecuritySupported();
    if (supported == 0) {
      // Turning security off here lasts: later reopens of this channel skip the whole block.
      ch->bUsingSecurity = 0;
    } else if (supported == -1) {
      // The answer -1 means support is not known yet, so the open fails and a later call asks
      // again instead of falling back to plain packets.
      rc = CHIFERR_NotReady;
    } else {
      ch->bNeedsNegotiation = 1;
      rc = ChifSec_NegotiateEncryption(ch);
      if (rc == CHIFERR_NotSupported) {
        ch->bUsingSecurity = 0;
        ch->bNeedsNegotiation = 0;
        rc = CHIFERR_Success;
      } else if (rc == CHIFERR_Success) {
        // Cleared before ChifSec_Authenticate, so the authentication packets can already be
        // encrypted with what was negotiated.
        ch->bNeedsNegotiation = 0;
        rc = ChifSec_Authenticate(ch);
        if (rc == CHIFERR_NotSupported) rc = CHIFERR_Success;
      }
    }
  }
  // The callback runs last, on a channel that can carry its packets, and again after every reopen.
  // A result other than success closes the driver channel.
  if (rc == CHIFERR_Success && ch->InitCallback) rc = ch->InitCallback(ch, ch->InitCallbackContext);
  ch->bInitInProgress = 0;
  if (rc != CHIFERR_Success) {
    CloseDriverChannel(ch);
    // Except for denied access, the cause is folded into a broken pipe. ChifResetAndVerify relies
    // on this: it gives up on denied access but retries a broken pipe.
    return rc == CHIFERR_AccessDenied ? CHIFERR_AccessDenied : CHIFERR_BrokenPipe;
  }
  ch->bNeedsReset = 0;
  return CHIFERR_Success;
}

// Takes the length from the packet's own PktLen, so the caller's buffer must really hold that many
// bytes.
int SendPacket(CHANNEL* ch, const CHIFHDR* packet) {
  if (!ch->hChannel) return CHIFERR_BrokenPipe;
  int length = packet->PktLen & kChifPktLenMask;
  if (length < kXrtCiMinPacket || length > kXrtCiMaxPacket) return CHIFERR_InvalidSize;
  const void* data = packet;
  if (ch->bUsingSecurity && !ch->bNeedsNegotiation && ChifSec_ShouldEncryptPacket(ch, packet)) {
    int rc = ChifSec_PrepareSendPacket(ch, packet, &length);
    if (rc != CHIFERR_Success) return rc;
    // The encrypted form lies in the channel's SendBuffer, with length updated to match; the
    // caller's packet is left as it was.
    data = ch->SendBuffer;
  }
  unsigned status = XrtCiSuccess;
  // Only a busy driver is retried: eleven sends with 50 ms between them, about half a second in
  // all, before the busy status is returned.
  for (int i = 0; i < kSendAttempts; ++i) {
    if (i > 0) qvsrv::clk::SleepMs(50);
    XrtCiSend(ch->hChannel, data, length, &status);
    if (status != XrtCiErrBusy) break;
  }
  return CiStatusToSystemErrorCode(ch, status);
}

// Reads one packet, through RecvBuffer when it has to be decrypted first, and sets received to the
// plain byte count, or 0 on failure.
int RecvPacket(CHANNEL* ch, CHIFHDR* buffer, int length, int recvTimeout, int* received) {
  *received = 0;
  if (!ch->hChannel) return CHIFERR_BrokenPipe;
  if (length < 8) return CHIFERR_BufferTooSmall;
  bool secure = ch->bUsingSecurity && !ch->bNeedsNegotiation;
  void* target = secure ? static_cast<void*>(ch->RecvBuffer) : static_cast<void*>(buffer);
  int size = secure ? kChifSecBufferSize : length;
  // Rounds up to whole seconds: 1500 becomes 2499 / 1000 * 1000 = 2000, and 1 becomes 1000. Zero
  // stays zero and means a single read without waiting.
  int64_t waitMs = (int64_t(recvTimeout) + 999) / 1000 * 1000;
  // A long wait is split into driver reads of up to 6 s, so the 180 s of an exchange takes about
  // thirty. The limit is checked only between reads.
  int driverWait = waitMs ? kDriverWaitMs : 0;
  int64_t start = qvsrv::clk::MonoMs();
  int rc, n;
  for (;;) {
    unsigned status = XrtCiSuccess;
    n = XrtCiRecv(ch->hChannel, target, size, &status, &driverWait);
    rc = CiStatusToSystemErrorCode(ch, status);
    int64_t elapsed = qvsrv::clk::MonoMs() - start;
    if (rc == CHIFERR_TryAgain || rc == CHIFERR_Timeout) {
      // Mapping the status may have closed the driver channel, so hChannel is checked again before
      // the next read.
      if (waitMs != 0 && elapsed < waitMs && ch->hChannel) continue;
    } else if (rc == CHIFERR_Busy) {
      qvsrv::clk::SleepMs(1000);
      if (qvsrv::clk::MonoMs() - start < waitMs && ch->hChannel) continue;
    }
    break;
  }
  if (rc != CHIFERR_Success) return rc;
  if (n < 8) return CHIFERR_Protocol;
  if (secure) {
    int plain = n;
    // Here length is the caller's capacity, while plain goes in as the received size and comes
    // back as the decrypted one.
    rc = ChifSec_ProcessRecvPacket(ch, buffer, length, &plain);
    if (rc != CHIFERR_Success) return rc;
    n = plain;
  }
  *received = n;
  return CHIFERR_Success;
}

// Sends the request and reads until a reply with the same Sequence arrives, then turns an error
// reply into a result code and checks the length of a normal one.
int PacketExchange(CHANNEL* ch, const CHIFHDR* request, CHIFHDR* response, int responseLength, int recvTimeout) {
  int rc = SendPacket(ch, request);
  if (rc != CHIFERR_Success) {
    QV_DBG_ERROR("PacketExchange: Exchange failed (%d)\n", rc);
    return rc;
  }
  int received = 0;
  for (int stale = 0;;) {
    rc = RecvPacket(ch, response, responseLength, recvTimeout, &received);
    if (rc != CHIFERR_Success) {
      if (rc == CHIFERR_TryAgain || rc == CHIFERR_Timeout)
        QV_DBG_ERROR("PacketExchange: Receive timeout\n");
      else
        QV_DBG_ERROR("PacketExchange: Exchange failed (%d)\n", rc);
      return rc;
    }
    if (response->Sequence == request->Sequence) break;
    QV_DBG_WARN("PacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n", request->Sequence,
                response->Sequence);
    // Two replies to earlier requests may be skipped; the third mismatch ends the exchange. Every
    // read gets the full recvTimeout, so the total wait can reach three times that value.
    if (++stale >= kStaleLimit) return CHIFERR_Protocol;
  }
  // Checked before the length rules, so an error reply is reported as a failed command even when
  // its own length field would not pass them.
  if (response->Command == kChifErrorCommand) {
    // The error code takes four bytes after the 8-byte header, so a reply under 12 bytes has none
    // to read.
    if (received < 12) {
      QV_DBG_ERROR("PacketExchange: CHIF error\n");
      return CHIFERR_CommandFailed;
    }
    uint32_t code = qvsrv::Le32(reinterpret_cast<const uint8_t*>(response) + 8);
    bool denied = code == kChifErrorAccessDenied;
    QV_DBG_ERROR("PacketExchange: CHIF error (%08X) - %s\n", code, denied ? "Access Denied" : "Command Failed");
    return denied ? CHIFERR_AccessDenied : CHIFERR_CommandFailed;
  }
  int pktLen = response->PktLen & kChifPktLenMask;
  // Tested before the received count, because a reply cut to fit the buffer is also short. With a
  // 16-byte buffer and a PktLen of 64 the caller learns that the buffer is too small, not that the
  // protocol failed.
  if (pktLen > responseLength) {
    QV_DBG_ERROR("PacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n", pktLen, responseLength);
    return CHIFERR_BufferTooSmall;
  }
  // A length below the header would let a caller read bytes that never came.
  if (received < pktLen || pktLen < 8) {
    QV_DBG_ERROR("PacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n", received, pktLen);
    return CHIFERR_Protocol;
  }
  return CHIFERR_Success;
}

int ResolveTimeout(CHANNEL* ch, int ms) { return ms == 0 ? ch->RecvTimeout : ms; }

// The three packet buffers and the security context of a protected channel.
size_t SecBlockSize() { return 3 * size_t(kChifSecBufferSize) + ChifSec_GetContextSize(); }

}  // namespace

// ---------------------------------------------------------------------------
// Driver status mapping.

int CiStatusToSystemErrorCode(HCHANNEL ch, unsigned status) {
  // Linux errno values indexed by driver status: status 34 gives 110 (timed out) and status 25
  // gives 32 (broken pipe). Anything above 41 uses the last entry, 5.
  static const int kMap[42] = {
      0,  19, 19, 12, 5,  22, 22, 12, 12, 12,  // 0-9
      12, 22, 2,  2,  12, 12, 12, 12, 12, 5,   // 10-19
      16, 11, 5,  5,  13, 32, 5,  5,  5,  5,   // 20-29
      5,  95, 5,  5,  110, 5, 32, 5,  32, 22,  // 30-39
      5,  5,                                   // 40-41
  };
  unsigned index = status > 41 ? 41 : status;
  if (ch) {
    // These statuses mean the driver channel is gone, so it is closed at once. Status 1 counts
    // only with an open handle, because CreateChannel can get it before there is one.
    if (status == 25 || (status == 1 && ch->hChannel)) {
      ch->bNeedsReset = 1;
      CloseDriverChannel(ch);
    } else if (status == 20 || status == 36 || status == 38) {
      ch->bNeedsReset = 1;
    }
  }
  return kMap[index];
}

// ---------------------------------------------------------------------------
// Module.

void ChifInitialize(const char* context) {
  // Only the call that raises the count from 0 starts the driver layer and then the security
  // layer. The others just count, and each needs its own ChifTerminate.
  if (g_initCount.fetch_add(1) == 0) {
    XrtCiInitialize(context);
    {
      std::lock_guard<std::recursive_mutex> g(g_moduleLock);
      g_head = nullptr;
    }
    ChifSec_Initialize();
  }
}

void ChifTerminate() {
  // Lowers the count only while it is above 1; a failed compare-exchange reloads before and the
  // checks run again. The last user leaves the loop with the count still at 1.
  int before = g_initCount.load();
  for (;;) {
    if (before <= 0) {
      QV_DBG_ERROR("ChifTerminate: Negative init count!\n");
      return;
    }
    if (before == 1) break;
    if (g_initCount.compare_exchange_weak(before, before - 1)) return;
  }
  // The last stop: the channels close (and log out) while the module still
  // counts as started, then the count drops.
  for (;;) {
    CHANNEL* c;
    {
      // The lock is held only to read the head. ChifClose waits for the channel's lock, and a
      // thread holding that one may want g_moduleLock in Valid, so keeping it here could deadlock.
      std::lock_guard<std::recursive_mutex> g(g_moduleLock);
      c = g_head;
    }
    if (!c) break;
    if (ChifClose(c) != CHIFERR_Success) {
      std::lock_guard<std::recursive_mutex> g(g_moduleLock);
      // Unlinks a channel that could not be closed, since otherwise the loop would meet the same
      // head forever.
      if (g_head == c) g_head = c->older;
    }
  }
  g_initCount.fetch_sub(1);
  ChifSec_Terminate();
  XrtCiTerminate();
}

int ChifGetDefaultRecvTimeout(int* out) {
  if (!Initialized()) return CHIFERR_NotReady;
  if (!out) return CHIFERR_InvalidParameter;
  *out = g_defaultRecvTimeout.load();
  return CHIFERR_Success;
}

int ChifSetDefaultRecvTimeout(int ms) {
  if (!Initialized()) return CHIFERR_NotReady;
  if (ms <= 0) return CHIFERR_InvalidParameter;
  g_defaultRecvTimeout.store(ms);
  return CHIFERR_Success;
}

// ---------------------------------------------------------------------------
// Channels.

int ChifCreate(HCHANNEL* out) { return ChifCreateSpecial(out, 0); }

// Touches no driver channel, so success here does not prove that the controller answers; the first
// exchange or reset shows that.
int ChifCreateSpecial(HCHANNEL* out, unsigned type) {
  if (!Initialized()) {
    QV_DBG_ERROR("ChifCreateSpecial: CHIF module is not initialized, returing %d\n", CHIFERR_NotReady);
    return CHIFERR_NotReady;
  }
  if (!out) return CHIFERR_InvalidParameter;
  *out = nullptr;
  // An answer of -1, not known yet, also selects security. The open then fails until the answer is
  // known, or drops security if it turns out to be 0.
  bool security = (type == 0 || type == 1 || type == 4 || type == 5) && ChifIsSecuritySupported() != 0;
  CHANNEL* ch = new (std::nothrow) CHANNEL{};
  if (!ch) return CHIFERR_OutOfMemory;
  ch->Signature = kChanSignature;
  ch->Type = type;
  // The defaults are two packets of 4096 bytes each way. Type 3, for example, ends with two send
  // packets and four receive packets of 1024 bytes.
  ch->SendPackets = 2, ch->SendSize = 4096, ch->RecvPackets = 2, ch->RecvSize = 4096;
  if (type == 2 || type == 6 || type == 7) ch->SendSize = 1024, ch->RecvSize = 1024;
  if (type == 3) ch->RecvPackets = 4, ch->SendSize = 1024, ch->RecvSize = 1024;
  if (type == 5) ch->RecvPackets = 4;
  ch->Priority = 0;
  ch->RecvTimeout = g_defaultRecvTimeout.load();
  ch->ChannelNumber = -1;
  if (security) {
    size_t size = SecBlockSize();
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    if (!block) {
      delete ch;
      return CHIFERR_OutOfMemory;
    }
    ch->secBlock = block;
    ch->bUsingSecurity = 1;
    // One allocation holds four parts in a row: receive, send and scratch buffers of
    // kChifSecBufferSize each, then the context. SecBlockSize has to follow any change to this
    // layout.
    ch->RecvBuffer = block;
    ch->SendBuffer = block + kChifSecBufferSize;
    ch->ScratchBuffer = block + 2 * kChifSecBufferSize;
    ch->SecContext = block + 3 * kChifSecBufferSize;
    int rc = ChifSec_CreateChannel(ch);
    if (rc != CHIFERR_Success) {
      QV_DBG_ERROR("ChifCreateSpecial: Security initialization failed\n");
      std::memset(block, 0, size);
      std::free(block);
      delete ch;
      return rc;
    }
  }
  {
    // Linking comes last, so no other call can find a half-built channel, and the failure paths
    // above may delete it directly.
    std::lock_guard<std::recursive_mutex> g(g_moduleLock);
    ch->older = g_head;
    if (g_head) g_head->newer = ch;
    g_head = ch;
  }
  *out = ch;
  return CHIFERR_Success;
}

int ChifClose(HCHANNEL ch) {
  if (!Valid(ch)) return CHIFERR_InvalidParameter;
  {
    std::lock_guard<std::recursive_mutex> g(ch->lock);
    // Must run while the channel is still listed and its driver channel open: packets sent from
    // here pass the Valid check.
    if (ch->bUsingSecurity) ChifSec_CloseChannel(ch);
  }
  {
    std::lock_guard<std::recursive_mutex> g(g_moduleLock);
    if (ch->newer) ch->newer->older = ch->older;
    else g_head = ch->older;
    if (ch->older) ch->older->newer = ch->newer;
  }
  {
    std::lock_guard<std::recursive_mutex> g(ch->lock);
    CloseDriverChannel(ch);
  }
  // Each close takes at least this second, so ChifTerminate needs three or more to close three
  // channels.
  qvsrv::clk::SleepMs(1000);
  if (ch->secBlock) {
    std::memset(ch->secBlock, 0, SecBlockSize());
    std::free(ch->secBlock);
  }
  ch->Signature = kDeadSignature;
  delete ch;
  return CHIFERR_Success;
}

#define CHIF_CHECK(ch)                                   \
  do {                                                   \
    if (!Initialized()) return CHIFERR_NotReady;         \
    if (!Valid(ch)) return CHIFERR_InvalidParameter;     \
  } while (0)

int ChifGetRecvTimeout(HCHANNEL ch, int* out) {
  CHIF_CHECK(ch);
  if (!out) return CHIFERR_InvalidParameter;
  *out = ch->RecvTimeout;
  return CHIFERR_Success;
}

int ChifSetRecvTimeout(HCHANNEL ch, int ms) {
  CHIF_CHECK(ch);
  if (ms < 0) return CHIFERR_InvalidParameter;
  // The default is copied at this moment; a later ChifSetDefaultRecvTimeout does not change
  // existing channels.
  ch->RecvTimeout = ms == 0 ? g_defaultRecvTimeout.load() : ms;
  return CHIFERR_Success;
}

int ChifGetAutoReset(HCHANNEL ch, int* out) {
  CHIF_CHECK(ch);
  if (!out) return CHIFERR_InvalidParameter;
  *out = int(ch->bAutoReset);
  return CHIFERR_Success;
}

int ChifSetAutoReset(HCHANNEL ch, int on) {
  CHIF_CHECK(ch);
  ch->bAutoReset = uint32_t(on);
  return CHIFERR_Success;
}

void ChifSetAbortEvent(HCHANNEL ch, uint64_t event) {
  if (!Initialized()) {
    QV_DBG_ERROR("ChifSetAbortEvent: CHIF module is not initialized\n");
    return;
  }
  if (!Valid(ch)) return;
  ch->AbortEvent = event;
}

// Takes effect at the next open or reopen; setting it on an open channel does not run it.
int ChifSetInitCallback(HCHANNEL ch, CHIF_INIT_CALLBACK callback, void* context) {
  CHIF_CHECK(ch);
  std::lock_guard<std::recursive_mutex> g(ch->lock);
  ch->InitCallback = callback;
  ch->InitCallbackContext = context;
  return CHIFERR_Success;
}

// A new channel answers 1 until something opens it.
int ChifNeedsReset(HCHANNEL ch) {
  CHIF_CHECK(ch);
  return (!ch->hChannel || ch->bNeedsReset) ? 1 : 0;
}

int ChifReset(HCHANNEL ch) { return ChifResetSpecial(ch, 0); }

int ChifResetSpecial(HCHANNEL ch, int force) {
  CHIF_CHECK(ch);
  // The callback runs inside CreateAndPrepareChannel, and a reset from there would replace the
  // driver channel being prepared.
  if (ch->bInitInProgress) {
    QV_DBG_ERROR("ChifResetSpecial: Reset invalid during init callback, returing %d\n", CHIFERR_InvalidParameter);
    return CHIFERR_InvalidParameter;
  }
  std::lock_guard<std::recursive_mutex> g(ch->lock);
  if (!ch->hChannel || force || ch->bNeedsReset) return CreateAndPrepareChannel(ch);
  return CHIFERR_Success;
}

// Reopens the channel by force and pings it until both succeed. The limit is checked only after an
// attempt, so at least one is made and a slow one, whose ping alone may wait 180 s, can run past
// it.
int ChifResetAndVerify(HCHANNEL ch, int seconds) {
  CHIF_CHECK(ch);
  int64_t limitMs = int64_t(seconds == 0 ? 60 : seconds) * 1000;
  int64_t start = qvsrv::clk::MonoMs();
  for (;;) {
    int rc = ChifResetSpecial(ch, 1);
    if (rc == CHIFERR_AccessDenied || rc == CHIFERR_NoDevice) {
      QV_DBG_ERROR("ChifResetAndVerify: Fatal error on CHANNEL %p\n", static_cast<void*>(ch));
      return rc;
    }
    if (rc == CHIFERR_Success && ChifPing(ch) == CHIFERR_Success) return CHIFERR_Success;
    if (qvsrv::clk::MonoMs() - start > limitMs) return CHIFERR_Timeout;
    qvsrv::clk::SleepMs(1000);
  }
}

int ChifPing(HCHANNEL ch) {
  struct {
    CHIFHDR hdr;
    uint8_t zero[8];
  } request{}, response{};
  // The length is the 8-byte header plus eight zero bytes. The sequence number is fixed, since
  // PacketExchange only needs the reply to repeat it.
  request.hdr.PktLen = 16;
  request.hdr.Sequence = 0xFFEE;
  request.hdr.Command = 0x0FFF;
  request.hdr.Service = 0;
  return ChifPacketExchangeSpecifyTimeout(ch, &request.hdr, &response.hdr, int(sizeof response),
                                          kExchangeTimeoutMs);
}

// ---------------------------------------------------------------------------
// Packets.

int ChifPacketExchange(HCHANNEL ch, const CHIFHDR* request, CHIFHDR* response, int responseLength) {
  return ChifPacketExchangeSpecifyTimeout(ch, request, response, responseLength, kExchangeTimeoutMs);
}

int ChifPacketExchangeSpecifyTimeout(HCHANNEL ch, const CHIFHDR* request, CHIFHDR* response, int responseLength,
                                     int RecvTimeout) {
  CHIF_CHECK(ch);
  if (!request || !response || responseLength < 8 || RecvTimeout < 0) return CHIFERR_InvalidParameter;
  int timeout = ResolveTimeout(ch, RecvTimeout);
  // The init path skips the lock and every reopen step, because the preparing call already holds
  // the channel.
  if (ch->bInitInProgress) return PacketExchange(ch, request, response, responseLength, timeout);
  if (ch->bNeedsReset && !ch->bAutoReset) {
    QV_DBG_WARN("Channel needs to be reset\n");
    return CHIFERR_BrokenPipe;
  }
  std::lock_guard<std::recursive_mutex> g(ch->lock);
  int rc = CHIFERR_Success;
  // The second pass happens only if the first one failed, left the channel marked for reset and
  // auto reset is on. The same request may then be sent twice, which matters for commands that
  // change something.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!ch->hChannel || ch->bNeedsReset) {
      rc = CreateAndPrepareChannel(ch);
      if (rc != CHIFERR_Success) return rc;
    }
    if (ch->bNeedsNegotiation && ch->bUsingSecurity) {
      ch->bInitInProgress = 1;
      rc = ChifSec_NegotiateEncryption(ch);
      ch->bInitInProgress = 0;
      if (rc != CHIFERR_Success) return rc;
      ch->bNeedsNegotiation = 0;
    }
    rc = PacketExchange(ch, request, response, responseLength, timeout);
    if (rc == CHIFERR_Success || !ch->bNeedsReset || !ch->bAutoReset) break;
  }
  return rc;
}

int ChifSend(HCHANNEL ch, const CHIFHDR* packet) {
  CHIF_CHECK(ch);
  if (!packet) return CHIFERR_InvalidParameter;
  if (ch->bInitInProgress) return SendPacket(ch, packet);
  // Unlike an exchange, a lone send or receive ignores bAutoReset: a channel marked for reset is
  // refused until the caller resets it.
  if (ch->bNeedsReset) {
    QV_DBG_WARN("Channel needs to be reset\n");
    return CHIFERR_BrokenPipe;
  }
  std::lock_guard<std::recursive_mutex> g(ch->lock);
  if (!ch->hChannel) {
    int rc = CreateAndPrepareChannel(ch);
    if (rc != CHIFERR_Success) return rc;
  }
  return SendPacket(ch, packet);
}

// The 0 selects the channel's own RecvTimeout, whereas ChifPacketExchange uses its fixed 180 s.
int ChifRecv(HCHANNEL ch, CHIFHDR* buffer, int length) { return ChifRecvSpecifyTimeout(ch, buffer, length, 0); }

int ChifRecvSpecifyTimeout(HCHANNEL ch, CHIFHDR* buffer, int length, int RecvTimeout) {
  CHIF_CHECK(ch);
  if (!buffer || length < 8 || RecvTimeout < 0) return CHIFERR_InvalidParameter;
  int timeout = ResolveTimeout(ch, RecvTimeout);
  int received = 0;
  if (ch->bInitInProgress) return RecvPacket(ch, buffer, length, timeout, &received);
  if (ch->bNeedsReset) {
    QV_DBG_WARN("Channel needs to be reset\n");
    return CHIFERR_BrokenPipe;
  }
  std::lock_guard<std::recursive_mutex> g(ch->lock);
  if (!ch->hChannel) {
    int rc = CreateAndPrepareChannel(ch);
    if (rc != CHIFERR_Success) return rc;
  }
  int rc = RecvPacket(ch, buffer, length, timeout, &received);
  if (rc != CHIFERR_Success) return rc;
  int pktLen = buffer->PktLen & kChifPktLenMask;
  if (pktLen > length) return CHIFERR_BufferTooSmall;
  // An error packet is handed over whatever its length, and sequence numbers are not compared;
  // both are left to the caller, unlike in PacketExchange.
  if ((received < pktLen || pktLen < 8) && buffer->Command != kChifErrorCommand) return CHIFERR_Protocol;
  return CHIFERR_Success;
}

int ChifGetSessionKey(HCHANNEL ch, void* key, int* keyLength) {
  CHIF_CHECK(ch);
  if (!key || !keyLength) return CHIFERR_InvalidParameter;
  if (ch->bInitInProgress) return CHIFERR_NotReady;
  if (ch->bNeedsReset && !ch->bAutoReset) return CHIFERR_BrokenPipe;
  if (!ch->bUsingSecurity) {
    QV_DBG_ERROR("ChifGetSessionKey: Not using session keys, returing CHIFERR_NotSupported(%d)\n",
                 CHIFERR_NotSupported);
    return CHIFERR_NotSupported;
  }
  std::lock_guard<std::recursive_mutex> g(ch->lock);
  // The key belongs to the negotiated session, so the channel is opened first if needed.
  if (!ch->hChannel || ch->bNeedsReset) {
    int rc = CreateAndPrepareChannel(ch);
    if (rc != CHIFERR_Success) return rc;
  }
  // Asked again because the open may have found security unsupported and switched it off.
  if (!ch->bUsingSecurity) return CHIFERR_NotSupported;
  return ChifSec_GetSessionKey(ch, key, keyLength);
}

// ---------------------------------------------------------------------------
// What the security layer may use of a channel.

namespace {

// CHANNEL is defined only in this source, so the security layer reaches the fields it needs
// through these accessors.
void* SecContextOf(HCHANNEL ch) { return ch->SecContext; }
uint8_t* SecRecvBuffer(HCHANNEL ch) { return ch->RecvBuffer; }
uint8_t* SecSendBuffer(HCHANNEL ch) { return ch->SendBuffer; }
uint8_t* SecScratchBuffer(HCHANNEL ch) { return ch->ScratchBuffer; }
int SecChannelNumber(HCHANNEL ch) { return ch->ChannelNumber; }

// The exchange entry is the public function, so the security layer's packets pass the same checks
// and take the init shortcut during negotiation.
const ChifSecChannelOps kSecChannelOps = {
    .exchange = ChifPacketExchangeSpecifyTimeout,
    .create = ChifCreateSpecial,
    .close = ChifClose,
    .needsReset = ChifNeedsReset,
    .context = SecContextOf,
    .recvBuffer = SecRecvBuffer,
    .sendBuffer = SecSendBuffer,
    .scratchBuffer = SecScratchBuffer,
    .channelNumber = SecChannelNumber,
};
// Handed over at load time: the security layer's public functions open
// channels, before ChifInitialize too (and get its answer).
[[maybe_unused]] const bool kSecChannelOpsGiven = (ChifSec_SetChannelOps(&kSecChannelOps), true);

}  // namespace
