// Pushing and popping entries of the error list, and the thin push forms
// used by the mailbox protocol services.
#include "core/mailbox/error_ops.h"

namespace velmora {
namespace {
// Advances a ring index by one and wraps to 0, so slot kErrorListSlots - 1 is followed by slot 0.
int16_t next_slot(int16_t slot) { return static_cast<int16_t>(slot + 1 >= kErrorListSlots ? 0 : slot + 1); }
}  // namespace

void ecx_push_error(MasterContext* context, const ErrorEntry& entry) {
  ErrorList* list = context->error_list;
  *context->error_flag = true;
  // The entry is written at head before head moves, so head always names the next slot to fill,
  // and head == tail means nothing is pending.
  ErrorEntry& slot = list->entries[list->head];
  slot = entry;
  // The time and signal set here replace whatever the caller put in `entry`.
  slot.time = ecx_wall_clock_now();
  slot.signal = 1;
  list->head = next_slot(list->head);
  // A full list drops its oldest entry.
  if (list->head == list->tail) list->tail = next_slot(list->tail);
  *context->error_flag = true;
}

bool ecx_pop_error(MasterContext* context, ErrorEntry* out) {
  ErrorList* list = context->error_list;
  *out = list->entries[list->tail];
  // On an empty list this still copies and unmarks the tail slot, which is the slot the next push
  // will fill.
  list->entries[list->tail].signal = 0;
  if (list->head == list->tail) {
    *context->error_flag = false;
    return false;
  }
  // Tail moves only past an entry that was pending, so each entry is handed out once.
  list->tail = next_slot(list->tail);
  return true;
}

namespace {
ErrorEntry make(uint16_t slave, uint16_t index, uint8_t subindex, ErrorKind kind) {
  // Value-initialised, so fields a push form does not set, such as abort_code or error_code, read
  // 0.
  ErrorEntry e{};
  e.slave = slave;
  e.index = index;
  e.subindex = subindex;
  e.etype = kind;
  return e;
}
}  // namespace

void ecx_push_sdo_abort(MasterContext* context, uint16_t slave, uint16_t index, uint8_t subindex,
                        int32_t abort_code) {
  ErrorEntry e = make(slave, index, subindex, SdoAbort);
  // The signed abort code is kept bit for bit, so -1 is stored as 0xFFFFFFFF.
  e.abort_code = static_cast<uint32_t>(abort_code);
  ecx_push_error(context, e);
}

void ecx_push_sdo_info_abort(MasterContext* context, uint16_t slave, uint16_t index,
                             uint8_t subindex, int32_t abort_code) {
  ErrorEntry e = make(slave, index, subindex, SdoInfoAbort);
  e.abort_code = static_cast<uint32_t>(abort_code);
  ecx_push_error(context, e);
}

void ecx_push_packet_error(MasterContext* context, uint16_t slave, uint16_t index,
                           uint8_t subindex, uint16_t error_code) {
  ErrorEntry e = make(slave, index, subindex, Packet);
  e.error_code = error_code;
  ecx_push_error(context, e);
}

void ecx_push_soe_error(MasterContext* context, uint16_t slave, uint16_t idn, uint16_t error_code) {
  // The SoE IDN goes into the index field, with subindex 0.
  ErrorEntry e = make(slave, idn, 0, Soe);
  e.error_code = error_code;
  ecx_push_error(context, e);
}

}  // namespace velmora
