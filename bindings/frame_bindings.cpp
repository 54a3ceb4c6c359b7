// EtherCAT frames for Python (velmora.sim.frames): building frames with any
// datagrams and walking the datagrams of a frame, with the one frame writer
// and the one datagram cursor of the wire format.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "core/link/wire.h"
#include "records.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace velmora::py {
namespace {

// One datagram as Python sees it.
struct FrameDatagram {
  uint8_t command = wire::NOP;
  uint8_t index = 0;
  uint16_t adp = 0;
  uint16_t ado = 0;
  uint16_t irq = 0;
  bool circulating = false;
  nb::bytes data{"", 0};
  uint16_t wkc = 0;
};

// Ethernet header (broadcast destination, `source`, EtherType 0x88A4) and the
// datagrams, chained; padded to the shortest Ethernet frame.
nb::bytes build_frame(const std::vector<FrameDatagram>& datagrams, nb::bytes source) {
  if (source.size() != 6) throw nb::value_error("source must be a 6-byte MAC address");
  std::array<uint8_t, wire::kMaxFrameBytes> frame{};
  std::memset(frame.data() + wire::kEthDestOffset, 0xFF, 6);
  std::memcpy(frame.data() + wire::kEthSourceOffset, source.c_str(), 6);
  wire::store_be16(frame.data() + wire::kEthTypeOffset, wire::kEtherTypeEcat);
  wire::FrameWriter writer = wire::FrameWriter::begin(frame.data(), frame.size());
  for (const FrameDatagram& d : datagrams) {
    if (d.data.size() > wire::kDgLengthMask) throw nb::value_error("datagram data longer than 2047 bytes");
    wire::DatagramHeader h = wire::DatagramHeader::of(d.command, d.index, d.adp, d.ado,
                                                      static_cast<uint16_t>(d.data.size()));
    h.irq = d.irq;
    h.circulating = d.circulating;
    if (writer.append(h, reinterpret_cast<const uint8_t*>(d.data.c_str()), d.wkc) < 0)
      throw nb::value_error("the datagrams do not fit one Ethernet frame");
  }
  const std::size_t length = std::max<std::size_t>(writer.length(), wire::kMinFrameBytes);
  return nb::bytes(reinterpret_cast<const char*>(frame.data()), length);
}

// The datagrams of a frame, as far as they arrived whole.
std::vector<FrameDatagram> parse_frame(nb::bytes frame) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.c_str());
  wire::DatagramCursor cursor = wire::DatagramCursor::of_frame(bytes, frame.size());
  wire::DatagramView view;
  std::vector<FrameDatagram> out;
  while (cursor.next(view)) {
    FrameDatagram d;
    d.command = view.header.command;
    d.index = view.header.index;
    d.adp = view.header.adp;
    d.ado = view.header.ado;
    d.irq = view.header.irq;
    d.circulating = view.header.circulating;
    d.data = nb::bytes(reinterpret_cast<const char*>(cursor.data(view)), view.header.length);
    d.wkc = cursor.wkc(view);
    out.push_back(std::move(d));
  }
  if (!cursor.complete()) throw nb::value_error("the frame's datagram chain is cut off");
  return out;
}

}  // namespace

void bind_frames(nb::module_& s) {
  record(s, "FrameDatagram", "One datagram of an EtherCAT frame.",
         field("command", &FrameDatagram::command), field("index", &FrameDatagram::index),
         field("adp", &FrameDatagram::adp), field("ado", &FrameDatagram::ado),
         field("irq", &FrameDatagram::irq), field("circulating", &FrameDatagram::circulating),
         field("data", &FrameDatagram::data), field("wkc", &FrameDatagram::wkc));
  s.def("build_frame", &build_frame, "datagrams"_a, "source"_a,
        "An EtherCAT frame holding `datagrams`, chained with the more-follows bit.");
  s.def("parse_frame", &parse_frame, "frame"_a,
        "The datagrams of an EtherCAT frame; ValueError when the chain is cut off.");
}

}  // namespace velmora::py
