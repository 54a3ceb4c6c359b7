#include "core/config/mapping.h"

#include <algorithm>
#include <cstring>

#include "core/config/config_init.h"
#include "core/config/sii.h"
#include "core/link/batch.h"
#include "core/link/datagram.h"
#include "core/mailbox/coe.h"
#include "core/mailbox/error_ops.h"
#include "core/mailbox/soe.h"
#include "core/master/state.h"

namespace velmora {
namespace {

using namespace wire;

// One value of an object entry by a single upload; 0 when the read failed.
uint32_t read_value(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex, int bytes) {
  uint8_t buffer[4] = {0, 0, 0, 0};
  int size = bytes;
  if (ecx_sdo_read(c, slave, index, subindex, false, &size, buffer, g_timeouts.rx_mailbox) <= 0)
    return 0;
  return load_le32(buffer);
}

bool read_ok(MasterContext* c, uint16_t slave, uint16_t index, uint8_t subindex, int bytes,
             uint32_t* value) {
  uint8_t buffer[4] = {0, 0, 0, 0};
  int size = bytes;
  const int wkc = ecx_sdo_read(c, slave, index, subindex, false, &size, buffer, g_timeouts.rx_mailbox);
  *value = load_le32(buffer);
  return wkc > 0;
}

// Sync manager type as the slave reports it, corrected for slaves that count
// the mailbox-in channel at SM2 (every later type is then one too low).
uint8_t corrected_type(int n, uint8_t t, int* shift) {
  if (n == 2 && t == SmMailboxIn) {
    *shift = 1;
    return SmOutputs;
  }
  return t ? static_cast<uint8_t>(t + *shift) : 0;
}

// Whether the sync manager types of a complete-access upload of 0x1C00 fit
// the channels the slave's SII declares. A slave that sends subindex 0 as
// one byte instead of two shifts every type one channel down, and the
// mapping would put inputs on an output channel while the working counter
// still matches. Each type is taken as the mapping reads it (corrected for
// mailbox-in at SM2) and counts against the SII only where both name a
// kind of channel (1..4): 0 (unused, or an SII entry without a type) and
// other values claim nothing.
bool types_fit_sii(const SlaveRecord& s, const SmTypeImage& types, int channels) {
  auto kind = [](uint8_t t) { return t >= SmMailboxOut && t <= SmInputs; };
  int shift = 0;
  for (int n = 0; n < channels; ++n) {
    const uint8_t t = corrected_type(n, types.sm_type[n], &shift);
    if (kind(t) && kind(s.sii_sm_type[n]) && t != s.sii_sm_type[n]) return false;
  }
  return true;
}

void account(SlaveRecord& s, int n, uint8_t t, uint32_t bits, uint32_t* o, uint32_t* i) {
  if (!bits) return;
  s.sm[n].length = static_cast<uint16_t>((bits + 7) / 8);
  if (t == SmOutputs) *o += bits;
  else *i += bits;
}

}  // namespace

bool ecx_read_pdo_assignment(MasterContext* c, uint16_t slave, uint32_t* o, uint32_t* i) {
  SlaveRecord& s = c->slave_table[slave];
  *o = *i = 0;
  int shift = 0;
  uint32_t count = 0;
  if (!read_ok(c, slave, ECT_SDO_SMCOMMTYPE, 0, 1, &count) || (count & 0xFF) <= 2) return false;
  int channels = static_cast<int>(count & 0xFF);
  if (channels > EC_MAXSM) channels = EC_MAXSM;
  for (int n = 2; n < channels; ++n) {
    uint32_t raw;
    if (!read_ok(c, slave, ECT_SDO_SMCOMMTYPE, static_cast<uint8_t>(n + 1), 1, &raw)) continue;
    uint8_t t = corrected_type(n, static_cast<uint8_t>(raw), &shift);
    if (n == 2 && t == SmUnused) t = SmOutputs;
    if (n == 3 && t == SmUnused) t = SmInputs;
    s.sm_type[n] = t;
    if (t == 0) {
      s.sm[n].flags &= ~kSmFlagEnable;
      continue;
    }
    if (t != SmOutputs && t != SmInputs) continue;
    const uint16_t assign = static_cast<uint16_t>(ECT_SDO_PDOASSIGN + n);
    // Subindex 0 of an assignment is the number of entries: one byte, so at
    // most 255 entries follow, whatever a slave that answers with two bytes
    // puts in the second.
    uint32_t k_max;
    if (!read_ok(c, slave, assign, 0, 2, &k_max) || (k_max & 0xFF) == 0) continue;
    uint32_t bits = 0;
    for (uint32_t k = 1; k <= (k_max & 0xFF); ++k) {
      const uint16_t pdo = static_cast<uint16_t>(read_value(c, slave, assign, static_cast<uint8_t>(k), 2));
      if (!pdo) continue;
      const uint32_t entries = read_value(c, slave, pdo, 0, 1) & 0xFF;
      for (uint32_t e = 1; e <= entries; ++e)
        bits += read_value(c, slave, pdo, static_cast<uint8_t>(e), 4) & 0xFF;
    }
    account(s, n, t, bits, o, i);
  }
  return *o > 0 || *i > 0;
}

namespace {

// Where the complete-access uploads of one slave's layout go: the context's
// images, or a task's own when slaves are read side by side.
struct LayoutImages {
  SmTypeImage* types;
  PdoAssignImage* assign;
  PdoMappingImage* mapping;
};

LayoutImages context_images(MasterContext* c) {
  return {c->sm_type_image, c->pdo_assign_image, c->pdo_mapping_image};
}

bool read_pdo_assignment_ca(MasterContext* c, uint16_t slave, uint32_t* o, uint32_t* i,
                            const LayoutImages& images) {
  SlaveRecord& s = c->slave_table[slave];
  *o = *i = 0;
  int shift = 0;
  // The images are shared by all slaves: each upload starts from zeros, and
  // only the entries it delivered count, whatever its count byte says.
  SmTypeImage* types = images.types;
  std::memset(types, 0, sizeof *types);
  int size = sizeof(SmTypeImage);
  if (ecx_sdo_read(c, slave, ECT_SDO_SMCOMMTYPE, 0, true, &size, types, g_timeouts.rx_mailbox) <= 0 ||
      types->count <= 2)
    return false;
  int channels = types->count;
  if (channels > EC_MAXSM) {
    channels = EC_MAXSM;
    ecx_push_packet_error(c, slave, 0, 0, kPacketTooManySmTypes);
  }
  channels = std::min(channels, std::max(0, size - 2));
  // Types the SII contradicts are not used: the entry-by-entry reads follow.
  if (!types_fit_sii(s, *types, channels)) return false;
  for (int n = 2; n < channels; ++n) {
    const uint8_t t = corrected_type(n, types->sm_type[n], &shift);
    s.sm_type[n] = t;
    if (t == 0) {
      s.sm[n].flags &= ~kSmFlagEnable;
      continue;
    }
    if (t != SmOutputs && t != SmInputs) continue;
    PdoAssignImage* assign = images.assign;
    std::memset(assign, 0, sizeof *assign);
    size = sizeof(PdoAssignImage);
    if (ecx_sdo_read(c, slave, static_cast<uint16_t>(ECT_SDO_PDOASSIGN + n), 0, true, &size, assign,
                     g_timeouts.rx_mailbox) <= 0 ||
        assign->count == 0)
      continue;
    // Only the entries the upload delivered count, whatever the count byte says.
    const int listed = std::min<int>(assign->count, std::max(0, (size - 2) / 2));
    uint32_t bits = 0;
    for (int k = 0; k < listed; ++k) {
      const uint16_t pdo = load_le16(reinterpret_cast<const uint8_t*>(&assign->index[k]));
      if (!pdo) continue;
      PdoMappingImage* mapping = images.mapping;
      std::memset(mapping, 0, sizeof *mapping);
      int msize = sizeof(PdoMappingImage);
      if (ecx_sdo_read(c, slave, pdo, 0, true, &msize, mapping, g_timeouts.rx_mailbox) <= 0) continue;
      const int entries = std::min({static_cast<int>(mapping->count), static_cast<int>(EC_MAXMAPENTRIES),
                                    std::max(0, (msize - 2) / 4)});
      for (int e = 0; e < entries; ++e)
        bits += reinterpret_cast<const uint8_t*>(&mapping->entry[e])[0];
    }
    account(s, n, t, bits, o, i);
  }
  return *o > 0 || *i > 0;
}

// The process data layout a slave reports through its mailbox (CoE PDO
// assignment, or SoE telegram configuration), into its record.
void read_mailbox_layout(MasterContext* c, uint16_t slave, const LayoutImages& images) {
  SlaveRecord& s = c->slave_table[slave];
  uint32_t o = 0, i = 0;
  if (s.mbx_protocols & ECT_MBXPROT_COE) {
    bool found = false;
    if (s.coe_details & ECT_COEDET_SDOCA) found = read_pdo_assignment_ca(c, slave, &o, &i, images);
    if (!found) ecx_read_pdo_assignment(c, slave, &o, &i);
  }
  if (o == 0 && i == 0 && (s.mbx_protocols & ECT_MBXPROT_SOE)) {
    ecx_read_idn_map(c, slave, &o, &i);
    s.sm[2].length = static_cast<uint16_t>((o + 7) / 8);
    s.sm[3].length = static_cast<uint16_t>((i + 7) / 8);
  }
  s.output_bits = static_cast<uint16_t>(o);
  s.input_bits = static_cast<uint16_t>(i);
}

// Tasks of the side-by-side discovery: task k works on slave k + 1.
void reach_pre_op(void* context, int k) {
  ecx_state_check(static_cast<MasterContext*>(context), static_cast<uint16_t>(k + 1), EC_STATE_PRE_OP,
                  g_timeouts.state);
}

void write_sync_managers_task(void* context, int k) {
  ecx_write_sync_managers(static_cast<MasterContext*>(context), static_cast<uint16_t>(k + 1));
}

void read_layout_task(void* context, int k) {
  // Each task uploads into images of its own, on its fiber's stack.
  SmTypeImage types;
  PdoAssignImage assign;
  PdoMappingImage mapping;
  read_mailbox_layout(static_cast<MasterContext*>(context), static_cast<uint16_t>(k + 1),
                      LayoutImages{&types, &assign, &mapping});
}

}  // namespace

bool ecx_read_pdo_assignment_ca(MasterContext* c, uint16_t slave, uint32_t* o, uint32_t* i) {
  return read_pdo_assignment_ca(c, slave, o, i, context_images(c));
}

int ecx_discover_mailbox_mapping(MasterContext* c, uint16_t slave) {
  SlaveRecord& s = c->slave_table[slave];
  ecx_state_check(c, slave, EC_STATE_PRE_OP, g_timeouts.state);
  if (s.po2so_config) s.po2so_config(slave, s.po2so_user_data);
  read_mailbox_layout(c, slave, context_images(c));
  return 1;
}

int ecx_discover_sii_mapping(MasterContext* c, uint16_t slave) {
  SlaveRecord* slaves = c->slave_table;
  SlaveRecord& s = slaves[slave];
  uint32_t o = s.output_bits, i = s.input_bits;
  // An identical slave before this one whose SII gave no layout: this
  // slave's SII, the same, gives none either, and is not read again.
  bool sii_gave_none = false;
  if (o == 0 && i == 0) {
    int j = 1;
    while (j < slave && !(slaves[j].eep_man == s.eep_man && slaves[j].eep_id == s.eep_id &&
                          slaves[j].eep_rev == s.eep_rev))
      ++j;
    if (slave > 1 && j < slave) {
      for (int n = 0; n < EC_MAXSM; ++n) {
        s.sm[n].length = slaves[j].sm[n].length;
        s.sm_type[n] = slaves[j].sm_type[n];
      }
      o = slaves[j].output_bits;
      i = slaves[j].input_bits;
      s.output_bits = static_cast<uint16_t>(o);
      s.input_bits = static_cast<uint16_t>(i);
      sii_gave_none = o == 0 && i == 0;
    }
  }
  if (o == 0 && i == 0 && !sii_gave_none) {
    SiiPdoRecord record;
    std::memset(&record, 0, sizeof record);
    i = ecx_sii_pdo_bits(c, slave, &record, 0);
    for (int n = 0; n < EC_MAXSM; ++n) {
      if (record.sm_bit_size[n] > 0) {
        s.sm[n].length = static_cast<uint16_t>((record.sm_bit_size[n] + 7) / 8);
        s.sm_type[n] = SmInputs;
      }
    }
    o = ecx_sii_pdo_bits(c, slave, &record, 1);
    for (int n = 0; n < EC_MAXSM; ++n) {
      if (record.sm_bit_size[n] > 0) {
        s.sm[n].length = static_cast<uint16_t>((record.sm_bit_size[n] + 7) / 8);
        s.sm_type[n] = SmOutputs;
      }
    }
  }
  s.output_bits = static_cast<uint16_t>(o);
  s.input_bits = static_cast<uint16_t>(i);
  return 1;
}

int ecx_write_sync_managers(MasterContext* c, uint16_t slave) {
  SlaveRecord& s = c->slave_table[slave];
  auto write_sm = [&](int n) {
    uint8_t image[SyncManagerRecord::kBytes];
    s.sm[n].encode(image);
    ecx_fpwr(c->port, s.configured_address, sm_register(n), sizeof image, image, ecx_timeout_times(g_timeouts.ret, 3));
  };
  if (s.mbx_write_length == 0) {
    if (s.sm[0].start_address) write_sm(0);
    if (s.sm[1].start_address) write_sm(1);
  }
  for (int n = 2; n < EC_MAXSM; ++n) {
    if (!s.sm[n].start_address) continue;
    if (s.sm[n].length) s.sm[n].flags |= kSmFlagEnable;
    else s.sm[n].flags &= ~kSmFlagEnable;
    write_sm(n);
  }
  // Fewer than 8 bits are mapped bit by bit (no byte count); a layout that
  // shrank or went away leaves no byte count of the one before.
  s.input_bytes = s.input_bits > 7 ? (s.input_bits + 7u) / 8u : 0;
  s.output_bytes = s.output_bits > 7 ? (s.output_bits + 7u) / 8u : 0;
  return 1;
}

void ecx_discover_mappings(MasterContext* c) {
  const int count = *c->slave_count;
  // The slaves' mailbox work runs side by side, its datagrams sharing frames:
  // every slave is brought to PRE-OP, then the hooks run one after the other
  // in slave order on this thread (they may call into the application), then
  // every slave's layout is read. Each slave sees the same requests in the
  // same order as when the slaves are served one after the other.
  if (ecx_run_batch(c->port, c->batch, count, reach_pre_op, c)) {
    for (int s = 1; s <= count; ++s) {
      SlaveRecord& record = c->slave_table[s];
      if (record.po2so_config) record.po2so_config(static_cast<uint16_t>(s), record.po2so_user_data);
    }
    ecx_run_batch(c->port, c->batch, count, read_layout_task, c);
  } else {
    for (int s = 1; s <= count; ++s) ecx_discover_mailbox_mapping(c, static_cast<uint16_t>(s));
  }
  // The SII layouts one after the other (they share the SII cache), then
  // the sync managers of every slave side by side.
  for (int s = 1; s <= count; ++s) ecx_discover_sii_mapping(c, static_cast<uint16_t>(s));
  if (!ecx_run_batch(c->port, c->batch, count, write_sync_managers_task, c))
    for (int s = 1; s <= count; ++s) ecx_write_sync_managers(c, static_cast<uint16_t>(s));
}

}  // namespace velmora
