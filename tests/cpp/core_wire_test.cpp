// Wire records on literal bytes, the frame writer and the datagram cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/link/registers.h"
#include "core/link/wire.h"
#include "core/mailbox/coe.h"
#include "core/mailbox/mailbox.h"
#include "core/mailbox/soe.h"

namespace velmora {
namespace {

using namespace wire;
using Bytes = std::vector<uint8_t>;

// One round-trip case: a name for the trace, the bytes in wire order, and the record they stand
// for.
template <class Record>
struct Case {
  const char* name;
  Bytes bytes;
  Record record;
};

// Each case: decoding the bytes gives the fields, encoding the fields gives
// the bytes. The bytes are written out as they travel on the wire.
template <class Record>
void expect_both_ways(const std::vector<Case<Record>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the byte count first, so that decode never reads past the case's bytes.
    ASSERT_EQ(c.bytes.size(), static_cast<std::size_t>(Record::kBytes));
    EXPECT_TRUE(Record::decode(c.bytes.data()) == c.record) << "decode";
    // The buffer is prefilled with 0xEE, so any byte that encode leaves unwritten shows up as a
    // mismatch.
    Bytes out(Record::kBytes, 0xEE);
    c.record.encode(out.data());
    EXPECT_EQ(out, c.bytes) << "encode";
  }
}

// Builds a header through of() and then sets the flag bits and the IRQ word, which of() does not
// take.
DatagramHeader dg(uint8_t command, uint8_t index, uint16_t adp, uint16_t ado, uint16_t length,
                  bool circulating, bool more, uint16_t irq) {
  DatagramHeader h = DatagramHeader::of(command, index, adp, ado, length);
  h.circulating = circulating;
  h.more_follows = more;
  h.irq = irq;
  return h;
}

// The layout is: command, index, ADP and ADO as little-endian words, a length word, then the IRQ
// word. In the length word the length fills the low 11 bits, circulating is 0x4000 and
// more-follows is 0x8000. So 0x8064 is 100 bytes with more following, and 0x47FF is 2047 bytes,
// circulating.
TEST(WireRecords, DatagramHeader) {
  expect_both_ways<DatagramHeader>({
      {"FPRD of the AL status", {0x04, 0x03, 0x01, 0x10, 0x30, 0x01, 0x02, 0x00, 0x00, 0x00},
       dg(FPRD, 3, 0x1001, 0x0130, 2, false, false, 0)},
      {"LRW at logical 0x00010000, more follows",
       {0x0C, 0x0F, 0x00, 0x00, 0x01, 0x00, 0x64, 0x80, 0x00, 0x00},
       dg(LRW, 15, 0x0000, 0x0001, 100, false, true, 0)},
      {"circulating with the longest length and an IRQ word",
       {0x07, 0x00, 0xFF, 0xFF, 0x34, 0x12, 0xFF, 0x47, 0x05, 0x80},
       dg(BRD, 0, 0xFFFF, 0x1234, 0x07FF, true, false, 0x8005)},
  });
  // A logical address joins ADO as the high word with ADP as the low word: 0x1234 and 0x5678 give
  // 0x12345678.
  EXPECT_EQ(dg(LRW, 0, 0x5678, 0x1234, 0, false, false, 0).logical_address(), 0x12345678u);
}

// A sync manager is a start word, a length word and one 32-bit word of control, status and
// activation bytes. The bytes 26 00 01 00 read as 0x00010026.
TEST(WireRecords, SyncManagerChannel) {
  expect_both_ways<SyncManagerRecord>({
      {"mailbox out at 0x1000, 128 bytes", {0x00, 0x10, 0x80, 0x00, 0x26, 0x00, 0x01, 0x00},
       {0x1000, 0x0080, kSmFlagsMailboxWrite}},
      {"inputs at 0x1180, 6 bytes, disabled, PDI control set",
       {0x80, 0x11, 0x06, 0x00, 0x20, 0x08, 0x00, 0x01}, {0x1180, 6, 0x01000820}},
  });
}

// An FMMU is 16 bytes: logical start (32 bits), length, start and end bit, physical start word,
// physical bit, type, active, then three zero bytes. The second case covers bits 6..7 of 0x12 and
// bits 0..1 of 0x13, so 4 bits.
TEST(WireRecords, Fmmu) {
  FmmuRecord outputs{};
  outputs.logical_start = 0x00010002;
  outputs.logical_length = 3;
  outputs.logical_start_bit = 0;
  outputs.logical_end_bit = 7;
  outputs.physical_start = 0x1100;
  outputs.fmmu_type = kFmmuWrite;
  outputs.active = 1;
  FmmuRecord bits{};
  bits.logical_start = 0x12;
  bits.logical_length = 2;
  bits.logical_start_bit = 6;
  bits.logical_end_bit = 1;
  bits.physical_start = 0x0F00;
  bits.physical_start_bit = 0;
  bits.fmmu_type = kFmmuRead;
  bits.active = 1;
  expect_both_ways<FmmuRecord>({
      {"3 output bytes at logical 0x00010002",
       {0x02, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x07, 0x00, 0x11, 0x00, 0x02, 0x01, 0, 0, 0},
       outputs},
      {"4 input bits across a byte boundary",
       {0x12, 0x00, 0x00, 0x00, 0x02, 0x00, 0x06, 0x01, 0x00, 0x0F, 0x00, 0x01, 0x01, 0, 0, 0},
       bits},
  });
}

// An EEPROM command is the command word, the word address and a zero word; the read command
// encodes as 0x0100. AL status 0x0014 is SAFE-OP (0x04) with the 0x10 error flag, followed by a
// zero word and code 0x001B.
TEST(WireRecords, EepromCommandAndAlStatus) {
  expect_both_ways<EepromCommand>({
      {"read word 0x0008", {0x00, 0x01, 0x08, 0x00, 0x00, 0x00}, {EC_ECMD_READ, 0x0008}},
      {"write word 0x1234", {0x01, 0x02, 0x34, 0x12, 0x00, 0x00}, {EC_ECMD_WRITE, 0x1234}},
  });
  expect_both_ways<AlStatusRecord>({
      {"SAFE-OP with error, sync manager watchdog",
       {0x14, 0x00, 0x00, 0x00, 0x1B, 0x00}, {0x0014, 0, 0x001B}},
  });
}

// A mailbox header is length, address, a priority byte, and one byte with the type in the low
// nibble and the counter above it. 0x73 is counter 7 with type 3; 0x10 is counter 1 with type 0.
TEST(WireRecords, MailboxHeaders) {
  MailboxHeader coe;
  coe.length = 10;
  coe.type = ECT_MBXT_COE;
  coe.counter = 7;
  MailboxHeader err;
  err.length = 4;
  err.address = 0x1001;
  err.priority = 0xC0;
  err.type = ECT_MBXT_ERR;
  err.counter = 1;
  expect_both_ways<MailboxHeader>({
      {"CoE request, counter 7", {0x0A, 0x00, 0x00, 0x00, 0x00, 0x73}, coe},
      {"error reply from station 0x1001", {0x04, 0x00, 0x01, 0x10, 0xC0, 0x10}, err},
  });
  // A CoE header is one word: the number in its low 9 bits and the service in its top 4 bits.
  // 0x41FF is service 4 with number 0x1FF.
  expect_both_ways<CoeHeader>({
      {"SDO request", {0x00, 0x20}, {0, ECT_COES_SDOREQ}},
      {"emergency", {0x00, 0x10}, {0, ECT_COES_EMERGENCY}},
      {"TxPDO number 0x1FF", {0xFF, 0x41}, {0x01FF, ECT_COES_TXPDO}},
  });
  // An SDO header is a command byte, a little-endian index, then a subindex byte.
  expect_both_ways<SdoHeader>({
      {"upload request 0x1018:01", {0x40, 0x18, 0x10, 0x01}, {ECT_SDO_UP_REQ, 0x1018, 1}},
      {"abort 0x6000:00", {0x80, 0x00, 0x60, 0x00}, {ECT_SDO_ABORT, 0x6000, 0}},
  });
  // An emergency is the error code, the register byte, one more byte, then two little-endian
  // words: 01 02 reads as 0x0201.
  expect_both_ways<EmergencyMessage>({
      {"0x8130 heartbeat, register 0x11", {0x30, 0x81, 0x11, 0xAA, 0x01, 0x02, 0x03, 0x04},
       {0x8130, 0x11, 0xAA, 0x0201, 0x0403}},
  });
  expect_both_ways<MailboxErrorReply>({
      {"unsupported protocol", {0x01, 0x00, 0x02, 0x00}, {1, 2}},
  });
  // The first SoE byte packs the opcode in bits 0..2, incomplete as 0x08, error as 0x10, and the
  // drive in bits 5..7. 0xA1 is drive 5 with opcode 1. 0xFA is drive 7 (0xE0), plus error,
  // incomplete, and opcode 2. Elements and a little-endian IDN follow.
  SoeHeader read;
  read.opcode = ECT_SOE_READREQ;
  read.drive = 5;
  read.elements = EC_SOE_VALUE_B;
  read.idn = 24;
  SoeHeader failed;
  failed.opcode = ECT_SOE_READRES;
  failed.incomplete = true;
  failed.error = true;
  failed.drive = 7;
  failed.elements = EC_SOE_ATTRIBUTE_B;
  failed.idn = 0x8001;
  expect_both_ways<SoeHeader>({
      {"read request, drive 5, IDN 24", {0xA1, 0x40, 0x18, 0x00}, read},
      {"incomplete error response, drive 7", {0xFA, 0x04, 0x01, 0x80}, failed},
  });
}

// Sync manager n starts at 0x0800 + 8n and FMMU n at 0x0600 + 16n. Within a sync manager, status
// sits at offset 5 and control at offset 7, as 0x080D and 0x080F show for SM1.
TEST(WireRecords, RegisterNames) {
  EXPECT_EQ(sm_register(0), 0x0800);
  EXPECT_EQ(sm_register(3), 0x0818);
  EXPECT_EQ(fmmu_register(2), 0x0620);
  EXPECT_EQ(ECT_REG_SM0STAT, 0x0805);
  EXPECT_EQ(ECT_REG_SM1STAT, 0x080D);
  EXPECT_EQ(ECT_REG_SM1CONTR, 0x080F);
}

// ---- frame writer and cursor ----

struct Written {
  // A zeroed frame of the largest size, with a writer begun on it. add() appends a datagram to
  // 0x1001:0x0130 and passes nullptr when there is no data.
  Bytes frame = Bytes(kMaxFrameBytes, 0);
  FrameWriter writer = FrameWriter::begin(frame.data(), frame.size());
  int add(uint8_t command, uint16_t length, const Bytes& data = {}) {
    return writer.append(dg(command, 0, 0x1001, 0x0130, length, false, false, 0),
                         data.empty() ? nullptr : data.data());
  }
};

// Each 6-byte datagram takes 18 bytes: a 10-byte header, 6 data bytes and a 2-byte working
// counter. append returns the offset of the data. The low bits of the EtherCAT header word grow to
// 3 × 18 = 54 while 0x1000 stays set.
TEST(FrameWriter, EveryAppendChainsThePreviousDatagram) {
  Written w;
  EXPECT_EQ(load_le16(&w.frame[kFrameEcatHeader]), 0x1000);
  EXPECT_EQ(w.add(FPRD, 6), kFrameFirstData);
  EXPECT_EQ(w.add(FPRD, 6), kFrameFirstData + 18);
  EXPECT_EQ(w.add(FPRD, 6, {1, 2, 3, 4, 5, 6}), kFrameFirstData + 36);
  EXPECT_EQ(w.writer.length(), static_cast<std::size_t>(kFrameFirstDatagram + 3 * 18));
  EXPECT_EQ(load_le16(&w.frame[kFrameEcatHeader]), 0x1000 | (3 * 18));
  // The first two say "more follows", the last does not.
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(load_le16(&w.frame[kFrameFirstDatagram + 18 * k + kDgLength]), k < 2 ? 0x8006 : 0x0006)
        << "datagram " << k;
  EXPECT_EQ(Bytes(&w.frame[kFrameFirstData + 36], &w.frame[kFrameFirstData + 42]),
            (Bytes{1, 2, 3, 4, 5, 6}));
}

// LRW with 100 bytes takes 112 bytes. The resumed datagram's data then starts 2 + 112 + 10 = 124
// bytes past the Ethernet header. The EtherCAT length becomes 112 + 20 = 132, and the LRW's length
// word gains more-follows: 0x8064.
TEST(FrameWriter, ResumingAFrameChainsItsLastDatagram) {
  Written w;
  w.add(LRW, 100);
  FrameWriter resumed = FrameWriter::resume(w.frame.data(), w.frame.size(), w.writer.length());
  const int at = resumed.append(dg(FRMW, 0, 0x1001, 0x0910, 8, false, false, 0), nullptr);
  EXPECT_EQ(at - kEthHeaderBytes, 124);
  EXPECT_EQ(load_le16(&w.frame[kFrameEcatHeader]), 0x1000 | 132);
  EXPECT_EQ(load_le16(&w.frame[kFrameFirstDatagram + kDgLength]), 0x8064);
  EXPECT_EQ(resumed.length(), 148u);
}

// In a 64-byte buffer filled with 0xAB, one byte too many returns -1, leaves the length as it was
// and writes no header byte. The exact fit fills all 64 bytes.
TEST(FrameWriter, RefusesWhatDoesNotFitAndWritesNothing) {
  Bytes frame(64, 0xAB);
  FrameWriter w = FrameWriter::begin(frame.data(), frame.size());
  EXPECT_EQ(w.append(dg(LRD, 0, 0, 0, 64 - kSingleDatagramOverhead + 1, false, false, 0), nullptr), -1);
  EXPECT_EQ(w.length(), static_cast<std::size_t>(kFrameFirstDatagram));
  EXPECT_EQ(frame[kFrameFirstDatagram], 0xAB);
  EXPECT_EQ(w.append(dg(LRD, 0, 0, 0, 64 - kSingleDatagramOverhead, false, false, 0), nullptr),
            kFrameFirstData);
  EXPECT_EQ(w.length(), 64u);
}

// The zero-length LWR in the middle must not stop the walk. complete() is true only because the
// chain ended where the frame did.
TEST(DatagramCursor, WalksEveryDatagramOfAWholeChain) {
  Written w;
  w.add(BRD, 2, {0x11, 0x22});
  w.add(LWR, 0);
  w.add(FPRD, 6);
  DatagramCursor c = DatagramCursor::of_frame(w.frame.data(), w.writer.length());
  DatagramView v;
  std::vector<uint8_t> commands;
  while (c.next(v)) commands.push_back(v.header.command);
  EXPECT_EQ(commands, (std::vector<uint8_t>{BRD, LWR, FPRD}));
  EXPECT_TRUE(c.complete());
  EXPECT_EQ(c.count(), 3);
}

// One truncation case: how many bytes arrived, how many datagrams the cursor still yields, and
// whether it reports the chain complete.
struct CutCase {
  const char* name;
  std::size_t bytes;  // of the frame that arrived
  int datagrams;      // the cursor delivers
  bool complete;
};

// The first datagram (BRD, 2 bytes) takes 14 bytes. Cutting 5 bytes into the second header still
// yields the first datagram. Cutting at 12 bytes lands before the first working counter, so
// nothing is yielded.
TEST(DatagramCursor, NeverReadsBeyondTheBytesThatArrived) {
  Written w;
  w.add(BRD, 2);
  w.add(FPRD, 6);  // second datagram: frame bytes 30..47
  const std::size_t whole = w.writer.length();
  const std::vector<CutCase> cases = {
      {"whole", whole, 2, true},
      {"last working counter cut", whole - 1, 1, false},
      {"second header cut", kFrameFirstDatagram + 14 + 5, 1, false},
      {"first datagram cut", kFrameFirstDatagram + 12, 0, false},
      {"no datagram at all", kFrameFirstDatagram, 0, false},
      {"shorter than an EtherCAT header", 3, 0, false},
  };
  for (const CutCase& k : cases) {
    SCOPED_TRACE(k.name);
    // The bytes are copied so that anything read past them is out of bounds.
    Bytes arrived(w.frame.begin(), w.frame.begin() + static_cast<std::ptrdiff_t>(k.bytes));
    DatagramCursor c = DatagramCursor::of_frame(arrived.data(), arrived.size());
    DatagramView v;
    int n = 0;
    while (c.next(v)) {
      EXPECT_LE(v.end_offset(), arrived.size());
      ++n;
    }
    EXPECT_EQ(n, k.datagrams);
    EXPECT_EQ(c.complete(), k.complete);
  }
}

// The length word is overwritten with more-follows clear, so the single datagram claims far more
// than the frame holds and is never yielded.
TEST(DatagramCursor, ALengthClaimBeyondTheFrameEndsTheWalk) {
  Written w;
  w.add(FPRD, 2);
  store_le16(&w.frame[kFrameFirstDatagram + kDgLength], 0x07FF);  // claims 2047 bytes
  DatagramCursor c = DatagramCursor::of_frame(w.frame.data(), w.writer.length());
  DatagramView v;
  EXPECT_FALSE(c.next(v));
  EXPECT_FALSE(c.complete());
}

}  // namespace
}  // namespace velmora
