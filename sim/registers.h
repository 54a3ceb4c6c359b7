// Register map of an emulated EtherCAT slave controller (ESC): addresses,
// widths and bit positions, named once. Values follow the ESC register
// descriptions of the EtherCAT standard; where a register is not emulated it
// is listed here only if other code names it.
#pragma once

#include <cstdint>

namespace velmora::sim::reg {

// ---- identity (read-only) ----
inline constexpr uint16_t kType = 0x0000;
inline constexpr uint16_t kRevision = 0x0001;
inline constexpr uint16_t kBuild = 0x0002;          // 2 bytes
inline constexpr uint16_t kFmmusSupported = 0x0004;
inline constexpr uint16_t kSyncManagersSupported = 0x0005;
inline constexpr uint16_t kRamSize = 0x0006;         // kilobytes of process RAM
inline constexpr uint16_t kPortDescriptor = 0x0007;  // 2 bits per port
inline constexpr uint16_t kFeatures = 0x0008;        // 2 bytes

// Port descriptor codes (2 bits per port, port 0 in bits 0-1).
inline constexpr uint8_t kPortNotImplemented = 0;
inline constexpr uint8_t kPortNotConfigured = 1;
inline constexpr uint8_t kPortEbus = 2;
inline constexpr uint8_t kPortMii = 3;

// ESC features bits.
inline constexpr uint16_t kFeatureDc = 1u << 2;
inline constexpr uint16_t kFeatureDc64 = 1u << 3;
inline constexpr uint16_t kFeatureLowJitterEbus = 1u << 4;
inline constexpr uint16_t kFeatureLinkDetectEbus = 1u << 5;
inline constexpr uint16_t kFeatureLinkDetectMii = 1u << 6;
inline constexpr uint16_t kFeatureSeparateFcs = 1u << 7;
inline constexpr uint16_t kFeatureEnhancedDcSync = 1u << 8;
inline constexpr uint16_t kFeatureNoLrw = 1u << 9;
inline constexpr uint16_t kFeatureNoReadWrite = 1u << 10;

// ---- addressing ----
inline constexpr uint16_t kStationAddress = 0x0010;  // 2 bytes, set by the master
inline constexpr uint16_t kStationAlias = 0x0012;    // 2 bytes, from SII word 4
inline constexpr uint16_t kEscReset = 0x0040;        // write 'R' 'E' 'S' in a row

// ---- data link layer ----
inline constexpr uint16_t kDlControl = 0x0100;       // 4 bytes
inline constexpr uint16_t kDlControlLoop = 0x0101;   // 2 bits per port
inline constexpr uint16_t kDlControlAlias = 0x0103;  // bit 0: station alias enable
inline constexpr uint32_t kDlControlDefault = 0x00070001;  // forwarding rule, FIFO size 7
inline constexpr uint8_t kDlForwardingRule = 0x01;   // byte 0x0100 bit 0
inline constexpr uint8_t kDlAliasEnable = 0x01;      // byte 0x0103 bit 0
// Loop setting per port in byte 0x0101.
inline constexpr uint8_t kLoopAuto = 0;
inline constexpr uint8_t kLoopAutoClose = 1;
inline constexpr uint8_t kLoopOpen = 2;
inline constexpr uint8_t kLoopClosed = 3;

inline constexpr uint16_t kDlStatus = 0x0110;  // 2 bytes
inline constexpr uint16_t kDlStatusPdiOperational = 1u << 0;
inline constexpr uint16_t kDlStatusLinkDetect = 1u << 2;
inline constexpr int kDlStatusLinkShift = 4;   // bit 4 + port: physical link
inline constexpr int kDlStatusLoopShift = 8;   // bit 8 + 2*port: loop closed
inline constexpr int kDlStatusCommShift = 9;   // bit 9 + 2*port: communication established

// ---- application layer ----
inline constexpr uint16_t kAlControl = 0x0120;     // 2 bytes
inline constexpr uint16_t kAlStatus = 0x0130;      // 2 bytes
inline constexpr uint16_t kAlStatusCode = 0x0134;  // 2 bytes
inline constexpr uint8_t kAlStateMask = 0x0F;
inline constexpr uint8_t kAlErrorFlag = 0x10;      // status: error indication; control: acknowledge
inline constexpr uint8_t kAlInit = 1;
inline constexpr uint8_t kAlPreOp = 2;
inline constexpr uint8_t kAlBoot = 3;
inline constexpr uint8_t kAlSafeOp = 4;
inline constexpr uint8_t kAlOp = 8;
// AL status codes.
inline constexpr uint16_t kAlCodeNone = 0x0000;
inline constexpr uint16_t kAlCodeInvalidStateChange = 0x0011;
inline constexpr uint16_t kAlCodeUnknownState = 0x0012;
inline constexpr uint16_t kAlCodeBootstrapNotSupported = 0x0013;
inline constexpr uint16_t kAlCodeInvalidMailboxConfigBoot = 0x0015;
inline constexpr uint16_t kAlCodeInvalidMailboxConfig = 0x0016;
inline constexpr uint16_t kAlCodeSyncManagerWatchdog = 0x001B;
inline constexpr uint16_t kAlCodeInvalidOutputConfig = 0x001D;
inline constexpr uint16_t kAlCodeInvalidInputConfig = 0x001E;
// Older editions of the code table: an FMMU missing for outputs or inputs.
// Later editions give 0x002D to "no sync error".
inline constexpr uint16_t kAlCodeInvalidOutputFmmu = 0x002D;
inline constexpr uint16_t kAlCodeInvalidInputFmmu = 0x002E;

inline constexpr uint16_t kPdiControl = 0x0140;        // SII word 0, low byte
inline constexpr uint8_t kPdiDigitalIo = 0x04;         // PDI type: digital I/O (0x0F00 drives pins)
inline constexpr uint16_t kEscConfig = 0x0141;         // SII word 0, high byte
inline constexpr uint8_t kEscConfigDeviceEmulation = 0x01;
inline constexpr uint16_t kPdiConfig = 0x0150;         // SII word 1
inline constexpr uint16_t kPdiConfigExtended = 0x0152; // SII word 3

// ---- interrupts ----
inline constexpr uint16_t kEcatEventMask = 0x0200;     // 2 bytes
inline constexpr uint16_t kAlEventMask = 0x0204;       // 4 bytes, PDI side
inline constexpr uint16_t kEcatEventRequest = 0x0210;  // 2 bytes
inline constexpr uint16_t kEventDlStatus = 1u << 2;    // cleared by reading DL status
inline constexpr uint16_t kEventAlStatus = 1u << 3;    // cleared by reading AL status

// ---- error counters ----
inline constexpr uint16_t kRxErrorCounters = 0x0300;       // per port: invalid frame, RX error
inline constexpr uint16_t kForwardedRxErrors = 0x0308;     // 1 byte per port
inline constexpr uint16_t kProcessingUnitErrors = 0x030C;
inline constexpr uint16_t kPdiErrors = 0x030D;
inline constexpr uint16_t kErrorCountersEnd = 0x030E;      // a write below clears all
inline constexpr uint16_t kLostLinkCounters = 0x0310;      // 1 byte per port

// ---- watchdogs ----
inline constexpr uint16_t kWatchdogDivider = 0x0400;  // 2 bytes
inline constexpr uint16_t kWatchdogTimePdi = 0x0410;  // 2 bytes
inline constexpr uint16_t kWatchdogTimeProcessData = 0x0420;
inline constexpr uint16_t kWatchdogStatusProcessData = 0x0440;
inline constexpr uint16_t kWatchdogCounterProcessData = 0x0442;
inline constexpr uint16_t kWatchdogCounterPdi = 0x0443;
inline constexpr uint16_t kWatchdogDividerDefault = 0x09C2;  // 100 us at 25 MHz
inline constexpr uint16_t kWatchdogTimeDefault = 0x03E8;     // 1000 x 100 us
// One watchdog time unit is (divider + 2) periods of the 25 MHz clock.
inline constexpr int64_t kWatchdogClockNs = 40;
inline constexpr int64_t kWatchdogDividerOffset = 2;
// Status 0x0440 bit 0: the process data watchdog runs or is disabled (0: expired).
inline constexpr uint8_t kWatchdogStatusActive = 0x01;

// ---- SII EEPROM interface ----
inline constexpr uint16_t kEepromConfig = 0x0500;     // bit 0: offer to PDI, bit 1: force ECAT
inline constexpr uint16_t kEepromPdiAccess = 0x0501;  // bit 0: PDI holds the interface
inline constexpr uint16_t kEepromControl = 0x0502;    // 2 bytes control/status
inline constexpr uint16_t kEepromAddress = 0x0504;    // 4 bytes, word address
inline constexpr uint16_t kEepromData = 0x0508;       // 8 bytes
inline constexpr uint16_t kEepromEnd = 0x0510;
inline constexpr uint8_t kEepromConfigPdi = 0x01;
inline constexpr uint8_t kEepromConfigForceEcat = 0x02;
// Control/status word bits.
inline constexpr uint16_t kEepromWriteEnable = 1u << 0;   // self-clearing
inline constexpr uint16_t kEepromRead8 = 1u << 6;         // read delivers 8 bytes (else 4)
inline constexpr uint16_t kEepromTwoAddressBytes = 1u << 7;
inline constexpr int kEepromCommandShift = 8;             // bits 8-10
inline constexpr uint16_t kEepromCommandMask = 0x0700;
inline constexpr uint16_t kEepromChecksumError = 1u << 11;
inline constexpr uint16_t kEepromNotLoaded = 1u << 12;    // device information not available
inline constexpr uint16_t kEepromNack = 1u << 13;         // missing acknowledge or invalid command
inline constexpr uint16_t kEepromWriteEnableError = 1u << 14;
inline constexpr uint16_t kEepromBusy = 1u << 15;
inline constexpr uint8_t kEepromCmdNone = 0;
inline constexpr uint8_t kEepromCmdRead = 1;
inline constexpr uint8_t kEepromCmdWrite = 2;
inline constexpr uint8_t kEepromCmdReload = 4;

// ---- FMMUs: 16 bytes each ----
inline constexpr uint16_t kFmmuBase = 0x0600;
inline constexpr int kFmmuBytes = 16;
inline constexpr int kFmmuLogicalStart = 0;   // 4 bytes
inline constexpr int kFmmuLength = 4;         // 2 bytes
inline constexpr int kFmmuLogicalStartBit = 6;
inline constexpr int kFmmuLogicalStopBit = 7;
inline constexpr int kFmmuPhysicalStart = 8;  // 2 bytes
inline constexpr int kFmmuPhysicalStartBit = 10;
inline constexpr int kFmmuType = 11;          // bit 0 read, bit 1 write
inline constexpr int kFmmuActivate = 12;      // bit 0
inline constexpr uint8_t kFmmuTypeRead = 0x01;
inline constexpr uint8_t kFmmuTypeWrite = 0x02;

// ---- sync managers: 8 bytes each ----
inline constexpr uint16_t kSmBase = 0x0800;
inline constexpr int kSmBytes = 8;
inline constexpr int kSmStart = 0;     // 2 bytes
inline constexpr int kSmLength = 2;    // 2 bytes
inline constexpr int kSmControl = 4;
inline constexpr int kSmStatus = 5;
inline constexpr int kSmActivate = 6;
inline constexpr int kSmPdiControl = 7;
inline constexpr uint8_t kSmModeMask = 0x03;       // control bits 0-1
inline constexpr uint8_t kSmModeBuffered = 0x00;
inline constexpr uint8_t kSmModeMailbox = 0x02;
inline constexpr uint8_t kSmDirectionMask = 0x0C;  // control bits 2-3
inline constexpr uint8_t kSmDirectionRead = 0x00;  // ECAT reads, PDI writes
inline constexpr uint8_t kSmDirectionWrite = 0x04; // ECAT writes, PDI reads
inline constexpr uint8_t kSmWatchdogTrigger = 0x40; // control bit 6: a complete write triggers the watchdog
inline constexpr uint8_t kSmEnable = 0x01;         // activate bit 0
inline constexpr uint8_t kSmRepeatRequest = 0x02;  // activate bit 1: toggled by the master
inline constexpr uint8_t kSmPdiDeactivate = 0x01;  // PDI control bit 0
inline constexpr uint8_t kSmRepeatAck = 0x02;      // PDI control bit 1: toggled by the slave
// Status register bits.
inline constexpr uint8_t kSmStatusWritten = 0x01;  // interrupt write: a buffer was written completely
inline constexpr uint8_t kSmStatusRead = 0x02;     // interrupt read: a buffer was read completely
inline constexpr uint8_t kSmStatusMailboxFull = 0x08;
inline constexpr int kSmStatusBufferShift = 4;     // bits 4-5: last written buffer, 3 none
inline constexpr uint8_t kSmStatusBufferMask = 0x30;
inline constexpr int kEventSmShift = 4;            // ECAT event request bit 4 + n: SM n

// ---- distributed clocks (ESCs with the DC feature; reserved otherwise) ----
inline constexpr uint16_t kDcArea = 0x0900;
inline constexpr uint16_t kDcAreaEnd = 0x0A00;
inline constexpr uint16_t kDcReceiveTimes = 0x0900;       // 4 x 4 bytes, port 0..3; a write latches
inline constexpr int kDcReceiveTimeBytes = 4;
inline constexpr uint16_t kDcSystemTime = 0x0910;         // 8 bytes; a write is a time to compare
inline constexpr uint16_t kDcReceiveTimePu = 0x0918;      // 8 bytes, local time
inline constexpr uint16_t kDcSystemTimeOffset = 0x0920;   // 8 bytes
inline constexpr uint16_t kDcSystemTimeDelay = 0x0928;    // 4 bytes
inline constexpr uint16_t kDcSystemTimeDifference = 0x092C;  // 4 bytes, sign and magnitude
inline constexpr uint32_t kDcDifferenceSign = 1u << 31;      // set: local copy smaller than received
inline constexpr uint16_t kDcSpeedCounterStart = 0x0930;  // 2 bytes, 15 bits
inline constexpr uint16_t kDcSpeedCounterDiff = 0x0932;   // 2 bytes, two's complement
inline constexpr uint16_t kDcTimeFilterDepth = 0x0934;    // bits 0-3
inline constexpr uint16_t kDcSpeedFilterDepth = 0x0935;   // bits 0-3
inline constexpr uint16_t kDcSpeedCounterStartDefault = 0x1000;
inline constexpr uint16_t kDcSpeedCounterStartMin = 0x0080;
inline constexpr uint8_t kDcTimeFilterDepthDefault = 4;
inline constexpr uint8_t kDcSpeedFilterDepthDefault = 12;
inline constexpr uint8_t kDcFilterDepthMask = 0x0F;

// Cyclic unit and SYNC signals.
inline constexpr uint16_t kDcCyclicUnitControl = 0x0980;  // bit 0: cyclic unit written by the PDI
inline constexpr uint8_t kDcCyclicUnitPdi = 0x01;
inline constexpr uint16_t kDcActivation = 0x0981;
inline constexpr uint8_t kDcActivateCyclic = 0x01;
inline constexpr uint8_t kDcActivateSync0 = 0x02;
inline constexpr uint8_t kDcActivateSync1 = 0x04;
inline constexpr uint16_t kDcSyncImpulseLength = 0x0982;  // 2 bytes, 10 ns units, from SII word 2; 0: acknowledge mode
inline constexpr int64_t kDcSyncImpulseUnitNs = 10;
inline constexpr uint16_t kDcSync0Status = 0x098E;        // bit 0
inline constexpr uint16_t kDcSync1Status = 0x098F;        // bit 0
inline constexpr uint16_t kDcStartTime = 0x0990;          // 8 bytes; reads the next SYNC0 time while active
inline constexpr uint16_t kDcNextSync1Time = 0x0998;      // 8 bytes
inline constexpr uint16_t kDcSync0CycleTime = 0x09A0;     // 4 bytes, ns; 0: single shot
inline constexpr uint16_t kDcSync1CycleTime = 0x09A4;     // 4 bytes, ns, relative to SYNC0
inline constexpr uint16_t kDcLatchControl = 0x09A8;       // 2 bytes

// ---- digital I/O and memory ----
inline constexpr uint16_t kDigitalOutputs = 0x0F00;
inline constexpr int kDigitalOutputBytes = 4;
inline constexpr uint16_t kRegisterEnd = 0x1000;  // process RAM starts here
inline constexpr uint32_t kAddressSpace = 0x10000;

}  // namespace velmora::sim::reg
