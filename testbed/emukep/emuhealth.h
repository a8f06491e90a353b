// Test bed: the emulated controller's health log. Written from the health
// log's record formats; it shares no code with the client library.
//
// Requests are 1008-byte records (u16 size 1008, u16 sequence, u16 command 0,
// u16 service 17, u32 group at 8, u32 function at 12, parameters from 16);
// every answer is a 592-byte record whose header echoes the sequence
// (size 592, command 0x8000, service 17), result in word 2 (offset 8) and a
// feeder handle in word 3. Group 2 functions:
//   13 allocate class (name at 20): the class number (the same for a known name)
//    1 register feeder (name 16, class 48, flags 52, size 56, count 60; flag
//      0x08000000 marks an array feeder): 0 and the handle; 2 unknown class,
//      28 when every feeder slot is taken
//    2 unregister (handle 16)
//    3 select code (handle 16, 2 at 20, class 24, code 28): 2 when the code
//      is not described
//    4 describe (handle 16, kind 20: 1 class, 2 code, 3 field; size 24;
//      96-byte descriptors from 28): a code descriptor starts its field list
//      afresh; 22 for a descriptor of another class or of the wrong kind
//    5 filter (handle 16, type 20, count 24, words from 28)
//    6, 7, 8, 9, 11 log (handle 16, size 20, instance 24, field 28, data 32):
//      22 above the feeder's record size, 2 before a code is selected
// Any request naming a handle that is not registered gets 5. A malformed
// request gets 22; group 1 (files) and other functions get 95.
// The status query (group 3, function 11, handle at 16; size and sequence
// words 0) gets a 536-byte answer: 0 and the records the feeder has logged in
// word 3, or 5 for a handle that is not registered.
//
// The store (classes, feeders, descriptors, filters, records) is a journal
// under the host root (ROOT/.emuhost/healthlog by default), replayed at
// start, so it survives an emulator restart. Reset() forgets every
// registration (records stay).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testbed {

class EmuKep;

struct EmuHealthConfig {
  std::string storeFile;  // empty: ROOT/.emuhost/healthlog
  int maxFeeders = 16;
  int firstClass = 3;     // number given to the first class allocated
};

struct EmuHealthFault {
  uint32_t group = 2, function = 0;
  int code = -1;          // describe/select requests of this code only (-1 any)
  int32_t result = 0;     // answered instead of serving the request
  int count = 1;
};

class EmuHealthLog {
 public:
  EmuHealthLog(const std::string& root, EmuHealthConfig config = {});
  // One request record in, one answer record out.
  std::vector<uint8_t> Handle(const std::vector<uint8_t>& request);
  void Reset();
  void AddFault(const EmuHealthFault& fault);
  // Requests as received, in order (the latest kEmuRecordLimit).
  std::vector<std::vector<uint8_t>> Requests() const;
  void ClearRequests();
  std::string StorePath() const { return store_; }
  // Waits at most timeoutMs (real time) for a request or a store change
  // after the count in *seen, which it then updates; false on time-out.
  bool WaitForChange(uint64_t* seen, int timeoutMs);

 private:
  struct Feeder {
    int cls = 0;
    uint32_t flags = 0;
    uint32_t size = 0, count = 0;
    std::string name;
    int code = -1;
    uint32_t records = 0;
  };
  void Replay();
  void Journal(const std::string& line);
  int32_t Serve(const std::vector<uint8_t>& rq, uint32_t* handleOut, bool replaying);
  mutable std::mutex m_;
  std::string store_;
  EmuHealthConfig cfg_;
  std::map<std::string, int> classes_;
  int nextClass_ = 0;
  std::map<int32_t, Feeder> feeders_;
  int32_t nextHandle_ = 0x101;
  std::map<std::pair<int, int>, bool> described_;  // (class, code)
  std::vector<EmuHealthFault> faults_;
  std::deque<std::vector<uint8_t>> requests_;  // the latest kEmuRecordLimit
  uint64_t changes_ = 0;
  std::condition_variable changed_;
};

// Serves the health log on the controller's channel (service 17).
std::shared_ptr<EmuHealthLog> InstallEmuHealth(EmuKep& kep, const std::string& root, EmuHealthConfig config = {});

class EmuRedfish;
// Serves "POST /zulwrite" on the Redfish service: the session of
// "X-Auth-Token" must be open (else 403 with the message id
// "Base.1.0.NoValidSession") and "X-ZUL-KEY" must be the key for the system
// UUID text (else 403, "Base.1.0.InsufficientPrivilege"); the body is one
// request record and the answer (200, application/octet-stream) the reply
// record.
void InstallEmuZulWrite(EmuRedfish& service, std::shared_ptr<EmuHealthLog> log, const std::string& uuidText,
                        const std::string& keyText);

// The system UUID text (upper case, 8-4-4-4-12) of the host's SMBIOS table
// (ROOT/vmfs/devices/char/mem/smbios, type 1); empty when there is none.
std::string EmuSystemUuid(const std::string& root);

// The "X-ZUL-KEY" value the controller expects for a system UUID text:
// Base64 of HMAC-SHA384 keyed with the UUID text (zero-padded to 48 bytes)
// over the key text and its terminating zero.
std::string EmuZulKey(const std::string& uuidText, const std::string& keyText);

// The reader: the stored records as a person reads them, decoded from the
// descriptors in force when each record was written.
std::string ReadHealthLog(const std::string& storeFile);

}  // namespace testbed
