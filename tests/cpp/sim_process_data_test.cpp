// Process data of emulated slaves: buffered sync managers, the layout a
// device computes (SII, CoE assignment, SoE lists), the SAFE-OP checks, and
// inputs that make the data observable.
#include "sim_frame.h"

namespace velmora::sim::test {
namespace {

// Output SM2 at 0x1100 mapped to logical 0, input SM3 (at 0x1140, where the
// AKD's SII puts it) mapped behind it.
void map_process_data(MailboxSlave& s, uint16_t out_bytes, uint16_t in_bytes, uint16_t in_start = 0x1140) {
  // Writing 0 to byte 6 of SM2 (0x0810) and SM3 (0x0818) disables both first, so that a second
  // call, as the tests that try a wrong layout and then a right one make, can change start and
  // length.
  s.put(0x0816, {0});  // registers of an enabled sync manager are fixed
  s.put(0x081E, {0});
  // A length of 0 leaves that sync manager disabled. FMMU 0 (type 2) maps the outputs at logical
  // 0, and FMMU 1 (type 1) maps the inputs right behind them at logical out_bytes, so with 6 and 6
  // the inputs are logical bytes 6 to 11.
  s.put(0x0810, sm_register(0x1100, out_bytes, 0x24, out_bytes ? 1 : 0));
  s.put(0x0818, sm_register(in_start, in_bytes, 0x20, in_bytes ? 1 : 0));
  s.put(0x0600, fmmu_register(0, out_bytes, 0x1100, 2));
  s.put(0x0610, fmmu_register(out_bytes, in_bytes, in_start, 1));
}

// Writes AL control and returns the AL status read straight after it, which callers compare with
// the state asked for or with a refusal such as 0x12.
uint8_t request(MailboxSlave& s, uint8_t state) {
  s.put(0x0120, {state, 0});
  return s.reg8(0, 0x0130);
}

TEST(SimProcessData, OutputsReachTheDeviceOnlyWhenTheLastByteIsWritten) {
  MailboxSlave s("akd");
  map_process_data(s, 6, 6);
  ASSERT_EQ(request(s, reg::kAlSafeOp), reg::kAlSafeOp);
  ASSERT_EQ(request(s, reg::kAlOp), reg::kAlOp);
  // Only bytes 0x1100-0x1103 of the 6-byte buffer are written; the working counter 1 shows that
  // the slave took them.
  EXPECT_EQ(s.put(0x1100, {1, 2, 3, 4}), 1);
  // An unrelated read passes one more frame through the slave before the device's outputs are
  // checked.
  s.get(0x0130, 2);
  EXPECT_EQ(s.device().outputs(2), std::vector<uint8_t>(6, 0)) << "an incomplete buffer is not seen";
  EXPECT_EQ(s.put(0x1104, {5, 6}), 1);
  s.get(0x0130, 2);
  // Writing 0x1104-0x1105, the buffer's last two bytes, hands all six bytes over at once.
  EXPECT_EQ(s.device().outputs(2), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // The mapped objects follow: target position 0x60C1:01 and controlword 0x6040.
  EXPECT_EQ(s.device().od().value(0x60C1, 1), 0x04030201u);
  // The controlword comes from bytes 4 and 5, {5, 6}, read little endian as 0x0605; bytes 0 to 3
  // gave 0x04030201 above.
  EXPECT_EQ(s.device().od().value(0x6040, 0), 0x0605u);
  // Reading the output area or writing the input area goes against the direction.
  EXPECT_EQ(s.get(0x1100, 6).wkc, 0);
  EXPECT_EQ(s.put(0x1140, {9}), 0);
  // Leaving OP returns to the safe state.
  ASSERT_EQ(request(s, reg::kAlSafeOp), reg::kAlSafeOp);
  // Back in SAFE-OP the device sees all-zero outputs and a controlword of 0, although the buffer
  // last held 1 to 6.
  s.get(0x0130, 2);
  EXPECT_EQ(s.device().outputs(2), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(s.device().od().value(0x6040, 0), 0u);
}

TEST(SimProcessData, MirroredInputsComeBackThroughLrwOneCycleLater) {
  SlaveOptions o;
  o.device.input_mode = InputMode::kMirror;
  MailboxSlave s("akd", o);
  map_process_data(s, 6, 6);
  ASSERT_EQ(request(s, reg::kAlSafeOp), reg::kAlSafeOp);
  ASSERT_EQ(request(s, reg::kAlOp), reg::kAlOp);
  // The first six bytes of the 12-byte image are outputs; the other six are the input half that
  // the LRW reads back.
  const std::vector<uint8_t> out = {0x10, 0x20, 0x30, 0x40, 0x0F, 0x00};
  std::vector<uint8_t> image = out;
  image.resize(12, 0);
  Dg first = s.one({wire::LRW, 0, 0, image});
  // An LRW counts 1 for its read and 2 for its write, so 3 means that both took place.
  EXPECT_EQ(first.wkc, 3);
  // The first LRW reads inputs that nothing has been mirrored into yet, so they are still zero.
  EXPECT_EQ(std::vector<uint8_t>(first.data.begin() + 6, first.data.end()), std::vector<uint8_t>(6, 0));
  Dg second = s.one({wire::LRW, 0, 0, image});
  // The second LRW returns, as inputs, the outputs that the first one wrote.
  EXPECT_EQ(std::vector<uint8_t>(second.data.begin() + 6, second.data.end()), out);
}

TEST(SimProcessData, CounterInputsStepAfterEachCompleteRead) {
  SlaveOptions o;
  o.device.input_mode = InputMode::kCounter;
  MailboxSlave s("akd", o);
  map_process_data(s, 6, 6);
  ASSERT_EQ(request(s, reg::kAlSafeOp), reg::kAlSafeOp);
  std::vector<uint8_t> seen;
  // Input byte 0 sits at logical 6, behind the six output bytes. Each LRD reads all 12 bytes, and
  // so the whole input buffer, and the counter reads 0, 1, 2, 3. SAFE-OP is enough for the inputs
  // to be read.
  for (int i = 0; i < 4; ++i) seen.push_back(s.one({wire::LRD, 0, 0, std::vector<uint8_t>(12, 0)}).data[6]);
  EXPECT_EQ(seen, (std::vector<uint8_t>{0, 1, 2, 3}));
  s.get(0x0130, 2);  // no input read: no step
  // The register read in between left the counter alone, so the fifth LRD sees 4.
  EXPECT_EQ(s.one({wire::LRD, 0, 0, std::vector<uint8_t>(12, 0)}).data[6], 4);
}

TEST(SimProcessData, SafeOpChecksTheLayoutTheCoeAssignmentGives) {
  struct Case {
    const char* name;
    uint16_t out_bytes, in_bytes;
    bool reassign;  // 0x1C12 = {0x1720}: 14 output bytes
    uint8_t status;
    uint16_t code;
  };
  // With 0x1C12 reassigned to 0x1720 the outputs grow to 14 bytes. The SII's 6-byte SM2 then gets
  // 0x001D, while a 14-byte SM2 passes. An 8-byte SM3 for 6 input bytes gets 0x001E. Each refusal
  // leaves AL status at 0x12, PRE-OP with the error flag.
  const std::vector<Case> cases = {
      {"SII default layout", 6, 6, false, 0x04, 0x0000},
      {"SII layout after reassignment", 6, 6, true, 0x12, 0x001D},
      {"reassigned layout", 14, 6, true, 0x04, 0x0000},
      {"inputs too long", 6, 8, false, 0x12, 0x001E},
      {"outputs missing", 0, 6, false, 0x12, 0x001D},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxSlave s("akd");
    if (c.reassign) {
      // The count in subindex 0 is cleared before entry 1 changes and is set to 1 afterwards; each
      // download returns abort code 0.
      ASSERT_EQ(s.download(0x1C12, 0, {0}), 0u);
      ASSERT_EQ(s.download(0x1C12, 1, le16(0x1720)), 0u);
      ASSERT_EQ(s.download(0x1C12, 0, {1}), 0u);
    }
    map_process_data(s, c.out_bytes, c.in_bytes);
    EXPECT_EQ(request(s, reg::kAlSafeOp), c.status);
    EXPECT_EQ(s.reg16(0, 0x0134), c.code);
  }
}

TEST(SimProcessData, OpIsRefusedWhenASyncManagerWasDisabledInSafeOp) {
  MailboxSlave s("akd");
  map_process_data(s, 6, 6);
  ASSERT_EQ(request(s, reg::kAlSafeOp), reg::kAlSafeOp);
  // Clears SM2's activate byte while the slave stays in SAFE-OP.
  s.put(0x0816, {0});
  // 0x14 is SAFE-OP with the error flag: the slave stays where it is and reports 0x001D for the
  // output side.
  EXPECT_EQ(request(s, reg::kAlOp), 0x14);
  EXPECT_EQ(s.reg16(0, 0x0134), 0x001D);
}

TEST(SimProcessData, DeviceWithoutSiiPdosTakesItsLayoutFromDescribedObjects) {
  SlaveOptions o;
  ObjectDictionary& od = o.device.objects;
  // The bytes hold 0x12345678 little endian, which the LRD below must find among the inputs.
  od.add_var(0x6000, "Value", coe::kInt32, 32, coe::kRo, {0x78, 0x56, 0x34, 0x12}, coe::kTxMappable);
  od.add_var(0x7000, "Command", coe::kUint16, 16, coe::kRw, {}, coe::kRxMappable);
  // The mapping entries follow the CoE layout index, subindex, bit length: 0x70000010 maps
  // 0x7000:00 with 16 bits and 0x60000020 maps 0x6000:00 with 32 bits. That gives 2 output bytes
  // and 4 input bytes.
  od.add_array(0x1600, "RxPDO", coe::kUint32, 32, coe::kRwPreOp, {le32(0x70000010)}, coe::kRwPreOp, 4);
  od.add_array(0x1A00, "TxPDO", coe::kUint32, 32, coe::kRwPreOp, {le32(0x60000020)}, coe::kRwPreOp, 4);
  od.add_array(0x1C12, "RxPDO assign", coe::kUint16, 16, coe::kRwPreOp, {le16(0x1600)}, coe::kRwPreOp, 1);
  od.add_array(0x1C13, "TxPDO assign", coe::kUint16, 16, coe::kRwPreOp, {le16(0x1A00)}, coe::kRwPreOp, 1);
  MailboxSlave s("hbm-clipx", o);
  // The reply holds the count 1 and then the assigned 0x1A00, little endian.
  EXPECT_EQ(s.upload(0x1C13, 0, nullptr, true), (std::vector<uint8_t>{1, 0, 0x00, 0x1A}));
  // The ClipX's SII puts SM3 at 0x1D00.
  map_process_data(s, 200, 200, 0x1D00);
  // The device's layout is 2 output bytes and 4 input bytes, taken from the objects, so sync
  // managers of 200 bytes each are refused.
  EXPECT_EQ(request(s, reg::kAlSafeOp), 0x12) << "the SII's default lengths do not count";
  map_process_data(s, 2, 4, 0x1D00);
  // The error flag in the request acknowledges the refusal left by the previous request.
  ASSERT_EQ(request(s, reg::kAlSafeOp | reg::kAlErrorFlag), reg::kAlSafeOp);
  Dg d = s.one({wire::LRD, 0, 0, std::vector<uint8_t>(6, 0)});
  // With 2 output bytes the inputs start at logical 2, so bytes 2 to 5 of the LRD carry 0x6000.
  EXPECT_EQ(wire::load_le32(&d.data[2]), 0x12345678u) << "inputs from the mapped object";
}

TEST(SimProcessData, InputTerminalDerivedFromAnOutputTerminalImage) {
  SiiPatch p;
  p.product_code = 0x00010004;
  p.order = "DI4";
  p.name = "DI4 4-channel digital input";
  // A single sync manager at 0x1000, one byte long, of the input type.
  p.sync_managers = std::vector<SiiSyncManager>{{0x1000, 1, 0x00, 1, sii::kSmTypeInputs}};
  SiiPdo pdo;
  pdo.inputs = true;
  pdo.index = 0x1A00;
  pdo.sync_manager = 0;
  // Four one-bit channels at 0x6000, 0x6010, 0x6020 and 0x6030, subindex 1, adding up to the 4
  // input bits checked below.
  for (uint8_t ch = 0; ch < 4; ++ch) pdo.entries.push_back({static_cast<uint16_t>(0x6000 + 0x10 * ch), 1, 1, 1});
  p.pdos = std::vector<SiiPdo>{pdo};
  // The checks below show the result: the patched fields replace the EL2004's own, fields the
  // patch leaves out, such as the vendor id, stay as they were, and the checksum matches the new
  // contents.
  const SiiImage image = derive_image(device("el2004"), p);
  EXPECT_EQ(image.product_code(), 0x00010004u);
  EXPECT_EQ(image.first_string(), "DI4");
  EXPECT_EQ(image.device_name(), "DI4 4-channel digital input");
  EXPECT_EQ(image.input_bits()[0], 4u);
  EXPECT_EQ(image.output_bits()[0], 0u);
  EXPECT_EQ(image.vendor_id(), device("el2004").vendor_id());
  EXPECT_TRUE(image.checksum_ok());

  SlaveOptions o;
  o.device.input_mode = InputMode::kCounter;
  Line line({});
  line.seg.append(image, o);
  line.number();
  // SM0 of the derived image, one byte at 0x1000, activated. FMMU 0 then maps it for reading at
  // logical 0x0100.
  line.one({wire::FPWR, 0x1001, 0x0800, sm_register(0x1000, 1, 0x00, 1)});
  line.one({wire::FPWR, 0x1001, 0x0600, fmmu_register(0x100, 1, 0x1000, 1)});
  for (uint8_t state : {reg::kAlPreOp, reg::kAlSafeOp}) line.one({wire::FPWR, 0x1001, 0x0120, {state, 0}});
  ASSERT_EQ(line.reg8(0, 0x0130), reg::kAlSafeOp);
  // The counter input steps after each complete read: the first LRD sees 0, the second 1.
  EXPECT_EQ(line.one({wire::LRD, 0x0100, 0, {0}}).data[0], 0);
  EXPECT_EQ(line.one({wire::LRD, 0x0100, 0, {0}}).data[0], 1);
}

// ---- SoE ----

struct SoeDrive : MailboxSlave {
  // ORs SoE into the announced protocol mask and sets the read mailbox size, which limits how much
  // data one SoE reply fragment carries.
  static SiiPatch soe_patch(uint16_t tx_mailbox) {
    SiiPatch p;
    p.mailbox_protocols = static_cast<uint16_t>(0x000E | mbx::kProtocolSoe);
    p.tx_mailbox_size = tx_mailbox;
    return p;
  }
  explicit SoeDrive(uint16_t tx_mailbox = 1024) : MailboxSlave("akd", {}, soe_patch(tx_mailbox)) {}
  // One request; returns every reply message until one without the incomplete bit.
  std::vector<std::vector<uint8_t>> soe(uint8_t opcode, uint8_t elements, uint16_t idn, std::vector<uint8_t> data = {}) {
    // The SoE header is the opcode byte with its flags, the element mask and the IDN little
    // endian; the data follows it.
    std::vector<uint8_t> body = {opcode, elements, static_cast<uint8_t>(idn), static_cast<uint8_t>(idn >> 8)};
    body.insert(body.end(), data.begin(), data.end());
    // Mailbox type 5 carries SoE.
    EXPECT_TRUE(send(message(5, body)));
    std::vector<std::vector<uint8_t>> replies;
    // At most 16 replies are gathered, so a reply that never clears the incomplete bit cannot loop
    // forever. A write fragment that gets no reply returns an empty list.
    for (int i = 0; i < 16; ++i) {
      auto r = receive();
      if (!r) break;
      replies.push_back(*r);
      // Byte 6 is the first SoE header byte, behind the 6-byte mailbox header.
      if (!((*r)[6] & soe::kIncomplete)) break;
    }
    return replies;
  }
  // Skips the 6-byte mailbox header and the 4-byte SoE header. The mailbox length counts from byte
  // 6, so a length of 10 yields bytes 10 to 15, six data bytes.
  static std::vector<uint8_t> data(const std::vector<uint8_t>& reply) {
    const std::size_t length = wire::load_le16(&reply[0]);
    return std::vector<uint8_t>(reply.begin() + 10, reply.begin() + 6 + static_cast<std::ptrdiff_t>(length));
  }
};

TEST(SimSoe, ReadsElementsOfParameters) {
  SoeDrive d;
  struct Case { uint16_t idn; uint8_t elements; std::vector<uint8_t> expect; };
  // Lists come as current length and maximum length in bytes, then the elements: {2, 0, 32, 0, 51,
  // 0} is one IDN, 51, in room for 32 bytes. IDN 1 holds 0xE8 0x03, that is 1000, with minimum
  // 125.
  const std::vector<Case> cases = {
      {16, soe::kValue, {2, 0, 32, 0, 51, 0}},
      {24, soe::kValue, {2, 0, 32, 0, 47, 0}},
      {51, soe::kAttribute, le32(0x70000001 | (2u << 16))},
      {1, soe::kValue, {0xE8, 0x03}},
      {1, soe::kMinimum, {125, 0}},
      {1, static_cast<uint8_t>(soe::kUnit), {2, 0, 2, 0, 'u', 's'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idn);
    auto r = d.soe(soe::kReadRequest, c.elements, c.idn);
    ASSERT_EQ(r.size(), 1u);
    // The low five bits are the opcode; the flags sit above them.
    EXPECT_EQ(r[0][6] & 0x1F, soe::kReadResponse);
    EXPECT_EQ(r[0][7], c.elements);
    EXPECT_EQ(wire::load_le16(&r[0][8]), c.idn);
    EXPECT_EQ(SoeDrive::data(r[0]), c.expect);
  }
  const auto name = SoeDrive::data(d.soe(soe::kReadRequest, soe::kName, 47)[0]);
  // The name is a list too, so 4 length bytes come before its text.
  EXPECT_EQ(std::string(name.begin() + 4, name.end()), "Position command value");
}

TEST(SimSoe, ErrorsCarryTheirCode) {
  SoeDrive d;
  struct Case { const char* name; uint8_t opcode, elements; uint16_t idn; std::vector<uint8_t> data; uint16_t code; };
  const std::vector<Case> cases = {
      {"no such IDN", soe::kReadRequest, soe::kValue, 4000, {}, soe::kErrNoIdn},
      {"no unit", soe::kReadRequest, soe::kUnit, 134, {}, soe::kErrNoUnit},
      {"read-only value", soe::kWriteRequest, soe::kValue, 51, {1, 2, 3, 4}, soe::kErrReadOnly},
      {"value too short", soe::kWriteRequest, soe::kValue, 47, {1, 2}, soe::kErrTooShort},
      {"below the minimum", soe::kWriteRequest, soe::kValue, 1, {100, 0}, soe::kErrBelowMinimum},
      {"list item the drive lacks", soe::kWriteRequest, soe::kValue, 16, {2, 0, 32, 0, 0x99, 0x09}, soe::kErrInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.soe(c.opcode, c.elements, c.idn, c.data);
    ASSERT_EQ(r.size(), 1u);
    // An error reply sets the error flag and carries the response opcode, the request's plus one.
    // The error code follows the IDN at byte 10.
    EXPECT_EQ(r[0][6] & (soe::kError | soe::kOpcodeMask), soe::kError | (c.opcode + 1));
    EXPECT_EQ(wire::load_le16(&r[0][10]), c.code);
  }
}

TEST(SimSoe, LongRepliesComeInFragmentsCountingDown) {
  SoeDrive d(24);  // 14 data bytes per fragment
  auto r = d.soe(soe::kReadRequest, soe::kValue, soe::kIdnAllIdns);
  ASSERT_EQ(r.size(), 3u);
  std::vector<uint8_t> all;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const bool last = i + 1 == r.size();
    EXPECT_EQ((r[i][6] & soe::kIncomplete) != 0, !last);
    // The IDN field of every fragment but the last carries the number of fragments still to come,
    // here 2 and then 1. The last fragment carries the IDN asked for.
    EXPECT_EQ(wire::load_le16(&r[i][8]), last ? soe::kIdnAllIdns : r.size() - 1 - i);
    const auto part = SoeDrive::data(r[i]);
    all.insert(all.end(), part.begin(), part.end());
  }
  // The list's first word is its current length, 26 bytes or 13 IDNs. With the 4 length bytes that
  // makes 30 bytes, sent as 14 + 14 + 2.
  ASSERT_EQ(all.size(), 4u + wire::load_le16(all.data()));
  EXPECT_EQ(wire::load_le16(all.data()), 13 * 2);
}

TEST(SimSoe, AtAndMdtListsGiveTheProcessDataLayout) {
  SoeDrive d;
  // AT: status word + 51 + 40 = 10 bytes; written in two fragments.
  auto first = d.soe(soe::kWriteRequest | soe::kIncomplete, soe::kValue, 1, {4, 0, 32, 0});
  EXPECT_TRUE(first.empty()) << "no reply before the last fragment";
  auto done = d.soe(soe::kWriteRequest, soe::kValue, 16, {51, 0, 40, 0});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0][6] & 0x1F, soe::kWriteResponse);
  // 2 bytes of status word plus 4 each for 51 and 40 make 10 input bytes, so an 8-byte SM3 gets
  // 0x001E.
  map_process_data(d, 6, 8);
  EXPECT_EQ(request(d, reg::kAlSafeOp), 0x12);
  EXPECT_EQ(d.reg16(0, 0x0134), 0x001E);
  map_process_data(d, 6, 10);
  ASSERT_EQ(request(d, reg::kAlSafeOp | reg::kAlErrorFlag), reg::kAlSafeOp);
  ASSERT_EQ(request(d, reg::kAlOp), reg::kAlOp);
  // MDT: control word, position command (47); the drive takes them over.
  d.put(0x1100, {0x06, 0x00, 0x44, 0x33, 0x22, 0x11});
  d.get(0x0130, 2);
  EXPECT_EQ(d.device().soe()->drive(0)->at(47).value, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(d.device().soe()->drive(0)->at(134).value, (std::vector<uint8_t>{0x06, 0x00}));
}

}  // namespace
}  // namespace velmora::sim::test
