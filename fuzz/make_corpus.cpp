// Writes the seed corpora of the fuzz targets from real devices:
//   fuzz_sii      the EEPROM images of the devices, as they are;
//   fuzz_frames   the frames a virtual segment of real devices answered to
//                 the operations of fuzz_frames, recorded in its input format;
//   fuzz_mailbox  the mailbox replies emulated CoE and SoE devices gave to
//                 the operations of fuzz_mailbox, recorded in its format.
// Each recorded input replays the exchange it was recorded from.
//
// Usage: make_corpus DEVICES_DIR OUT_DIR
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config_init.h"
#include "core/config/iomap.h"
#include "core/link/wire.h"
#include "core/mailbox/mailbox.h"
#include "core/master/processdata.h"
#include "core/master/state.h"
#include "fuzz/frames_ops.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/harness.h"
#include "fuzz/mailbox_ops.h"
#include "sim/device.h"
#include "sim/segment.h"
#include "sim/sii_image.h"

namespace {

using namespace velmora;
using namespace velmora::fuzz;
namespace fs = std::filesystem;

std::string g_devices;
fs::path g_out;
int g_written = 0;

void save(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ++g_written;
}

sim::SiiImage image(const std::string& device) {
  auto loaded = sim::SiiImage::load(g_devices + "/" + device + ".bin");
  if (!loaded) {
    std::fprintf(stderr, "make_corpus: cannot read %s/%s.bin\n", g_devices.c_str(), device.c_str());
    std::exit(1);
  }
  return *loaded;
}

// A master on a virtual segment; every frame goes through the segment and
// the recorder (when one is set) sees it with its answer.
struct Recording {
  // `other_adapter`: the answer left the segment at the end of the other adapter.
  using Recorder = std::function<void(const uint8_t* sent, std::size_t length, const uint8_t* answer,
                                      bool answered, bool other_adapter)>;

  std::shared_ptr<sim::Segment> segment = std::make_shared<sim::Segment>();
  VirtualMaster master;
  Recorder recorder;
  bool redundant;

  explicit Recording(const std::string& name, bool ring = false) : master(name, ring), redundant(ring) {
    master.set_responder([this](const uint8_t* frame, std::size_t length, int adapter) {
      std::vector<uint8_t> buffer(frame, frame + length);
      const sim::Segment::Answer a = segment->process(buffer.data(), length, adapter);
      const bool answered = a.end == 0 || (a.end == 1 && redundant);
      if (recorder) recorder(frame, length, buffer.data(), answered, a.end != adapter);
      if (answered) master.far(a.end).deliver(buffer.data(), length, 0);
    });
  }
  MasterContext* c() { return master.context(); }
  void add(sim::SiiImage sii, sim::SlaveOptions options = {}) {
    options.eeprom_busy_ns = 0;
    segment->append(std::move(sii), std::move(options));
  }
  // Enumerates the segment with the master's usual timeouts.
  int start() {
    master.reset(redundant);
    master.port()->spin_us = kDefaultSpinUs;
    return ecx_config_init(c(), false);
  }
};

// ---- fuzz_sii ----

void sii_corpus() {
  for (const auto& entry : fs::directory_iterator(g_devices)) {
    if (entry.path().extension() != ".bin") continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() > static_cast<std::size_t>(EC_MAXEEPBUF)) bytes.resize(EC_MAXEEPBUF);
    // Search for the distributed clock category, which the readers do not use.
    InputWriter w;
    w.u16(60);
    w.bytes(bytes.data(), bytes.size());
    save("fuzz_sii", entry.path().stem().string(), w.data());
  }
}

// ---- fuzz_frames ----

// Runs the operations given as (op, parameters) on a segment in OP and
// records every answer; the input starts with the group of `flags`. With
// kGroupRedundant the segment is a ring: its last slave's free port is the
// secondary end.
void frames_seed(const std::string& name, uint8_t flags, const std::vector<std::vector<uint8_t>>& ops) {
  const bool ring = (flags & kGroupRedundant) != 0;
  Recording r("corpus-frames-" + name, ring);
  const char* devices[] = {"ek1100", "el2004", "el2889", "el2262", "el2828"};
  for (const char* d : devices) r.add(image(d));
  if (ring && !r.segment->set_end(1, 4, 1)) {
    std::fprintf(stderr, "make_corpus: no free port for the secondary end\n");
    std::exit(1);
  }
  const int slaves = r.start();
  if (slaves != 5) {
    std::fprintf(stderr, "make_corpus: the segment enumerated as %d slaves\n", slaves);
    std::exit(1);
  }
  MasterContext* c = r.c();
  std::vector<uint8_t> map(EC_IOMAPSIZE);
  ecx_config_map(c, map.data(), map.size());
  ecx_state_check(c, 0, EC_STATE_SAFE_OP, 500000);
  c->slave_table[0].state = EC_STATE_OPERATIONAL;
  ecx_send_processdata(c, 0);
  ecx_receive_processdata(c, 20000);
  ecx_write_state(c, 0);
  ecx_state_check(c, 0, EC_STATE_OPERATIONAL, 500000);

  GroupSetup group;
  group.slaves = slaves;
  group.outputs = c->group_table[0].output_bytes;
  group.inputs = c->group_table[0].input_bytes;
  group.flags = flags;
  InputWriter w;
  write_group(w, group);
  setup_group(c, group);
  place_group(c, map.data());
  // The target starts on a freshly opened port: so does the recording, so
  // that the answers carry the indexes the target will send.
  r.master.reopen(ring);
  r.recorder = [&w](const uint8_t*, std::size_t length, const uint8_t* answer, bool answered, bool other) {
    if (answered) write_recorded_answer(w, answer, length, other);
    else write_no_answer(w);
  };
  std::printf("  %-22s", name.c_str());
  for (const auto& op : ops) {
    w.bytes(op.data(), op.size());
    FuzzInput params(op.data(), op.size());
    std::printf(" %d", run_frame_op(c, params, 20000));
  }
  std::printf("\n");
  r.recorder = nullptr;
  save("fuzz_frames", name, w.data());
}

void frames_corpus() {
  std::printf("fuzz_frames seeds (what each operation returned):\n");
  const std::vector<uint8_t> brd{kBroadcastRead};
  const std::vector<uint8_t> fprd{kRegisterRead, 0, 0x30, 0x01, 6, 0};           // AL status of slave 1
  const std::vector<uint8_t> fprd_long{kRegisterRead, 1, 0x00, 0x00, 0x00, 0x01}; // 256 bytes from 0x0000
  const std::vector<uint8_t> fpwr{kRegisterWrite, 2, 0x12, 0x00, 2, 0};           // alias of slave 3
  const std::vector<uint8_t> by_hand{kReceiveByHand, 6, 2};
  const std::vector<uint8_t> two{kTwoInFlight, 2, 8, 1};
  const std::vector<uint8_t> chain{kChainConfirm, 4, 4};
  const std::vector<uint8_t> pd{kProcessData, 0};
  const std::vector<uint8_t> pd_overlap{kProcessData, 1};
  const std::vector<uint8_t> state{kReadState};
  const std::vector<uint8_t> multi{kMultiRead, 5};
  frames_seed("process-data-lrw-dc", kGroupDc, {pd, pd, pd});
  frames_seed("process-data-lrd-lwr", kGroupBlockLrw, {pd, pd});
  frames_seed("process-data-overlap", 0, {pd_overlap, pd_overlap});
  frames_seed("registers", 0, {brd, fprd, fprd_long, fpwr});
  frames_seed("receive-by-hand", 0, {by_hand, two, two});
  frames_seed("chain-and-state", 0, {chain, state, multi});
  frames_seed("all-operations", kGroupDc, {brd, fprd, fpwr, by_hand, two, chain, pd, state, multi, pd});
  frames_seed("ring-process-data", kGroupDc | kGroupRedundant, {pd, brd, fprd, pd, state});
}

// ---- fuzz_mailbox ----

constexpr uint16_t kBlob = 0x2000;

sim::SlaveOptions with_blob() {
  sim::SlaveOptions o;
  std::vector<uint8_t> value(3000);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  o.device.objects.add_var(kBlob, "Blob", sim::coe::kOctetString, 4000 * 8, sim::coe::kRw, value);
  return o;
}

sim::SiiImage soe_drive() {
  sim::SiiPatch patch;
  patch.mailbox_protocols = 0x001E;
  return sim::derive_image(image("akd"), patch);
}

// Runs one operation against a one-slave segment and records the replies
// the master read from the read mailbox. `before` may queue unsolicited
// messages in the device first. `first` adds control bits (reply::) to the
// first reply that answers a request, and `in_batch` asks the target to run
// the operation as the task of a batch.
void mailbox_seed(const std::string& name, sim::SiiImage sii, sim::SlaveOptions options, MailboxParams p,
                  const std::function<void(sim::Device&)>& before = {}, uint8_t first = 0,
                  bool in_batch = false) {
  Recording r("corpus-mailbox-" + name);
  r.add(std::move(sii), std::move(options));
  if (r.start() != 1 || ecx_state_check(r.c(), 1, EC_STATE_PRE_OP, 500000) != EC_STATE_PRE_OP) {
    std::fprintf(stderr, "make_corpus: %s did not reach PRE-OP\n", name.c_str());
    std::exit(1);
  }
  MasterContext* c = r.c();
  const SlaveRecord& s = c->slave_table[1];
  p.write_size = s.mbx_write_length;
  p.read_size = s.mbx_read_length;
  if (kMailboxSizes[mailbox_size_choice(p.write_size)] != p.write_size ||
      kMailboxSizes[mailbox_size_choice(p.read_size)] != p.read_size) {
    std::fprintf(stderr, "make_corpus: %s has mailboxes of %d/%d bytes, not in the target's table\n",
                 name.c_str(), p.write_size, p.read_size);
    std::exit(1);
  }
  if (before) r.segment->with_slave(0, [&](sim::Esc& esc) { before(*sim::device_of(esc)); });

  InputWriter w;
  MailboxParams written = p;
  if (in_batch) written.op = static_cast<uint8_t>(written.op | kInBatch);
  // The transport's recoveries need time to happen in.
  written.patient = first != 0;
  write_params(w, written);
  int owed = 0;
  int replies = 0;
  r.recorder = [&](const uint8_t*, std::size_t length, const uint8_t* answer, bool answered, bool) {
    if (!answered) return;
    wire::DatagramCursor cursor = wire::DatagramCursor::of_frame(answer, length);
    wire::DatagramView view;
    while (cursor.next(view)) {
      const wire::DatagramHeader& h = view.header;
      if (h.adp != s.configured_address || cursor.wkc(view) == 0) continue;
      if (h.command == wire::FPWR && h.ado == s.mbx_write_offset) ++owed;
      if (h.command == wire::FPRD && h.ado == s.mbx_read_offset) {
        const uint8_t* m = cursor.data(view);
        const std::size_t n = std::min<std::size_t>(h.length, kMbxHeaderBytes + wire::load_le16(m));
        write_recorded_reply(w, m, n, owed == 0, owed > 0 ? first : 0);
        if (owed > 0) first = 0;
        if (owed > 0) --owed;
        ++replies;
      }
    }
  };
  const int result = mailbox_op(p).run(c, p, 100000);
  r.recorder = nullptr;
  const int errors = drain_errors(c);
  std::printf("  %-34s %-26s result %6d, %d replies, %d errors\n", name.c_str(), mailbox_op(p).name, result,
              replies, errors);
  save("fuzz_mailbox", name, w.data());
}

MailboxParams params(int op, uint16_t size, uint16_t index, uint8_t subindex) {
  MailboxParams p;
  p.op = static_cast<uint8_t>(op);
  p.size = size;
  p.index = index;
  p.subindex = subindex;
  return p;
}

enum : int { kSdoRead, kSdoReadCa, kSdoWrite, kSdoWriteCa, kSoeRead, kSoeIdnMap, kMbxReceive };

void mailbox_corpus() {
  std::printf("fuzz_mailbox seeds:\n");
  for (const char* device : {"akd", "hbm-clipx"}) {
    const std::string d = device;
    mailbox_seed(d + "-sdo-read-expedited", image(d), with_blob(), params(kSdoRead, 64, 0x1000, 0));
    mailbox_seed(d + "-sdo-read-normal", image(d), with_blob(), params(kSdoRead, 256, 0x1008, 0));
    mailbox_seed(d + "-sdo-read-segmented", image(d), with_blob(), params(kSdoRead, 4000, kBlob, 0));
    mailbox_seed(d + "-sdo-read-complete-access", image(d), with_blob(), params(kSdoReadCa, 256, 0x1018, 0));
    mailbox_seed(d + "-sdo-read-abort", image(d), with_blob(), params(kSdoRead, 64, 0x5555, 1));
    mailbox_seed(d + "-sdo-write-expedited", image(d), with_blob(), params(kSdoWrite, 4, kBlob, 0));
    mailbox_seed(d + "-sdo-write-normal", image(d), with_blob(), params(kSdoWrite, 100, kBlob, 0));
    mailbox_seed(d + "-sdo-write-segmented", image(d), with_blob(), params(kSdoWrite, 3000, kBlob, 0));
    mailbox_seed(d + "-sdo-write-complete-access", image(d), with_blob(), params(kSdoWriteCa, 6, 0x1C12, 0));
    mailbox_seed(d + "-emergency-then-reply", image(d), with_blob(), params(kSdoRead, 64, 0x1000, 0),
                 [](sim::Device& dev) { dev.queue_emergency(0x8110, 0x11, {1, 2, 3, 4, 5}); });
    // The transport's own paths: the frame that took a reply lost (the
    // repeat brings it back), a request that finds the write mailbox full,
    // and an operation run as the task of a batch.
    mailbox_seed(d + "-sdo-read-segmented-frame-lost", image(d), with_blob(), params(kSdoRead, 4000, kBlob, 0), {},
                 reply::kLoseFrame);
    mailbox_seed(d + "-sdo-write-segmented-busy", image(d), with_blob(), params(kSdoWrite, 3000, kBlob, 0), {},
                 reply::kBusyAfter);
    mailbox_seed(d + "-sdo-read-segmented-in-batch", image(d), with_blob(), params(kSdoRead, 4000, kBlob, 0), {}, 0,
                 true);
    mailbox_seed(d + "-mailbox-error", image(d), with_blob(), params(kMbxReceive, 0, 0, 0), [](sim::Device& dev) {
      const uint8_t body[4] = {0x01, 0x00, 0x02, 0x00};  // service 1, detail 2: unsupported protocol
      dev.inject(sim::make_message(0, body, sizeof body), false);
    });
  }
  mailbox_seed("drive-soe-read-value", soe_drive(), {}, params(kSoeRead, 64, 36, 0 | (0 << 3)));
  mailbox_seed("drive-soe-read-attribute", soe_drive(), {}, params(kSoeRead, 4, 36, 0 | (1 << 3)));
  mailbox_seed("drive-soe-read-list", soe_drive(), {}, params(kSoeRead, 132, 24, 0));
  mailbox_seed("drive-soe-read-error", soe_drive(), {}, params(kSoeRead, 64, 999, 0));
  mailbox_seed("drive-soe-idn-map", soe_drive(), {}, params(kSoeIdnMap, 0, 0, 0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_corpus DEVICES_DIR OUT_DIR\n");
    return 2;
  }
  g_devices = argv[1];
  g_out = argv[2];
  sii_corpus();
  frames_corpus();
  mailbox_corpus();
  std::printf("%d seed inputs written to %s\n", g_written, g_out.c_str());
  return 0;
}
