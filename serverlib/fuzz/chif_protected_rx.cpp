// The protected-packet receive path of the host channel: any packet from the
// controller gives a clean result and no access outside the buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "security/chifsec.h"
#include "security/chifsecurity.h"
#include "security/crypto.h"

// Feeds one input to the protected receive path as a received packet and traps if the resulting
// length falls outside the caller's buffer. The first byte supplies a context flag, the second the
// buffer size, and the rest is the packet.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = qvsrv::crypto::Initialize() == 0;
  if (!ready || size < 2) return 0;
  const uint8_t flags = data[0];
  // A second byte of 3 gives 8 + 48 = 56 bytes.
  const int bufferLength = 8 + (data[1] << 4);  // 8 .. 4088
  data += 2;
  size -= 2;
  if (size > size_t(kChifSecBufferSize)) size = kChifSecBufferSize;
  // Fixed key and nonce make an input behave alike on each run.
  static const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  static const uint8_t nonce[16] = {0xA5};
  std::vector<uint8_t> ctx(ChifSec_GetContextSize());
  ChifSecTest_InitContext(ctx.data(), key, nonce, flags & 1);
  std::vector<uint8_t> received(kChifSecBufferSize, 0), scratch(kChifSecBufferSize);
  std::memcpy(received.data(), data, size);
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferLength));
  int length = int(size);
  // length goes in as the packet size and comes back as the result checked below.
  ChifSecTest_ProcessRecv(ctx.data(), received.data(), buffer.data(), bufferLength, scratch.data(), &length);
  if (length < 0 || length > bufferLength) __builtin_trap();
  ChifSecTest_FreeContext(ctx.data());
  return 0;
}
