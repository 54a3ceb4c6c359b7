// velmora.velmora._dc: the native steps of velmora.dc (distributed-clock
// tools beyond the master's own methods). Each function takes a CdefMaster,
// checks that it is open, holds the master's locks for register traffic and
// runs the core without the interpreter lock.
#include <nanobind/nanobind.h>
#include <nanobind/stl/map.h>

#include <array>
#include <cstdint>
#include <limits>
#include <map>

#include "core/config/dc_drift.h"
#include "module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::py {
namespace {

int distribute(nb::handle master, int count) {
  if (count < 0) throw nb::value_error("count must not be negative");
  MasterObject* m = open_master_arg(master);
  const MasterGuard guard(master.ptr(), kLockStates);
  int answered = 0;
  run_core(master.ptr(), true, [&] { answered = ecx_dc_distribute(&m->storage.context, count); });
  return answered;
}

std::map<int, int> differences(nb::handle master) {
  MasterObject* m = open_master_arg(master);
  const MasterGuard guard(master.ptr(), kLockStates);
  std::array<int32_t, EC_MAXSLAVE> d;
  d.fill(std::numeric_limits<int32_t>::max());  // not a DC slave
  run_core(master.ptr(), true, [&] { ecx_dc_differences(&m->storage.context, d.data()); });
  std::map<int, int> out;
  for (int i = 1; i < EC_MAXSLAVE; ++i)
    if (d[static_cast<std::size_t>(i)] != std::numeric_limits<int32_t>::max())
      out[i] = d[static_cast<std::size_t>(i)];
  return out;
}

}  // namespace

void bind_dc(nb::module_& m) {
  nb::module_ dc = m.def_submodule("_dc", "Distributed-clock steps used by velmora.dc.");
  dc.def("distribute", &distribute, "master"_a, "count"_a,
         "Distribute the reference clock's system time `count` times (one FRMW of\n"
         "register 0x0910 per frame). Returns how many came back processed.");
  dc.def("differences", &differences, "master"_a,
         "System time difference (register 0x092C) of every DC slave, in ns, by\n"
         "slave position (1 = first): the slave's copy minus the received time.\n"
         "A slave that did not answer reads -2147483648.");
}

}  // namespace velmora::py
