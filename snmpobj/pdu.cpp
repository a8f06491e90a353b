/*
 * Holds the variable bindings of an SNMP message together with its header fields. The Pdu owns a
 * heap copy of each binding, and the first count_ slots of a fixed array point to them, without
 * gaps. Callers pass and receive copies, so their own Vb objects stay independent. Most editing
 * methods return 1 for success and 0 for a refused argument, while append returns 0 or -1.
 */
#include "pdu.h"

namespace Quorvel {

Pdu::Pdu() = default;

Pdu::Pdu(const Vb* vbs, int count) {
  // Too many bindings are not cut to fit: the Pdu stays empty and is marked invalid.
  if (count > kMaxVbs) {
    valid_ = 0;
    return;
  }
  if (!vbs || count <= 0) return;
  for (int i = 0; i < count; ++i) vbs_[i] = new Vb(vbs[i]);
  count_ = count;
}

Pdu::Pdu(const Pdu& other)
    : error_status_(other.error_status_), error_index_(other.error_index_), request_id_(other.request_id_),
      type_(other.type_), timestamp_(other.timestamp_), trap_id_(other.trap_id_), enterprise_(other.enterprise_) {
  for (int i = 0; i < other.count_; ++i) vbs_[i] = new Vb(*other.vbs_[i]);
  count_ = other.count_;
  dropped_ = other.dropped_;
}

Pdu& Pdu::operator=(const Pdu& other) {
  if (this == &other) return *this;
  error_status_ = other.error_status_;
  error_index_ = other.error_index_;
  request_id_ = other.request_id_;
  type_ = other.type_;
  trap_id_ = other.trap_id_;
  timestamp_ = other.timestamp_;
  enterprise_ = other.enterprise_;
  free_vbs();
  for (int i = 0; i < other.count_; ++i) vbs_[i] = new Vb(*other.vbs_[i]);
  count_ = other.count_;
  dropped_ = other.dropped_;
  valid_ = 1;
  return *this;
}

Pdu::~Pdu() { free_vbs(); }

void Pdu::free_vbs() {
  for (int i = 0; i < count_; ++i) {
    delete vbs_[i];
    vbs_[i] = nullptr;
  }
  count_ = 0;
}

int Pdu::append(const Vb& vb) {
  if (count_ >= kMaxVbs) return -1;
  vbs_[count_++] = new Vb(vb);
  return 0;
}

// The operator cannot return a status, so a binding that finds the array full is counted in
// dropped_.
Pdu& Pdu::operator+=(const Vb& vb) {
  if (append(vb) == 0) valid_ = 1;
  else ++dropped_;
  return *this;
}

int Pdu::get_vbs(Vb* vbs, int count) const {
  if (!vbs || count < 0 || count > count_) return 0;
  for (int i = 0; i < count; ++i) vbs[i] = *vbs_[i];
  return 1;
}

int Pdu::set_vbs(const Vb* vbs, int count) {
  // The cast turns a negative count into a huge one, so one comparison rejects both ends.
  if (!vbs || static_cast<unsigned>(count) > unsigned(kMaxVbs)) return 0;
  // Copies first: the caller's array may be bindings of this Pdu.
  Vb* fresh[kMaxVbs] = {};
  for (int i = 0; i < count; ++i) fresh[i] = new Vb(vbs[i]);
  free_vbs();
  valid_ = 1;
  dropped_ = 0;
  error_status_ = 0;
  error_index_ = 0;
  // A count of 0 also returns 0, but by now the bindings, error fields and request id have been
  // reset.
  if (count == 0) {
    request_id_ = 0;
    return 0;
  }
  for (int i = 0; i < count; ++i) vbs_[i] = fresh[i];
  count_ = count;
  return 1;
}

int Pdu::get_vb(Vb& vb, int index) const {
  if (index < 0 || index >= count_) return 0;
  vb = *vbs_[index];
  return 1;
}

int Pdu::set_vb(const Vb& vb, int index) {
  if (index < 0 || index >= count_) return 0;
  // Copied before the delete, since vb may be the very binding being replaced.
  Vb* fresh = new Vb(vb);
  delete vbs_[index];
  vbs_[index] = fresh;
  return 1;
}

int Pdu::delete_vb(int index) {
  if (index < 0 || index >= count_) return 0;
  delete vbs_[index];
  // Moves pointers, not bindings: deleting index 1 of 4 shifts slots 2 and 3 down, and slot 3 is
  // then nulled so that no binding has two owners.
  for (int i = index; i < count_ - 1; ++i) vbs_[i] = vbs_[i + 1];
  vbs_[--count_] = nullptr;
  return 1;
}

// Drops bindings from the end, so trim(2) on five keeps the first three; a count above the number
// held removes none.
int Pdu::trim(int count) {
  if (count < 0 || count > count_) return 0;
  for (int i = 0; i < count; ++i) {
    delete vbs_[count_ - 1];
    vbs_[--count_] = nullptr;
  }
  return 1;
}

}  // namespace Quorvel
