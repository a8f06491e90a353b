// A protocol data unit: up to 25 bindings, the request fields and the trap fields.
#pragma once
#include <cstdint>

#include "oid.h"
#include "timetick.h"
#include "vb.h"

namespace Quorvel {

// PDU types (tags).
enum : uint16_t {
  sNMP_PDU_GET = 0xA0,
  sNMP_PDU_GETNEXT = 0xA1,
  sNMP_PDU_RESPONSE = 0xA2,
  sNMP_PDU_SET = 0xA3,
  sNMP_PDU_V1TRAP = 0xA4,
  sNMP_PDU_GETBULK = 0xA5,
  sNMP_PDU_INFORM = 0xA6,
  sNMP_PDU_V2TRAP = 0xA7,
  sNMP_PDU_REPORT = 0xA8,
};

class SnmpPacket;

class Pdu {
 public:
  static constexpr int kMaxVbs = 25;

  Pdu();
  // Copies of `count` bindings; more than 25 leaves it empty and invalid.
  Pdu(const Vb* vbs, int count);
  Pdu(const Pdu& other);
  Pdu& operator=(const Pdu& other);
  ~Pdu();

  // Appends a copy and marks the Pdu valid. A binding over the limit is
  // ignored, the Pdu stays as it was, and dropped_vbs() counts it.
  Pdu& operator+=(const Vb& vb);
  // Bindings operator+= ignored since the bindings were last set.
  int dropped_vbs() const { return dropped_; }
  // Appends a copy: 0, or -1 (nothing stored, the Pdu unchanged) when 25
  // bindings are already held.
  int append(const Vb& vb);

  int get_vbs(Vb* vbs, int count) const;
  int set_vbs(const Vb* vbs, int count);
  int get_vb(Vb& vb, int index) const;
  int set_vb(const Vb& vb, int index);
  int delete_vb(int index);
  int trim(int count = 1);
  int vb_count() const { return count_; }
  // Binding i without a copy, or none.
  const Vb* vb_at(int index) const { return index >= 0 && index < count_ ? vbs_[index] : nullptr; }

  uint32_t get_error_status() const { return error_status_; }
  void set_error_status(uint32_t status) { error_status_ = status; }
  void clear_error_status() { error_status_ = 0; }
  uint32_t get_error_index() const { return error_index_; }
  void set_error_index(uint32_t index) { error_index_ = index; }
  void clear_error_index() { error_index_ = 0; }
  uint64_t get_request_id() const { return request_id_; }
  void set_request_id(uint64_t id) { request_id_ = id; }
  uint16_t get_type() const { return type_; }
  void set_type(uint16_t type) { type_ = type; }
  bool is_valid() const { return valid_ != 0; }

  void set_timestamp(const TimeTicks& ts) { timestamp_ = ts; }
  void get_timestamp(TimeTicks& out) const { out = timestamp_; }
  void set_trap_id(const Oid& id) { trap_id_ = id; }
  void get_trap_id(Oid& out) const { out = trap_id_; }
  void set_enterprise(const Oid& e) { enterprise_ = e; }
  void get_enterprise(Oid& out) const { out = enterprise_; }
  const Oid& trap_id() const { return trap_id_; }
  const Oid& enterprise() const { return enterprise_; }
  const TimeTicks& timestamp() const { return timestamp_; }

 private:
  friend class SnmpPacket;
  void free_vbs();

  Vb* vbs_[kMaxVbs] = {};
  int count_ = 0;
  uint32_t error_status_ = 0;
  uint32_t error_index_ = 0;
  int32_t valid_ = 1;
  int dropped_ = 0;
  uint64_t request_id_ = 0;
  uint16_t type_ = 0;
  TimeTicks timestamp_;
  Oid trap_id_;
  Oid enterprise_;
};

}  // namespace Quorvel
