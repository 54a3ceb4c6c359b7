// The master context and its tables: everything one master knows about its
// network. The context holds no storage of its own; it points at the tables
// of its owner (MasterStorage), which embeds all of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/link/batch.h"
#include "core/link/port.h"
#include "core/link/registers.h"
#include "core/master/error_list.h"

namespace velmora {

inline constexpr int EC_MAXSLAVE = 200;  // entry 0 stands for the network: 199 slaves
inline constexpr int EC_MAXGROUP = 1;
inline constexpr int EC_MAXSM = 8;
inline constexpr int EC_MAXFMMU = 4;
inline constexpr int EC_MAXIOSEGMENTS = 64;
inline constexpr int SEGMENT_BYTES_MAX = 1486;    // data bytes of one logical datagram
inline constexpr int DC_DATAGRAM_RESERVE = 20;   // kept free in the first segment
inline constexpr int EC_MAXNAME = 40;
inline constexpr int EC_MAXEEPBUF = 4096;        // SII cache bytes
inline constexpr int EC_MAXEEPBITMAP = EC_MAXEEPBUF / 32;
inline constexpr int EC_MAXPDO = 512;            // slots of the SII PDO work record
inline constexpr int EC_MAXSMTYPES = 8;
inline constexpr int EC_MAXPDOINDEXES = 256;
inline constexpr int EC_MAXMAPENTRIES = 256;
inline constexpr int EC_IOMAPSIZE = 4096;

// Mailbox protocols a slave announces (SII word 0x1C, `mbx_protocols`).
inline constexpr uint16_t ECT_MBXPROT_AOE = 0x0001;
inline constexpr uint16_t ECT_MBXPROT_EOE = 0x0002;
inline constexpr uint16_t ECT_MBXPROT_COE = 0x0004;
inline constexpr uint16_t ECT_MBXPROT_FOE = 0x0008;
inline constexpr uint16_t ECT_MBXPROT_SOE = 0x0010;
inline constexpr uint16_t ECT_MBXPROT_VOE = 0x0020;
// CoE details of the SII general category (`coe_details`).
inline constexpr uint8_t ECT_COEDET_SDO = 0x01;
inline constexpr uint8_t ECT_COEDET_SDOINFO = 0x02;
inline constexpr uint8_t ECT_COEDET_PDOASSIGN = 0x04;
inline constexpr uint8_t ECT_COEDET_PDOCONFIG = 0x08;
inline constexpr uint8_t ECT_COEDET_UPLOAD = 0x10;
inline constexpr uint8_t ECT_COEDET_SDOCA = 0x20;

struct MasterContext;
using Po2SoHook = int (*)(uint16_t slave, void* user_data);

struct SlaveRecord {
  uint16_t state;
  uint16_t al_status_code;
  uint16_t configured_address;
  uint16_t alias_address;
  uint32_t eep_man;
  uint32_t eep_id;
  uint32_t eep_rev;
  uint32_t eep_serial;
  uint16_t interface_type;
  uint16_t output_bits;
  uint32_t output_bytes;
  uint8_t* outputs;
  uint8_t output_start_bit;
  uint16_t input_bits;
  uint32_t input_bytes;
  uint8_t* inputs;
  uint8_t input_start_bit;
  SyncManagerRecord sm[EC_MAXSM];
  uint8_t sm_type[EC_MAXSM];  // SmType of each channel
  uint8_t sii_sm_type[EC_MAXSM];  // SmType the SII's entry of each channel declares (0: none)
  FmmuRecord fmmu[EC_MAXFMMU];
  uint8_t fmmu_function[EC_MAXFMMU];
  uint16_t mbx_write_length;
  uint16_t mbx_write_offset;
  uint16_t mbx_read_length;
  uint16_t mbx_read_offset;
  uint16_t mbx_protocols;
  uint8_t mbx_counter;
  uint8_t has_dc;
  uint8_t port_descriptor;
  uint8_t topology;
  uint8_t active_ports;
  uint8_t consumed_ports;
  uint16_t parent;
  uint8_t parent_port;
  uint8_t entry_port;
  int32_t port_receive_time[4];
  int32_t propagation_delay;
  uint16_t dc_next;
  uint16_t dc_previous;
  int32_t dc_cycle;
  int32_t dc_shift;
  uint8_t dc_active;
  uint8_t eeprom_8byte;
  uint8_t eeprom_at_pdi;
  uint8_t coe_details;
  uint8_t foe_details;
  uint8_t eoe_details;
  uint8_t soe_details;
  int16_t ebus_current;
  uint8_t blockLRW;
  uint8_t group;
  uint8_t next_free_fmmu;
  uint8_t is_lost;
  Po2SoHook po2so_config;
  void* po2so_user_data;
  char name[EC_MAXNAME + 1];
};

// The layout of a group's IO map: none built (or set up by hand), outputs
// then inputs (config_map), or outputs and inputs at the same logical
// addresses (config_overlap_map). Each takes its own kind of exchange.
enum GroupLayout : uint8_t { LayoutNone = 0, LayoutSeparate = 1, LayoutOverlap = 2 };

struct GroupRecord {
  uint32_t logical_start_address;
  uint32_t output_bytes;
  uint8_t* outputs;
  uint32_t input_bytes;
  uint8_t* inputs;
  uint8_t has_dc;
  uint16_t dc_next;
  int16_t ebus_current;
  uint8_t blockLRW;
  uint16_t segment_count;
  uint16_t input_segment;
  uint16_t input_offset;
  uint16_t wkc_outputs;
  uint16_t wkc_inputs;
  uint32_t io_segments[EC_MAXIOSEGMENTS];
  uint8_t layout;        // GroupLayout
  uint8_t* io_map;       // the buffer the mapping placed the images in (null: unknown)
  std::size_t io_map_bytes;
};

// Frames of one process data cycle between send and receive.
struct IndexStack {
  uint8_t pushed;
  uint8_t pulled;
  uint8_t index[EC_MAXBUF];
  uint8_t* data[EC_MAXBUF];
  uint16_t length[EC_MAXBUF];
  uint16_t dc_offset[EC_MAXBUF];
  int32_t answer[EC_MAXBUF];  // the wait step's result per frame: working counter or EC_NOFRAME
};

// Images of complete-access SDO uploads: subindex 0 widened to 16 bits.
#pragma pack(push, 1)
struct SmTypeImage {
  uint8_t count;
  uint8_t count_high;
  uint8_t sm_type[EC_MAXSMTYPES];
};
struct PdoAssignImage {
  uint8_t count;
  uint8_t count_high;
  uint16_t index[EC_MAXPDOINDEXES];
};
struct PdoMappingImage {
  uint8_t count;
  uint8_t count_high;
  uint32_t entry[EC_MAXMAPENTRIES];
};
#pragma pack(pop)
static_assert(sizeof(SmTypeImage) == 10);
static_assert(sizeof(PdoAssignImage) == 514);
static_assert(sizeof(PdoMappingImage) == 1026);

struct SiiSmRecord {
  uint16_t start_position;
  uint8_t sm_count;
  uint16_t physical_start;
  uint16_t length;
  uint8_t control;
  uint8_t status;
  uint8_t activate;
  uint8_t type;  // SmType the entry declares (0: unused or unknown)
};

struct SiiFmmuRecord {
  uint16_t start_position;
  uint8_t fmmu_count;
  uint8_t function[EC_MAXFMMU];
};

// How the last FoE transfer of a slave ended: whether one ran, its result,
// the file bytes that went across (received, or acknowledged by the slave),
// the error code of an FoE error the slave answered (0: none) and the text
// it sent with it, cut to what this record holds.
inline constexpr int EC_FOE_TEXTBYTES = 128;
struct FoeStatus {
  uint8_t ran;
  int32_t result;
  uint32_t bytes;
  uint32_t error_code;
  uint16_t text_length;
  char text[EC_FOE_TEXTBYTES];
};

struct MasterContext {
  Port* port;
  SlaveRecord* slave_table;
  int* slave_count;
  int max_slaves;
  GroupRecord* group_table;
  int max_groups;
  uint8_t* sii_cache;
  uint32_t* sii_cache_map;
  uint16_t sii_cache_slave;
  ErrorList* error_list;
  IndexStack* index_stack;
  bool* error_flag;
  int64_t* dc_time;
  SmTypeImage* sm_type_image;
  PdoAssignImage* pdo_assign_image;
  PdoMappingImage* pdo_mapping_image;
  SiiSmRecord* sii_sm;
  SiiFmmuRecord* sii_fmmu;
  int manualstatechange;
  FoeStatus* foe_status;  // one per slave-table entry
  // Counter of the last message read from each slave's read mailbox (0: none
  // yet), by which a repeated message already received is recognised.
  uint8_t* mbx_read_counter;
  // Fibers for the per-slave work that runs side by side (ecx_run_batch).
  BatchStorage* batch;
  // Asked while a mailbox service waits for a slave (at most every few
  // milliseconds, as the caller decides): true ends the service with
  // EC_MBX_CANCELLED. Set by whoever runs the service, for its duration,
  // under the lock that serialises the master's mailbox services; null
  // when nobody asks.
  bool (*mbx_cancel)(void* user);
  void* mbx_cancel_user;
};

// All storage of one master. The owner (the Python master object, or a test)
// embeds one of these; ecx_init_context points its context at it.
struct MasterStorage {
  std::array<SlaveRecord, EC_MAXSLAVE> slaves;
  int slave_count;
  std::array<GroupRecord, EC_MAXGROUP> groups;
  std::array<uint8_t, EC_MAXEEPBUF> sii_cache;
  std::array<uint32_t, EC_MAXEEPBITMAP> sii_cache_map;
  ErrorList error_list;
  IndexStack index_stack;
  SmTypeImage sm_type_image;
  PdoAssignImage pdo_assign_image;
  PdoMappingImage pdo_mapping_image;
  SiiSmRecord sii_sm;
  SiiFmmuRecord sii_fmmu;
  std::array<FoeStatus, EC_MAXSLAVE> foe_status;
  std::array<uint8_t, EC_MAXSLAVE> mbx_read_counter;
  BatchStorage batch;
  bool error_flag;
  int64_t dc_time;
  Port port;
  SecondaryPort secondary;
  MasterContext context;
  std::array<uint8_t, EC_IOMAPSIZE> io_map;
};

// Zeroes every table and points the context at the storage. Sends nothing.
void ecx_init_context(MasterStorage* storage);
// Start of a new enumeration: no slaves, zeroed slave and group records,
// SII cache invalidated, group logical addresses g * 0x10000. Sends nothing.
void ecx_reset_tables(MasterContext* context);

}  // namespace velmora
