// velmora.velmora._sim: the virtual segment engine for the Python package
// velmora.sim. A thin layer: each method converts its arguments, calls one
// engine operation and converts the result; the Python classes of velmora.sim
// build the friendly API on top.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/link/wire.h"
#include "sim/bridge/attach.h"
#include "sim/segment.h"
#include "sim/serve.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::sim {
namespace {

class PySegment {
 public:
  PySegment() : segment_(std::make_shared<Segment>()), bridge_(std::make_unique<Bridge>(segment_)) {}
  ~PySegment() { bridge_->detach_all(); }

  int add_slave(nb::bytes image, const std::string& name, std::optional<uint16_t> alias,
                std::optional<double> eeprom_busy_us, std::optional<double> al_transition_us,
                std::optional<bool> device_emulation, std::optional<uint8_t> esc_type,
                std::optional<uint8_t> fmmus, std::optional<uint8_t> sync_managers,
                std::optional<uint8_t> ram_kb, std::optional<bool> dc, std::optional<bool> eeprom_read8,
                std::optional<std::vector<uint8_t>> ports, int parent, int port, bool attach) {
    SlaveOptions o;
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
    const int index = attach ? segment_->append(std::move(sii), std::move(o), parent, port)
                             : segment_->add_slave(std::move(sii), std::move(o));
    if (index < 0) throw nb::value_error("no free port to plug the slave into");
    return index;
  }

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
  void detach(int end) {
    if (end < 0)
      bridge_->detach_all();
    else
      bridge_->detach(end);
  }
  std::string adapter_name(int end) const { return bridge_->name(end); }

  void serve(const std::string& iface, int poll_ms) { run_server(segment_.get(), iface, false, poll_ms); }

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

  Segment& segment() { return *segment_; }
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

void bind_sim(nb::module_& m) {
  using velmora::sim::PySegment;
  nb::module_ s = m.def_submodule("_sim", "Virtual EtherCAT segment engine (used by velmora.sim).");

  nb::class_<PySegment>(s, "Engine")
      .def(nb::init<>())
      .def("add_slave", &PySegment::add_slave, "image"_a, "name"_a = "", "alias"_a = nb::none(),
           "eeprom_busy_us"_a = nb::none(), "al_transition_us"_a = nb::none(),
           "device_emulation"_a = nb::none(), "esc_type"_a = nb::none(), "fmmus"_a = nb::none(),
           "sync_managers"_a = nb::none(), "ram_kb"_a = nb::none(), "dc"_a = nb::none(),
           "eeprom_read8"_a = nb::none(), "ports"_a = nb::none(), "parent"_a = -1, "port"_a = -1,
           "attach"_a = true)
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
             p.segment().drop_next(frames, velmora::sim::drop_point(where));
           },
           "frames"_a, "where"_a = "answer")
      .def("drop_fraction",
           [](PySegment& p, double fraction, uint64_t seed, const std::string& where) {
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
        p.check(slave);
        return p.segment().set_cable(slave, port, connected);
      })
      .def("attach", &PySegment::attach, "name"_a, "end"_a = 0)
      .def("detach", &PySegment::detach, "end"_a = -1)
      .def("adapter_name", &PySegment::adapter_name, "end"_a = 0)
      .def("serve", &PySegment::serve, "iface"_a, "poll_ms"_a = 100);

  s.def("free_adapter_name", &velmora::sim::free_adapter_name, "prefix"_a = "vnet");
  s.def("serve_echo", [](const std::string& iface, int poll_ms) { PySegment::run_server(nullptr, iface, true, poll_ms); },
        "iface"_a, "poll_ms"_a = 100);
}
