// Token file bytes: any input is refused or parsed cleanly, a refused one is
// rebuilt from its whole slots or left alone, and the slot operations on the
// record stay inside it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "token/apptokenblob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  String id("56b0c3f0-db72-3a49-c2ac-b1cfb1b6bde9");
  AppTokenFixedBlob blob;
  const std::vector<uint8_t> bytes(data, data + size);
  if (!blob.ParseFixedBlob(id, bytes) && blob.CarryWholeSlots(bytes) == 0) return 0;
  std::vector<String> ids;
  blob.GetAppIdsInBlob(id, ids);
  for (const String& other : ids) {
    std::vector<uint8_t> token;
    blob.GetAppToken(other, token);
    blob.ContainsAppId(other);
  }
  blob.SetAppToken(id, std::vector<uint8_t>(32, 0x5A));
  blob.RemoveAppId(id);
  return 0;
}
