// Texts of AL status codes, mailbox error codes, SDO abort codes and FoE
// error codes.
#include "core/mailbox/texts.h"

namespace velmora {
namespace {

// Fixed-width records in ascending code order, ended by the terminator
// record whose text is returned for every code not in the table.
template <typename Code>
struct TextRecord {
  // The code type follows the table: 16-bit for AL status and mailbox errors, 32-bit for SDO
  // aborts and FoE errors. lookup deduces Code from both the table and the argument, so the two
  // must match exactly.
  Code code;
  // The fixed width means each text, with its terminating zero, must fit 128 bytes. A longer
  // literal makes the initialiser ill-formed and fails the build.
  char text[128];
};

// Codes 0x0015 and 0x0016 share one text. A caller asking for 0xFFFF gets "Unknown" from the
// terminator, the same as for any absent code.
constexpr TextRecord<uint16_t> kAlStatusTexts[] = {
    {0x0000, "No error"},
    {0x0001, "Unspecified error"},
    {0x0002, "No memory"},
    {0x0011, "Invalid requested state change"},
    {0x0012, "Unknown requested state"},
    {0x0013, "Bootstrap not supported"},
    {0x0014, "No valid firmware"},
    {0x0015, "Invalid mailbox configuration"},
    {0x0016, "Invalid mailbox configuration"},
    {0x0017, "Invalid sync manager configuration"},
    {0x0018, "No valid inputs available"},
    {0x0019, "No valid outputs"},
    {0x001A, "Synchronization error"},
    {0x001B, "Sync manager watchdog"},
    {0x001C, "Invalid sync Manager types"},
    {0x001D, "Invalid output configuration"},
    {0x001E, "Invalid input configuration"},
    {0x001F, "Invalid watchdog configuration"},
    {0x0020, "Slave needs cold start"},
    {0x0021, "Slave needs INIT"},
    {0x0022, "Slave needs PREOP"},
    {0x0023, "Slave needs SAFEOP"},
    {0x0024, "Invalid input mapping"},
    {0x0025, "Invalid output mapping"},
    {0x0026, "Inconsistent settings"},
    {0x0027, "Freerun not supported"},
    {0x0028, "Synchronisation not supported"},
    {0x0029, "Freerun needs 3buffer mode"},
    {0x002A, "Background watchdog"},
    {0x002B, "No valid Inputs and Outputs"},
    {0x002C, "Fatal sync error"},
    {0x002D, "No sync error"},
    {0x002E, "Invalid input FMMU configuration"},
    {0x0030, "Invalid DC SYNC configuration"},
    {0x0031, "Invalid DC latch configuration"},
    {0x0032, "PLL error"},
    {0x0033, "DC sync IO error"},
    {0x0034, "DC sync timeout error"},
    {0x0035, "DC invalid sync cycle time"},
    {0x0036, "DC invalid sync0 cycle time"},
    {0x0037, "DC invalid sync1 cycle time"},
    {0x0041, "MBX_AOE"},
    {0x0042, "MBX_EOE"},
    {0x0043, "MBX_COE"},
    {0x0044, "MBX_FOE"},
    {0x0045, "MBX_SOE"},
    {0x004F, "MBX_VOE"},
    {0x0050, "EEPROM no access"},
    {0x0051, "EEPROM error"},
    {0x0060, "Slave restarted locally"},
    {0x0061, "Device identification value updated"},
    {0x00F0, "Application controller available"},
    {0xFFFF, "Unknown"},
};

// The terminator 0xFFFF must stay last; lookup never compares past it.
constexpr TextRecord<uint16_t> kMailboxErrorTexts[] = {
    {0x0000, "No error"},
    {0x0001, "Syntax of 6 octet Mailbox Header is wrong"},
    {0x0002, "The mailbox protocol is not supported"},
    {0x0003, "Channel Field contains wrong value"},
    {0x0004, "The service is no supported"},
    {0x0005, "Invalid mailbox header"},
    {0x0006, "Length of received mailbox data is too short"},
    {0x0007, "No more memory in slave"},
    {0x0008, "The length of data is inconsistent"},
    {0xFFFF, "Unknown"},
};

// The scan is linear over about thirty 32-bit codes, so ascending order is kept for readers and is
// not relied on by the search.
constexpr TextRecord<uint32_t> kSdoAbortTexts[] = {
    {0x00000000, "No error"},
    {0x05030000, "Toggle bit not changed"},
    {0x05040000, "SDO protocol timeout"},
    {0x05040001, "Client/Server command specifier not valid or unknown"},
    {0x05040005, "Out of memory"},
    {0x06010000, "Unsupported access to an object"},
    {0x06010001, "Attempt to read to a write only object"},
    {0x06010002, "Attempt to write to a read only object"},
    {0x06010003, "Subindex can not be written, SI0 must be 0 for write access"},
    {0x06010004, "SDO Complete access not supported for variable length objects"},
    {0x06010005, "Object length exceeds mailbox size"},
    {0x06010006, "Object mapped to RxPDO, SDO download blocked"},
    {0x06020000, "The object does not exist in the object directory"},
    {0x06040041, "The object can not be mapped into the PDO"},
    {0x06040042, "The number and length of the objects to be mapped would exceed the PDO length"},
    {0x06040043, "General parameter incompatibility reason"},
    {0x06040047, "General internal incompatibility in the device"},
    {0x06060000, "Access failed due to a hardware error"},
    {0x06070010, "Data type does not match, length of service parameter does not match"},
    {0x06070012, "Data type does not match, length of service parameter too high"},
    {0x06070013, "Data type does not match, length of service parameter too low"},
    {0x06090011, "Subindex does not exist"},
    {0x06090030, "Value range of parameter exceeded (only for write access)"},
    {0x06090031, "Value of parameter written too high"},
    {0x06090032, "Value of parameter written too low"},
    {0x06090036, "Maximum value is less than minimum value"},
    {0x08000000, "General error"},
    {0x08000020, "Data cannot be transferred or stored to the application"},
    {0x08000021, "Data cannot be transferred or stored to the application because of local control"},
    {0x08000022, "Data cannot be transferred or stored to the application because of the present device state"},
    {0x08000023, "Object dictionary dynamic generation fails or no object dictionary is present"},
    {0xFFFFFFFF, "Unknown"},
};

// FoE error codes (ETG.1000.6, FoE error request).
constexpr TextRecord<uint32_t> kFoeErrorTexts[] = {
    {0x8000, "Not defined"},
    {0x8001, "Not found"},
    {0x8002, "Access denied"},
    {0x8003, "Disk full"},
    {0x8004, "Illegal"},
    {0x8005, "Packet number wrong"},
    {0x8006, "Already exists"},
    {0x8007, "No user"},
    {0x8008, "Bootstrap only"},
    {0x8009, "Not bootstrap"},
    {0x800A, "No rights"},
    {0x800B, "Program error"},
    {0xFFFFFFFF, "Unknown"},
};

// The scan returns the first record whose code matches, or the last record when none does. For
// example, ecx_foe_error_text(0x8003) stops at i = 3 and returns "Disk full". For 0x9000, i climbs
// to 12 (N = 13) and the terminator's "Unknown" comes back.
template <typename Code, std::size_t N>
const char* lookup(const TextRecord<Code> (&table)[N], Code code) {
  std::size_t i = 0;
  // The terminator takes part in the comparison and ends the scan.
  while (i + 1 < N && table[i].code != code) ++i;
  // The index i never exceeds N - 1, so the access stays inside the table even when nothing
  // matched.
  return table[i].text;
}

}  // namespace

// The returned pointers point into static constexpr tables. They stay valid for the program's
// lifetime and must not be freed or written.
const char* ecx_al_status_text(uint16_t code) { return lookup(kAlStatusTexts, code); }
const char* ecx_mailbox_error_text(uint16_t code) { return lookup(kMailboxErrorTexts, code); }
const char* ecx_sdo_abort_text(uint32_t code) { return lookup(kSdoAbortTexts, code); }
// FoE codes below 0x8000, or any code not listed, give "Unknown".
const char* ecx_foe_error_text(uint32_t code) { return lookup(kFoeErrorTexts, code); }

}  // namespace velmora
