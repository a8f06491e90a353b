// Controller answers on the host channel: the exchange's checks and the
// controller commands' reading of status, flash and information answers.
// Input: records {u8 flags, u16 length, bytes}; each request is answered
// with the next record (flag bit 0: the request's Sequence is stamped in).
#include <cstring>

#include "channel/chif.h"
#include "channel/chifchannel.h"
#include "security/chifsecurity.h"
#include "fakedev.h"
#include "channel/smif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzdev::Device device;
  static CHIF::Channel* channel = [] {
    ChifInitialize("fuzz");
    ChifDisableSecurity();
    auto* c = new CHIF::Channel(0);
    ChifSetRecvTimeout(c->hChannel, 1);
    ChifSetAutoReset(c->hChannel, 1);
    ChifResetSpecial(c->hChannel, 1);
    return c;
  }();
  device.Load(data, size);
  // Every input starts alike: requests numbered from the same start (so that
  // an answer's own Sequence meets the same request each time), no
  // generation learnt, a fresh connection (the old one's device end is gone).
  SMIF::SetSequenceCounterForTesting(0);
  Kep::ResetGenerationCacheForTesting();
  ChifResetSpecial(channel->hChannel, 1);
  SMIF::CMD::GetStatus status;
  status.ResetAndRetry = 0;
  if (status.Execute(channel, 0)) {
    String v = Kep::GetFirmwareVersionString(channel);
    (void)v;
  }
  SMIF::CMD::LegacyFlash flash;
  flash.ResetAndRetry = 0;
  if (flash.Execute(channel, 0)) {
    volatile size_t n = std::strlen(reinterpret_cast<const char*>(flash.Data() + 66));
    (void)n;
  }
  SMIF::CMD::GetWendleInfo info;
  info.ResetAndRetry = 0;
  info.Execute(channel, 0);
  CHIFHDR ping[2] = {};
  ping[0].PktLen = 16;
  ping[0].Command = 0x0FFF;
  ChifRecvSpecifyTimeout(channel->hChannel, ping, sizeof ping, 1);
  device.Finish();
  return 0;
}
