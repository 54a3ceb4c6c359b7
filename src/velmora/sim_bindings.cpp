// velmora.velmora._sim: the virtual segment engine for the Python package
// velmora.sim. A thin layer: each method converts its arguments, calls one
// engine operation and converts the result; the Python classes of velmora.sim
// build the friendly API on top.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/link/wire.h"
#include "sim/bridge/attach.h"
#include "sim/device.h"
#include "sim/segment.h"
#include "sim/serve.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::sim {
namespace {

// Copies the bytes so the result outlives the Python object.
std::vector<uint8_t> to_vector(const nb::bytes& b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.c_str());
  return std::vector<uint8_t>(p, p + b.size());
}
nb::bytes to_bytes(const std::vector<uint8_t>& v) { return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size()); }

// An object: (index, code, name, [(subindex, data type, bits, access, mappable, name, value), ...]).
using EntryTuple = std::tuple<uint8_t, uint16_t, uint32_t, uint8_t, uint8_t, std::string, nb::bytes>;
using ObjectTuple = std::tuple<uint16_t, uint8_t, std::string, std::vector<EntryTuple>>;
// A parameter: (drive, number, name, attribute, unit, minimum, maximum, default, value, max list bytes).
using IdnTuple = std::tuple<int, uint16_t, std::string, uint32_t, std::optional<std::string>, std::optional<nb::bytes>,
                            std::optional<nb::bytes>, std::optional<nb::bytes>, nb::bytes, uint16_t>;

// Unknown names raise ValueError, which reaches Python before any device is touched.
InputMode input_mode(const std::string& name) {
  if (name == "objects") return InputMode::kObjects;
  if (name == "mirror") return InputMode::kMirror;
  if (name == "counter") return InputMode::kCounter;
  if (name == "ramp") return InputMode::kRamp;
  if (name == "fixed") return InputMode::kFixed;
  throw nb::value_error("input mode: 'objects', 'mirror', 'counter', 'ramp' or 'fixed'");
}

// Object entries with a fixed size may be shorter than their type but not longer. Variable entries
// take any length.
void fill_device(DeviceConfig& d, std::optional<bool> coe, const std::vector<ObjectTuple>& objects,
                 std::optional<bool> soe, const std::vector<IdnTuple>& idns) {
  d.coe = coe;
  for (const auto& [index, code, name, entries] : objects) {
    OdObject o;
    o.index = index;
    o.code = code;
    o.name = name;
    for (const auto& [sub, type, bits, access, mappable, entry_name, value] : entries) {
      OdEntry e;
      e.subindex = sub;
      e.data_type = type;
      e.bits = bits;
      e.access = access;
      e.mappable = mappable;
      e.name = entry_name;
      e.value = to_vector(value);
      if (!e.variable() && e.value.size() > e.bytes()) throw nb::value_error("object value longer than its type");
      o.entries.push_back(std::move(e));
    }
    d.objects.add(std::move(o));
  }
  // Drives are created up to the highest listed drive number, each with default parameters. A
  // tuple for drive 2 thus yields drives 0, 1 and 2, and each tuple then replaces the whole Idn
  // for its number, defaults and limits included.
  if (soe.value_or(false) || !idns.empty()) {
    std::vector<IdnSet> drives;
    for (const auto& t : idns) {
      const int drive = std::get<0>(t);
      if (drive < 0 || drive > 7) throw nb::value_error("drive numbers are 0-7");
      while (static_cast<int>(drives.size()) <= drive) drives.push_back(default_drive_idns());
    }
    // soe=True with no IDN tuples gives a single default drive.
    if (drives.empty()) drives.push_back(default_drive_idns());
    for (const auto& [drive, number, name, attribute, unit, minimum, maximum, def, value, max_list] : idns) {
      Idn i;
      i.number = number;
      i.name = name;
      i.attribute = attribute;
      i.unit = unit;
      if (minimum) i.minimum = to_vector(*minimum);
      if (maximum) i.maximum = to_vector(*maximum);
      if (def) i.default_value = to_vector(*def);
      i.value = to_vector(value);
      i.max_list_bytes = max_list;
      drives[static_cast<std::size_t>(drive)][number] = std::move(i);
    }
    // An explicit soe=False discards the drives built above. soe=None with tuples enables SoE, and
    // soe=None without tuples skips this block and leaves d.soe untouched.
    if (soe.value_or(true)) d.soe = std::move(drives);
  }
}

class PySegment {
 public:
  // The segment is shared with the bridge, which holds it alongside this object.
  PySegment() : segment_(std::make_shared<Segment>()), bridge_(std::make_unique<Bridge>(segment_)) {}
  // Adapters are detached before the members are destroyed.
  ~PySegment() { bridge_->detach_all(); }

  // Microsecond arguments become nanoseconds by multiplying by 1000 and truncating, so 2.5 us
  // gives 2500 ns. Optional ESC settings left as None keep the values already in SlaveOptions.
  int add_slave(nb::bytes image, const std::string& name, std::optional<uint16_t> alias,
                std::optional<double> eeprom_busy_us, std::optional<double> al_transition_us,
                std::optional<bool> device_emulation, std::optional<uint8_t> esc_type,
                std::optional<uint8_t> fmmus, std::optional<uint8_t> sync_managers,
                std::optional<uint8_t> ram_kb, std::optional<bool> dc, std::optional<bool> eeprom_read8,
                std::optional<std::vector<uint8_t>> ports, int parent, int port, bool attach,
                std::optional<bool> coe, const std::vector<ObjectTuple>& objects, std::optional<bool> soe,
                const std::vector<IdnTuple>& idns, double mailbox_delay_us, bool complete_access,
                bool serve_duplicates, const std::string& inputs, uint32_t input_step, nb::bytes fixed_inputs) {
    SlaveOptions o;
    fill_device(o.device, coe, objects, soe, idns);
    o.device.mailbox_delay_ns = static_cast<int64_t>(mailbox_delay_us * 1000);
    o.device.complete_access = complete_access;
    o.device.serve_duplicates = serve_duplicates;
    o.device.input_mode = input_mode(inputs);
    o.device.input_step = input_step;
    o.device.fixed_inputs = to_vector(fixed_inputs);
    o.name = name;
    o.alias = alias;
    if (eeprom_busy_us) o.eeprom_busy_ns = static_cast<int64_t>(*eeprom_busy_us * 1000);
    if (al_transition_us) o.al_transition_ns = static_cast<int64_t>(*al_transition_us * 1000);
    o.device_emulation = device_emulation;
    if (esc_type) o.esc.type = *esc_type;
    if (fmmus) o.esc.fmmus = *fmmus;
    if (sync_managers) o.esc.sync_managers = *sync_managers;
    if (ram_kb) o.esc.ram_kb = *ram_kb;
    if (dc) o.esc.dc = *dc;
    if (eeprom_read8) o.esc.eeprom_read8 = *eeprom_read8;
    if (ports) {
      // Exactly four port codes are required, each no larger than reg::kPortMii.
      if (ports->size() != 4) throw nb::value_error("ports: four port codes expected");
      std::array<uint8_t, 4> p{};
      for (int i = 0; i < 4; ++i) {
        if ((*ports)[i] > reg::kPortMii) throw nb::value_error("ports: codes are 0 (none), 2 (EBUS) or 3 (MII)");
        p[i] = (*ports)[i];
      }
      o.esc.ports = p;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(image.c_str());
    SiiImage sii(std::vector<uint8_t>(data, data + image.size()));
    // With attach, the slave is plugged into parent/port and a negative index means no free port;
    // otherwise add_slave places it.
    const int index = attach ? segment_->append(std::move(sii), std::move(o), parent, port)
                             : segment_->add_slave(std::move(sii), std::move(o));
    if (index < 0) throw nb::value_error("no free port to plug the slave into");
    return index;
  }

  // The frame is processed in place on a private copy with the GIL released. A negative answer end
  // gives None; otherwise the result is the end, the modified frame and the delay.
  nb::object process(nb::bytes frame, int end) {
    std::vector<uint8_t> buffer(reinterpret_cast<const uint8_t*>(frame.c_str()),
                                reinterpret_cast<const uint8_t*>(frame.c_str()) + frame.size());
    Segment::Answer answer;
    {
      nb::gil_scoped_release release;
      answer = segment_->process(buffer.data(), buffer.size(), end);
    }
    if (answer.end < 0) return nb::none();
    return nb::make_tuple(answer.end, nb::bytes(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
                          answer.delay_us);
  }

  // Processes `count` copies of a frame; returns the seconds it took.
  double bench(nb::bytes frame, int64_t count) {
    const std::vector<uint8_t> original(reinterpret_cast<const uint8_t*>(frame.c_str()),
                                        reinterpret_cast<const uint8_t*>(frame.c_str()) + frame.size());
    nb::gil_scoped_release release;
    std::vector<uint8_t> buffer = original;
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
      std::copy(original.begin(), original.end(), buffer.begin());
      segment_->process(buffer.data(), buffer.size(), 0);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  // Only the length is bounded here; the address is passed through as given.
  nb::bytes read(int slave, uint32_t address, uint32_t length) {
    check(slave);
    if (length > reg::kAddressSpace) throw nb::value_error("length beyond the 64 KiB address space");
    std::vector<uint8_t> out(length);
    segment_->read(slave, address, out.data(), out.size());
    return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
  }

  void write(int slave, uint32_t address, nb::bytes data) {
    check(slave);
    segment_->write(slave, address, reinterpret_cast<const uint8_t*>(data.c_str()), data.size());
  }

  // The dictionary is filled inside the with_slave callback, so every field is read in the same
  // call.
  nb::dict slave_info(int slave) {
    check(slave);
    nb::dict d;
    segment_->with_slave(slave, [&d](Esc& esc) {
      const SiiImage& sii = esc.sii();
      d["name"] = esc.options().name;
      d["vendor_id"] = sii.vendor_id();
      d["product_code"] = sii.product_code();
      d["revision"] = sii.revision();
      d["serial"] = sii.serial();
      d["first_string"] = nb::bytes(sii.first_string().data(), sii.first_string().size());
      d["mailbox_rx"] = nb::make_tuple(sii.rx_mailbox_offset(), sii.rx_mailbox_size());
      d["mailbox_tx"] = nb::make_tuple(sii.tx_mailbox_offset(), sii.tx_mailbox_size());
      d["mailbox_protocols"] = sii.mailbox_protocols();
      d["al_status"] = esc.peek8(reg::kAlStatus);
      d["al_status_code"] = esc.peek16(reg::kAlStatusCode);
      d["station_address"] = esc.station_address();
      d["alias"] = esc.peek16(reg::kStationAlias);
      d["device_emulation"] = esc.device_emulation();
      d["port_descriptor"] = esc.peek8(reg::kPortDescriptor);
      d["eeprom"] = nb::bytes(reinterpret_cast<const char*>(esc.eeprom().data()), esc.eeprom().size());
    });
    return d;
  }

  // Converts microseconds to whole nanoseconds by truncation.
  void set_eeprom_busy_us(int slave, double us) {
    check(slave);
    segment_->with_slave(slave, [us](Esc& esc) { esc.set_eeprom_busy_ns(static_cast<int64_t>(us * 1000)); });
  }
  void set_al_transition_us(int slave, double us) {
    check(slave);
    segment_->with_slave(slave, [us](Esc& esc) { esc.set_al_transition_ns(static_cast<int64_t>(us * 1000)); });
  }

  nb::dict stats() {
    const Segment::Stats s = segment_->stats();
    nb::dict d;
    d["frames_in"] = s.frames_in;
    d["frames_out"] = s.frames_out;
    d["frames_lost"] = s.frames_lost;
    d["frames_dropped"] = s.frames_dropped;
    return d;
  }

  bool attach(const std::string& name, int end) { return bridge_->attach(end, name); }
  // A negative end detaches every adapter.
  void detach(int end) {
    if (end < 0)
      bridge_->detach_all();
    else
      bridge_->detach(end);
  }
  std::string adapter_name(int end) const { return bridge_->name(end); }

  // Blocks until serving ends, with echo off.
  void serve(const std::string& iface, int poll_ms) { run_server(segment_.get(), iface, false, poll_ms); }

  // The GIL is released while serving and taken back only inside keep_running to check for
  // signals. A pending signal exception stops the loop and is rethrown as the Python error after
  // serve returns, and a nonzero result becomes RuntimeError with the error text.
  static void run_server(Segment* segment, const std::string& iface, bool echo, int poll_ms) {
    ServeOptions options;
    options.iface = iface;
    options.echo = echo;
    options.poll_ms = poll_ms;
    bool interrupted = false;
    options.keep_running = [&interrupted] {
      nb::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        return false;
      }
      return true;
    };
    std::string error;
    int rc;
    {
      nb::gil_scoped_release release;
      rc = sim::serve(segment, options, &error);
    }
    if (interrupted) throw nb::python_error();
    if (rc != 0) throw std::runtime_error(error);
  }

  // ---- the application of a slave ----
  template <class F>
  void with_device(int slave, F&& f) {
    // The ValueError is raised only after with_slave returns, so the device check does not throw
    // from inside the segment callback.
    check(slave);
    bool ok = true;
    segment_->with_slave(slave, [&](Esc& esc) {
      Device* d = device_of(esc);
      if (!d) {
        ok = false;
        return;
      }
      f(esc, *d);
    });
    if (!ok) throw nb::value_error("the slave runs no device application");
  }

  // Returns None when the entry does not exist.
  nb::object od_value(int slave, uint16_t index, uint8_t subindex) {
    std::optional<std::vector<uint8_t>> v;
    with_device(slave, [&](Esc&, Device& d) {
      if (const OdEntry* e = d.od().entry(index, subindex)) v = e->value;
    });
    return v ? nb::object(to_bytes(*v)) : nb::none();
  }
  // Fixed-size entries are padded with zeros or cut to their type size, so b'\x01' on a 4-byte
  // entry stores 01 00 00 00. Variable entries take the bytes as given.
  void set_od_value(int slave, uint16_t index, uint8_t subindex, nb::bytes value) {
    bool found = true;
    with_device(slave, [&](Esc&, Device& d) {
      OdEntry* e = d.od().entry(index, subindex);
      if (!e) {
        found = false;
        return;
      }
      std::vector<uint8_t> v = to_vector(value);
      if (!e->variable()) v.resize(e->bytes(), 0);
      e->value = std::move(v);
    });
    if (!found) throw nb::key_error("no such object entry");
  }
  // Each tuple has the same layout that add_slave accepts for objects.
  nb::list objects(int slave) {
    nb::list out;
    with_device(slave, [&](Esc&, Device& d) {
      for (const auto& [index, o] : d.od().objects()) {
        nb::list entries;
        for (const OdEntry& e : o.entries)
          entries.append(nb::make_tuple(e.subindex, e.data_type, e.bits, e.access, e.mappable, e.name, to_bytes(e.value)));
        out.append(nb::make_tuple(index, o.code, o.name, entries));
      }
    });
    return out;
  }
  // Returns None if the device has no SoE, the drive number is out of range, or the IDN is
  // missing.
  nb::object idn_value(int slave, int drive, uint16_t number) {
    std::optional<std::vector<uint8_t>> v;
    with_device(slave, [&](Esc&, Device& d) {
      IdnSet* s = d.soe() ? d.soe()->drive(drive) : nullptr;
      if (!s) return;
      auto it = s->find(number);
      if (it != s->end()) v = it->second.value;
    });
    return v ? nb::object(to_bytes(*v)) : nb::none();
  }
  // Stores the bytes with no length, limit or protection checks. Missing SoE, drive or IDN all
  // raise KeyError.
  void set_idn_value(int slave, int drive, uint16_t number, nb::bytes value) {
    bool found = false;
    with_device(slave, [&](Esc&, Device& d) {
      IdnSet* s = d.soe() ? d.soe()->drive(drive) : nullptr;
      if (!s) return;
      auto it = s->find(number);
      if (it == s->end()) return;
      it->second.value = to_vector(value);
      found = true;
    });
    if (!found) throw nb::key_error("no such parameter");
  }
  // The data is zero-padded to five bytes.
  void emergency(int slave, uint16_t code, uint8_t error_register, nb::bytes data, bool before_next_reply) {
    if (data.size() > 5) throw nb::value_error("emergency data: at most 5 bytes");
    std::array<uint8_t, 5> d{};
    std::copy_n(reinterpret_cast<const uint8_t*>(data.c_str()), data.size(), d.begin());
    with_device(slave, [&](Esc&, Device& dev) {
      if (before_next_reply)
        dev.emergency_before_next_reply(code, error_register, d);
      else
        dev.queue_emergency(code, error_register, d);
    });
  }
  void inject_mailbox(int slave, nb::bytes raw, bool replace_next_reply) {
    with_device(slave, [&](Esc&, Device& d) { d.inject(to_vector(raw), replace_next_reply); });
  }
  void sdo_faults(int slave, bool endless_upload, bool wrong_toggle) {
    with_device(slave, [&](Esc&, Device& d) {
      d.sdo_faults().endless_upload = endless_upload;
      d.sdo_faults().wrong_toggle = wrong_toggle;
    });
  }
  // The mode is validated before the device is touched. fixed uses only the fixed bytes, and the
  // other modes use only step.
  void set_inputs(int slave, const std::string& mode, uint32_t step, nb::bytes fixed) {
    const InputMode m = input_mode(mode);
    with_device(slave, [&](Esc&, Device& d) {
      if (m == InputMode::kFixed)
        d.set_fixed_inputs(to_vector(fixed));
      else
        d.set_input_mode(m, step);
    });
  }
  // Output and input images are included only for sync managers 0 to 15, while the layout lists
  // every sync manager.
  nb::dict device_info(int slave) {
    nb::dict out;
    with_device(slave, [&](Esc& esc, Device& d) {
      out["coe"] = d.serves_coe();
      out["soe"] = d.serves_soe();
      const Device::MailboxStats& m = d.mailbox_stats();
      nb::dict stats;
      stats["requests"] = m.requests;
      stats["duplicates"] = m.duplicates;
      stats["replies"] = m.replies;
      stats["repeats"] = m.repeats;
      stats["errors"] = m.errors;
      stats["queued"] = d.queued();
      out["mailbox"] = stats;
      out["last_request"] = to_bytes(d.last_request());
      nb::list layout;
      nb::dict outputs, inputs;
      for (const SmLayout& l : d.layout(esc)) {
        nb::list entries;
        for (const PdoMapped& e : l.entries) entries.append(nb::make_tuple(e.index, e.subindex, e.bits, e.bit_offset));
        layout.append(nb::make_tuple(l.sm, l.outputs ? "outputs" : "inputs", l.bits, entries));
        if (l.sm >= 0 && l.sm < 16) {
          outputs[nb::int_(l.sm)] = to_bytes(d.outputs(l.sm));
          inputs[nb::int_(l.sm)] = to_bytes(d.inputs(l.sm));
        }
      }
      out["layout"] = layout;
      out["outputs"] = outputs;
      out["inputs"] = inputs;
    });
    return out;
  }
  // Reads through the Esc inside with_slave, bounded like read().
  nb::bytes peek(int slave, uint32_t address, uint32_t length) {
    check(slave);
    if (length > reg::kAddressSpace) throw nb::value_error("length beyond the 64 KiB address space");
    std::vector<uint8_t> out(length);
    segment_->with_slave(slave, [&](Esc& esc) { esc.peek(address, out.data(), out.size()); });
    return to_bytes(out);
  }

  Segment& segment() { return *segment_; }
  // Raises IndexError for negative indexes or indexes at or past the slave count.
  void check(int slave) const {
    if (slave < 0 || slave >= segment_->slave_count()) throw nb::index_error("no such slave");
  }

 private:
  std::shared_ptr<Segment> segment_;
  std::unique_ptr<Bridge> bridge_;
};

DropPoint drop_point(const std::string& where) {
  if (where == "request") return DropPoint::Request;
  if (where == "answer") return DropPoint::Answer;
  throw nb::value_error("where: 'request' or 'answer'");
}

}  // namespace
}  // namespace velmora::sim

namespace velmora::py {
void bind_frames(nb::module_& s);
}

// Registers the _sim submodule, its frame helpers and the Engine class. The defaults given here
// are the ones Python callers see.
void bind_sim(nb::module_& m) {
  using velmora::sim::PySegment;
  nb::module_ s = m.def_submodule("_sim", "Virtual EtherCAT segment engine (used by velmora.sim).");
  velmora::py::bind_frames(s);

  nb::class_<PySegment>(s, "Engine")
      .def(nb::init<>())
      .def("add_slave", &PySegment::add_slave, "image"_a, "name"_a = "", "alias"_a = nb::none(),
           "eeprom_busy_us"_a = nb::none(), "al_transition_us"_a = nb::none(),
           "device_emulation"_a = nb::none(), "esc_type"_a = nb::none(), "fmmus"_a = nb::none(),
           "sync_managers"_a = nb::none(), "ram_kb"_a = nb::none(), "dc"_a = nb::none(),
           "eeprom_read8"_a = nb::none(), "ports"_a = nb::none(), "parent"_a = -1, "port"_a = -1,
           "attach"_a = true, "coe"_a = nb::none(), "objects"_a = std::vector<velmora::sim::ObjectTuple>{},
           "soe"_a = nb::none(), "idns"_a = std::vector<velmora::sim::IdnTuple>{}, "mailbox_delay_us"_a = 0.0,
           "complete_access"_a = true, "serve_duplicates"_a = false, "inputs"_a = "objects", "input_step"_a = 1,
           "fixed_inputs"_a = nb::bytes("", 0))
      .def("od_value", &PySegment::od_value, "slave"_a, "index"_a, "subindex"_a = 0)
      .def("set_od_value", &PySegment::set_od_value, "slave"_a, "index"_a, "subindex"_a, "value"_a)
      .def("objects", &PySegment::objects, "slave"_a)
      .def("idn_value", &PySegment::idn_value, "slave"_a, "drive"_a, "number"_a)
      .def("set_idn_value", &PySegment::set_idn_value, "slave"_a, "drive"_a, "number"_a, "value"_a)
      .def("emergency", &PySegment::emergency, "slave"_a, "code"_a, "error_register"_a, "data"_a,
           "before_next_reply"_a)
      .def("inject_mailbox", &PySegment::inject_mailbox, "slave"_a, "raw"_a, "replace_next_reply"_a)
      .def("sdo_faults", &PySegment::sdo_faults, "slave"_a, "endless_upload"_a, "wrong_toggle"_a)
      .def("set_inputs", &PySegment::set_inputs, "slave"_a, "mode"_a, "step"_a, "fixed"_a)
      .def("device_info", &PySegment::device_info, "slave"_a)
      .def("peek", &PySegment::peek, "slave"_a, "address"_a, "length"_a)
      .def("drop_mailbox_read_answers",
           [](PySegment& p, int slave, int frames) {
             // Validates the slave before asking the segment to drop its mailbox read answers.
             p.check(slave);
             p.segment().drop_mailbox_read_answers(slave, frames);
           },
           "slave"_a, "frames"_a = 1)
      .def("connect", [](PySegment& p, int a, int ap, int b, int bp) { return p.segment().connect(a, ap, b, bp); })
      .def("set_end", [](PySegment& p, int end, int slave, int port) { return p.segment().set_end(end, slave, port); })
      .def("slave_count", [](PySegment& p) { return p.segment().slave_count(); })
      .def("wire_order", [](PySegment& p) { return p.segment().wire_order(); })
      .def("process", &PySegment::process, "frame"_a, "end"_a = 0)
      .def("bench", &PySegment::bench, "frame"_a, "count"_a)
      .def("read", &PySegment::read, "slave"_a, "address"_a, "length"_a)
      .def("write", &PySegment::write, "slave"_a, "address"_a, "data"_a)
      .def("slave_info", &PySegment::slave_info)
      .def("set_eeprom_busy_us", &PySegment::set_eeprom_busy_us)
      .def("set_al_transition_us", &PySegment::set_al_transition_us)
      .def("stats", &PySegment::stats)
      .def("drop_next",
           [](PySegment& p, int frames, const std::string& where) {
             // An unknown where raises ValueError before any frame is marked for dropping.
             p.segment().drop_next(frames, velmora::sim::drop_point(where));
           },
           "frames"_a, "where"_a = "answer")
      .def("drop_fraction",
           [](PySegment& p, double fraction, uint64_t seed, const std::string& where) {
             // Rejects fractions outside [0, 1] before the segment sees them.
             if (fraction < 0 || fraction > 1) throw nb::value_error("fraction must lie in [0, 1]");
             p.segment().drop_fraction(fraction, seed, velmora::sim::drop_point(where));
           },
           "fraction"_a, "seed"_a = 1, "where"_a = "answer")
      .def("set_delay_us", [](PySegment& p, int64_t us) { p.segment().set_delay_us(us); })
      .def("corrupt_next",
           [](PySegment& p, std::size_t offset, uint8_t mask, int frames) { p.segment().corrupt_next(offset, mask, frames); },
           "offset"_a, "mask"_a = 0xFF, "frames"_a = 1)
      .def("set_silent", [](PySegment& p, int slave, bool silent) { p.check(slave); p.segment().set_silent(slave, silent); })
      .def("power_off", [](PySegment& p, int slave) { p.check(slave); p.segment().power_off(slave); })
      .def("power_on", [](PySegment& p, int slave) { p.check(slave); p.segment().power_on(slave); })
      .def("power_cycle", [](PySegment& p, int slave) { p.check(slave); p.segment().power_cycle(slave); })
      .def("powered", [](PySegment& p, int slave) { p.check(slave); return p.segment().powered(slave); })
      .def("set_cable", [](PySegment& p, int slave, int port, bool connected) {
        // Validates the slave before the segment is asked to change the cable.
        p.check(slave);
        return p.segment().set_cable(slave, port, connected);
      })
      .def("attach", &PySegment::attach, "name"_a, "end"_a = 0)
      .def("detach", &PySegment::detach, "end"_a = -1)
      .def("adapter_name", &PySegment::adapter_name, "end"_a = 0)
      .def("serve", &PySegment::serve, "iface"_a, "poll_ms"_a = 100);

  // Fields left as None stay unset in the patch. Given sync-manager or PDO lists, even empty ones,
  // replace those sections. Entry tuples arrive as (index, subindex, bits, type) and are stored in
  // SiiPdo's (index, subindex, type, bits) order.
  s.def(
      "derive_image",
      [](nb::bytes image, std::optional<uint32_t> vendor_id, std::optional<uint32_t> product_code,
         std::optional<uint32_t> revision, std::optional<uint32_t> serial, std::optional<std::string> name,
         std::optional<std::pair<uint16_t, uint16_t>> rx_mailbox, std::optional<std::pair<uint16_t, uint16_t>> tx_mailbox,
         std::optional<uint16_t> mailbox_protocols, std::optional<uint8_t> coe_details,
         std::optional<std::vector<std::tuple<uint16_t, uint16_t, uint8_t, uint8_t, uint8_t>>> sync_managers,
         std::optional<std::vector<std::tuple<bool, uint16_t, uint8_t, uint16_t,
                                              std::vector<std::tuple<uint16_t, uint8_t, uint8_t, uint8_t>>>>> pdos) {
        using namespace velmora::sim;
        SiiPatch p;
        p.vendor_id = vendor_id;
        p.product_code = product_code;
        p.revision = revision;
        p.serial = serial;
        p.name = name;
        if (rx_mailbox) {
          p.rx_mailbox_offset = rx_mailbox->first;
          p.rx_mailbox_size = rx_mailbox->second;
        }
        if (tx_mailbox) {
          p.tx_mailbox_offset = tx_mailbox->first;
          p.tx_mailbox_size = tx_mailbox->second;
        }
        p.mailbox_protocols = mailbox_protocols;
        p.coe_details = coe_details;
        if (sync_managers) {
          p.sync_managers.emplace();
          for (const auto& [start, length, control, enable, type] : *sync_managers)
            p.sync_managers->push_back({start, length, control, enable, type});
        }
        if (pdos) {
          p.pdos.emplace();
          for (const auto& [inputs, index, sm, flags, entries] : *pdos) {
            SiiPdo pdo;
            pdo.inputs = inputs;
            pdo.index = index;
            pdo.sync_manager = sm;
            pdo.flags = flags;
            for (const auto& [ei, es, bits, type] : entries) pdo.entries.push_back({ei, es, type, bits});
            p.pdos->push_back(std::move(pdo));
          }
        }
        // Builds a new image from a copy of the input and returns its bytes; the input image is
        // left as it was.
        const SiiImage derived = derive_image(SiiImage(to_vector(image)), p);
        return to_bytes(derived.bytes());
      },
      "image"_a, "vendor_id"_a = nb::none(), "product_code"_a = nb::none(), "revision"_a = nb::none(),
      "serial"_a = nb::none(), "name"_a = nb::none(), "rx_mailbox"_a = nb::none(), "tx_mailbox"_a = nb::none(),
      "mailbox_protocols"_a = nb::none(), "coe_details"_a = nb::none(), "sync_managers"_a = nb::none(),
      "pdos"_a = nb::none(),
      "An SII image changed as given (see velmora.sim.derive_image).");
  // Returns a free adapter name built from the prefix, which defaults to "vnet".
  s.def("free_adapter_name", &velmora::sim::free_adapter_name, "prefix"_a = "vnet");
  // Runs the server with no segment and echo on.
  s.def("serve_echo", [](const std::string& iface, int poll_ms) { PySegment::run_server(nullptr, iface, true, poll_ms); },
        "iface"_a, "poll_ms"_a = 100);
}
