// velmora.velmora._supervision: the native step of velmora.supervise that
// the master's own methods do not offer: what answers at a position of the
// line, whatever its station address.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>

#include "core/link/datagram.h"
#include "core/link/registers.h"
#include "core/link/wire.h"
#include "module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::py {
namespace {

// Result of one probe: answered is false and station_address is 0 when no slave counted the read.
struct PositionProbe {
  bool answered = false;
  int station_address = 0;
};

// Checks the arguments and that the master is open before taking the guard, so a bad call raises a
// Python error without touching the line.
PositionProbe station_address_at(nb::handle master, int position, int timeout_us) {
  MasterObject* m = master_arg(master);
  // Positions count from 1, so 0 and every value from EC_MAXSLAVE up raise ValueError.
  if (position < 1 || position >= EC_MAXSLAVE) throw nb::value_error("position: 1 for the first slave");
  if (timeout_us < 0) throw nb::value_error("timeout_us must not be negative");
  if (!check_open(master.ptr())) throw nb::python_error();
  // The guard is held until the function returns, so the read below runs under it.
  const MasterGuard guard(master.ptr(), kLockStates);
  uint8_t d[2] = {0, 0};
  int wkc = 0;
  run_core(master.ptr(), true, [&] {
    // The read is addressed by position, so it reaches whatever slave sits there even if that
    // slave lost its station address; d stays zeroed when nothing answers.
    wkc = ecx_aprd(&m->storage.port, ecx_position_address(static_cast<uint16_t>(position)), ECT_REG_STADR,
                   sizeof d, d, timeout_us);
  });
  PositionProbe out;
  // A working counter above 0 means a slave answered; 0 or a negative result yields answered
  // false.
  out.answered = wkc > 0;
  out.station_address = out.answered ? wire::load_le16(d) : 0;
  return out;
}

}  // namespace

void bind_supervision(nb::module_& m) {
  nb::module_ s = m.def_submodule("_supervision", "Line probes used by velmora.supervise.");
  nb::class_<PositionProbe>(s, "PositionProbe", "What answered at a position of the line.")
      .def_ro("answered", &PositionProbe::answered)
      .def_ro("station_address", &PositionProbe::station_address, "Register 0x0010 as read; 0 without an answer.")
      .def("__repr__", [](const PositionProbe& p) {
        // Gives text such as PositionProbe(answered=True, station_address=4097), with Python's
        // spelling of booleans.
        return "PositionProbe(answered=" + std::string(p.answered ? "True" : "False") +
               ", station_address=" + std::to_string(p.station_address) + ")";
      });
  s.def("station_address_at", &station_address_at, "master"_a, "position"_a, "timeout_us"_a = 2000,
        "Read the station address (register 0x0010) of the slave at a position\n"
        "of the line (1 = first) by its position, not by its address: a slave\n"
        "that restarted answers with 0.");
}

}  // namespace velmora::py
