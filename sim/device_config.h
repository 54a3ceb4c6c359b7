// Device-level settings of an emulated slave: which mailbox protocols its
// application serves with which objects and parameters, mailbox timing, and
// how its inputs behave. See sim/device.h for what the application does.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/coe.h"
#include "sim/drive.h"
#include "sim/foe.h"
#include "sim/soe.h"

namespace velmora::sim {

enum class InputMode {
  kObjects,  // from the mapped CoE objects / SoE parameters; without any, the
             // input memory is left as it is (tests may write it directly)
  kMirror,   // the outputs, byte for byte, over all input sync managers
  kCounter,  // little-endian counter in each input area, +step after each complete read
  kRamp,     // each 16-bit word: elapsed milliseconds x step (wraps)
  kFixed,    // the bytes set by the test
};

// Device-level settings of a slave (part of SlaveOptions).
struct DeviceConfig {
  // Serve CoE: default when the SII declares it (mailbox protocols bit 2).
  std::optional<bool> coe;
  // Serve SDO information with CoE: default when the SII's CoE details
  // announce it (general category, bit 1).
  std::optional<bool> sdo_info;
  // Objects added to (or replacing those of) the dictionary built from the
  // SII: 0x1000, 0x1008, 0x1018, 0x1C00, the SII's PDO mappings, their
  // assignment, and the mapped objects.
  ObjectDictionary objects;
  // Serve SoE with these drives (one IdnSet per drive number); unset: only
  // when the SII declares SoE, with default_drive_idns().
  std::optional<std::vector<IdnSet>> soe;
  // Serve FoE: default when the SII declares it (mailbox protocols bit 3).
  std::optional<bool> foe;
  // The FoE server's files and behaviour.
  FoeConfig foe_files;
  // Time from the write mailbox filling to the application taking it.
  int64_t mailbox_delay_ns = 0;
  // Complete access served (abort 0x06010000 when not).
  bool complete_access = true;
  // Complete-access uploads carry subindex 0 as one byte, unpadded, and
  // start entries of 16 bits or more at an even byte (a fault: entries
  // narrower than 16 bits arrive one byte early). See SdoContext.
  bool complete_access_unpadded = false;
  // Answer requests that repeat the previous counter (default: ignore them).
  bool serve_duplicates = false;
  // PRE-OP -> SAFE-OP (and SAFE-OP -> OP) also needs an active FMMU of the
  // right direction over each process data sync manager, else 0x002D
  // (outputs) or 0x002E (inputs). Default: the sync managers alone are
  // checked, so a master may program the FMMUs after requesting SAFE-OP.
  bool check_fmmus = false;
  // Run a CiA 402 drive (sim/drive.h) on the dictionary; needs CoE.
  std::optional<DriveConfig> drive;
  InputMode input_mode = InputMode::kObjects;
  uint32_t input_step = 1;
  std::vector<uint8_t> fixed_inputs;
};

}  // namespace velmora::sim
