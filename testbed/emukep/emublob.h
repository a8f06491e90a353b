// Test bed: the emulated controller's BLOB store and its Redfish tunnel on
// the host channel. Not product code; it shares no protocol code with the
// server library.
//
// ---------------------------------------------------------------------------
// What a client can rely on
// ---------------------------------------------------------------------------
// BLOB command 0x011C (service 0), sub-command at request byte 8, key at
// 12-59 (namespace char[16], name char[32], NUL-terminated):
//   1 Create    info at 60-427, ifNoneMatch at 428; an existing key: 217
//   2 Write     ifMatch 60, u32 offset 124, u32 length 128 (<= 3820), new
//               ETag at 132 (63 x 0xFF: none), data at 196; a gap after the
//               data is zero-filled; a finalized BLOB refuses with 223
//   3 GetInfo   answer: 12 u32 data length, 16-383 the info (384 bytes)
//   4 Read      u32 offset 60, u32 length 64; answer 12 u32 count, 16 data
//   5 Delete    6 Finalize (ifMatch at 60 for both)
//   7 Redfish   12 u32 request location (0 inline: u32 length at 64, text at
//               68; 1: request BLOB key at 68), response BLOB key at 16.
//               The HTTP/1.1 request text goes to the Redfish service
//               (emuredfish.h, road "tunnel"); its answer comes back inline
//               (12 u32 0, 16 u32 length, 20 text) when it fits in the
//               4096-byte packet and forceBlobAnswer is off, else in the
//               response BLOB (12 u32 1), which the client reads and deletes.
// Return codes at byte 8: 0 success, 205 no such BLOB, 212 ifMatch or
// ifNoneMatch refused, 217 exists, 222 malformed request, 223 finalized.
// Any request shorter than its fields: 222.
//
// Legacy BLOB command 0x0108 list (sub-command 7 at 8, namespace char[12] at
// 16, u32 start index at 32): answer 8 u32 0 (last part) or 1 (more follow),
// 40 u32 count, 44 the names joined by '/' (NUL-terminated); listPage names
// per part; busy answers (101) while listBusy counts down.
// ---------------------------------------------------------------------------
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "emuredfish.h"

namespace testbed {

class EmuKep;
class EmuRedfish;

struct EmuBlob {
  std::vector<uint8_t> info;  // 368 bytes
  std::vector<uint8_t> data;
  bool finalized = false;
  std::string Etag() const;
};

struct EmuBlobCounters {
  int tunnelInline = 0;        // Redfish requests that came inline
  int tunnelFromBlob = 0;      // ... that came in a request BLOB
  int answersInBlob = 0;       // answers put into the response BLOB
  int writes = 0, reads = 0, creates = 0, deletes = 0, lists = 0;
};

class EmuBlobStore {
 public:
  using Key = std::pair<std::string, std::string>;

  // Installs the two commands on the controller; redfish may be null (the
  // tunnel then answers 404).
  EmuBlobStore(EmuKep& kep, EmuRedfish* redfish);
  ~EmuBlobStore();

  std::map<Key, EmuBlob> Blobs() const;
  void Put(const std::string& ns, const std::string& name, const std::vector<uint8_t>& data);
  void SetListPage(int names);
  void SetListBusy(int answers);
  void SetForceBlobAnswer(bool on);
  EmuBlobCounters Counters() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  EmuKep& kep_;
};

// The whole Redfish side of a controller: the test CA and server
// certificate under the root (MakeEmuTlsFiles), the service listening on
// HTTPS, its port written to ROOT/.emuhost/redfish-port, and the BLOB store
// with its tunnel on the controller's channel.
struct EmuRedfishStack {
  EmuTlsFiles tls;
  std::unique_ptr<EmuRedfish> service;
  std::unique_ptr<EmuBlobStore> blobs;
  int port = 0;
};
std::unique_ptr<EmuRedfishStack> InstallEmuRedfish(EmuKep& kep, const std::string& root, EmuRedfishConfig config = {});

}  // namespace testbed
