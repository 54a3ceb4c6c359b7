// The ESC registers the master reads and writes, named once, with the images
// of the register blocks it writes as records (sync manager channel, FMMU,
// EEPROM command). Addresses and layouts follow the register description of
// the EtherCAT data link layer (ETG.1000.4 / IEC 61158-4-12, "DL information"
// and the slave controller register map). The virtual segment keeps a map of
// its own on purpose: it cross-checks this one instead of copying it.
#pragma once

#include <cstdint>

#include "core/link/wire.h"

namespace velmora {

// ---- identity and addressing ----
inline constexpr uint16_t ECT_REG_TYPE = 0x0000;      // 1 byte, ESC type
inline constexpr uint16_t ECT_REG_PORTDES = 0x0007;   // 1 byte, 2 bits per port
inline constexpr uint16_t ECT_REG_ESCSUP = 0x0008;    // 2 bytes, ESC features supported
inline constexpr uint16_t ECT_REG_STADR = 0x0010;     // 2 bytes, configured station address
inline constexpr uint16_t ECT_REG_ALIAS = 0x0012;     // 2 bytes, configured station alias

// ---- data link layer ----
inline constexpr uint16_t ECT_REG_DLCTL = 0x0100;     // 4 bytes, DL control
inline constexpr uint16_t ECT_REG_DLPORT = 0x0101;    // byte 1 of DL control: loop per port
inline constexpr uint16_t ECT_REG_DLALIAS = 0x0103;   // byte 3 of DL control: alias enable
inline constexpr uint16_t ECT_REG_DLSTAT = 0x0110;    // 2 bytes, DL status

// ---- application layer ----
inline constexpr uint16_t ECT_REG_ALCTL = 0x0120;       // 2 bytes, AL control
inline constexpr uint16_t ECT_REG_ALSTAT = 0x0130;      // 2 bytes, AL status
inline constexpr uint16_t ECT_REG_ALSTATCODE = 0x0134;  // 2 bytes, AL status code
inline constexpr uint16_t ECT_REG_PDICTL = 0x0140;      // 1 byte, PDI control
inline constexpr uint16_t ECT_REG_IRQMASK = 0x0200;     // 2 bytes, ECAT event mask
inline constexpr uint16_t ECT_REG_RXERR = 0x0300;       // 8 bytes, RX error counters of ports 0..3

// AL states, as requested in AL control and reported in AL status.
enum : uint16_t {
  EC_STATE_NONE = 0x00,
  EC_STATE_INIT = 0x01,
  EC_STATE_PRE_OP = 0x02,
  EC_STATE_BOOT = 0x03,
  EC_STATE_SAFE_OP = 0x04,
  EC_STATE_OPERATIONAL = 0x08,
  EC_STATE_ACK = 0x10,    // AL control: acknowledge an error indication
  EC_STATE_ERROR = 0x10,  // AL status: error indication
};
inline constexpr uint16_t kStateMask = 0x0F;

// ---- watchdogs ----
inline constexpr uint16_t ECT_REG_WD_DIV = 0x0400;               // 2 bytes, watchdog divider
inline constexpr uint16_t ECT_REG_WD_TIME_PDI = 0x0410;          // 2 bytes, PDI watchdog time
inline constexpr uint16_t ECT_REG_WD_TIME_PROCESSDATA = 0x0420;  // 2 bytes, process data watchdog time

// ---- SII EEPROM interface ----
inline constexpr uint16_t ECT_REG_EEPCFG = 0x0500;  // 1 byte, EEPROM configuration (ownership)
inline constexpr uint16_t ECT_REG_EEPCTL = 0x0502;  // 2 bytes, control/status; command block start
inline constexpr uint16_t ECT_REG_EEPADR = 0x0504;  // 4 bytes, word address
inline constexpr uint16_t ECT_REG_EEPDAT = 0x0508;  // 4 or 8 bytes, data

// ---- FMMUs and sync managers ----
inline constexpr uint16_t ECT_REG_FMMU0 = 0x0600;  // 16 bytes per FMMU
inline constexpr uint16_t ECT_REG_SM0 = 0x0800;    // 8 bytes per sync manager channel
inline constexpr uint16_t kFmmuRegisterBytes = 16;
inline constexpr uint16_t kSmRegisterBytes = 8;
// Offsets inside one sync manager channel.
inline constexpr uint16_t kSmStatusOffset = 5;       // status byte
inline constexpr uint16_t kSmPdiControlOffset = 7;   // PDI control byte

constexpr uint16_t fmmu_register(int n) {
  return static_cast<uint16_t>(ECT_REG_FMMU0 + kFmmuRegisterBytes * n);
}
constexpr uint16_t sm_register(int n) {
  return static_cast<uint16_t>(ECT_REG_SM0 + kSmRegisterBytes * n);
}
// The mailbox channels: SM0 carries master-to-slave, SM1 slave-to-master messages.
inline constexpr uint16_t ECT_REG_SM0STAT = sm_register(0) + kSmStatusOffset;    // 0x0805
inline constexpr uint16_t ECT_REG_SM1STAT = sm_register(1) + kSmStatusOffset;    // 0x080D
inline constexpr uint16_t ECT_REG_SM1CONTR = sm_register(1) + kSmPdiControlOffset;  // 0x080F

// What a sync manager channel carries (the communication types of object
// 0x1C00 and of the slave table).
enum SmType : uint8_t {
  SmUnused = 0,
  SmMailboxOut = 1,  // master to slave
  SmMailboxIn = 2,   // slave to master
  SmOutputs = 3,
  SmInputs = 4,
};

// ---- distributed clocks ----
inline constexpr uint16_t ECT_REG_DCTIME0 = 0x0900;      // 4 bytes per port: receive time latch
inline constexpr uint16_t ECT_REG_DCSYSTIME = 0x0910;    // 8 bytes, system time
inline constexpr uint16_t ECT_REG_DCSOF = 0x0918;        // 8 bytes, receive time at the processing unit
inline constexpr uint16_t ECT_REG_DCSYSOFFSET = 0x0920;  // 8 bytes, system time offset
inline constexpr uint16_t ECT_REG_DCSYSDELAY = 0x0928;   // 4 bytes, system time delay
inline constexpr uint16_t ECT_REG_DCSYSDIFF = 0x092C;    // 4 bytes, system time difference
inline constexpr uint16_t ECT_REG_DCSPEEDCNT = 0x0930;   // 2 bytes, speed counter start
inline constexpr uint16_t ECT_REG_DCTIMEFILT = 0x0934;   // 2 bytes, system time difference filter depth
inline constexpr uint16_t ECT_REG_DCCUC = 0x0980;        // 1 byte, cyclic unit control
inline constexpr uint16_t ECT_REG_DCSYNCACT = 0x0981;    // 1 byte, SYNC activation
inline constexpr uint16_t ECT_REG_DCSTART0 = 0x0990;     // 8 bytes, start time of the cyclic operation
inline constexpr uint16_t ECT_REG_DCCYCLE0 = 0x09A0;     // 4 bytes, SYNC0 cycle time
inline constexpr uint16_t ECT_REG_DCCYCLE1 = 0x09A4;     // 4 bytes, SYNC1 cycle time

// ---- register block images ----
//
// Each record is the image of one register block as the master writes it,
// with one encode and one decode. The fields are stored little-endian one by
// one; there is no packed struct or bit field anywhere in the wire format.

// Sync manager channel (8 bytes at sm_register(n)): physical start address,
// length, then control, status, activate and PDI control packed in `flags`
// as bytes 4..7 of the block.
struct SyncManagerRecord {
  uint16_t start_address;
  uint16_t length;
  uint32_t flags;  // byte 0 control, 1 status, 2 activate (bit 0 enables), 3 PDI control

  static constexpr int kBytes = kSmRegisterBytes;
  bool operator==(const SyncManagerRecord&) const = default;
  void encode(uint8_t* out) const {
    wire::store_le16(out, start_address);
    wire::store_le16(out + 2, length);
    wire::store_le32(out + 4, flags);
  }
  static SyncManagerRecord decode(const uint8_t* in) {
    return {wire::load_le16(in), wire::load_le16(in + 2), wire::load_le32(in + 4)};
  }
};
static_assert(sizeof(SyncManagerRecord) == 8);
inline constexpr uint32_t kSmFlagsMailboxWrite = 0x10026;  // control 0x26, enabled
inline constexpr uint32_t kSmFlagsMailboxRead = 0x10022;   // control 0x22, enabled
inline constexpr uint32_t kSmFlagEnable = 0x10000;         // activate bit 0

// FMMU (16 bytes at fmmu_register(n)): a logical address range mapped onto
// physical memory of the slave, bit by bit at its ends.
struct FmmuRecord {
  uint32_t logical_start;
  uint16_t logical_length;
  uint8_t logical_start_bit;
  uint8_t logical_end_bit;
  uint16_t physical_start;
  uint8_t physical_start_bit;
  uint8_t fmmu_type;  // 1 read (inputs), 2 write (outputs)
  uint8_t active;
  uint8_t reserved[3];

  static constexpr int kBytes = kFmmuRegisterBytes;
  bool operator==(const FmmuRecord&) const = default;
  void encode(uint8_t* out) const {
    wire::store_le32(out, logical_start);
    wire::store_le16(out + 4, logical_length);
    out[6] = logical_start_bit;
    out[7] = logical_end_bit;
    wire::store_le16(out + 8, physical_start);
    out[10] = physical_start_bit;
    out[11] = fmmu_type;
    out[12] = active;
    out[13] = out[14] = out[15] = 0;
  }
  static FmmuRecord decode(const uint8_t* in) {
    FmmuRecord r{};
    r.logical_start = wire::load_le32(in);
    r.logical_length = wire::load_le16(in + 4);
    r.logical_start_bit = in[6];
    r.logical_end_bit = in[7];
    r.physical_start = wire::load_le16(in + 8);
    r.physical_start_bit = in[10];
    r.fmmu_type = in[11];
    r.active = in[12];
    return r;
  }
};
static_assert(sizeof(FmmuRecord) == 16);
inline constexpr uint8_t kFmmuRead = 1;   // inputs
inline constexpr uint8_t kFmmuWrite = 2;  // outputs

// EEPROM command block (6 bytes at ECT_REG_EEPCTL): the control word with the
// command, the word address, and the high half of the address (always 0).
struct EepromCommand {
  uint16_t command;
  uint16_t word_address;

  static constexpr int kBytes = 6;
  bool operator==(const EepromCommand&) const = default;
  void encode(uint8_t* out) const {
    wire::store_le16(out, command);
    wire::store_le16(out + 2, word_address);
    wire::store_le16(out + 4, 0);
  }
  static EepromCommand decode(const uint8_t* in) {
    return {wire::load_le16(in), wire::load_le16(in + 2)};
  }
};

// Bits of the EEPROM control/status word.
inline constexpr uint16_t EC_ESTAT_WRITE_ENABLE = 0x0001;
inline constexpr uint16_t EC_ESTAT_R64 = 0x0040;    // the slave delivers 8 bytes per read
inline constexpr uint16_t EC_ECMD_READ = 0x0100;
inline constexpr uint16_t EC_ECMD_WRITE = 0x0201;   // write command with write enable
inline constexpr uint16_t EC_ESTAT_NACK = 0x2000;
inline constexpr uint16_t EC_ESTAT_EMASK = 0x7800;  // any error bit
inline constexpr uint16_t EC_ESTAT_BUSY = 0x8000;

// AL status block (6 bytes at ECT_REG_ALSTAT): status, reserved, status code.
struct AlStatusRecord {
  uint16_t al_status;
  uint16_t reserved;
  uint16_t al_status_code;

  static constexpr int kBytes = 6;
  bool operator==(const AlStatusRecord&) const = default;
  void encode(uint8_t* out) const {
    wire::store_le16(out, al_status);
    wire::store_le16(out + 2, reserved);
    wire::store_le16(out + 4, al_status_code);
  }
  static AlStatusRecord decode(const uint8_t* in) {
    return {wire::load_le16(in), wire::load_le16(in + 2), wire::load_le16(in + 4)};
  }
};

}  // namespace velmora
