#include "core/config/iomap.h"

#include <algorithm>

#include "core/config/mapping.h"
#include "core/link/batch.h"
#include "core/link/datagram.h"
#include "core/master/eeprom.h"
#include "core/master/state.h"

namespace velmora {
namespace {

using namespace wire;

constexpr uint32_t kFirstSegmentLimit = SEGMENT_BYTES_MAX - DC_DATAGRAM_RESERVE;  // 1466

void write_fmmu(MasterContext* c, const SlaveRecord& s, int n) {
  uint8_t image[FmmuRecord::kBytes];
  s.fmmu[n].encode(image);
  ecx_fpwr(c->port, s.configured_address, fmmu_register(n), sizeof image, image, ecx_timeout_times(g_timeouts.ret, 3));
}

struct Direction {
  uint8_t sm_type;
  uint8_t fmmu_type;
  uint16_t SlaveRecord::*bits;
  uint32_t SlaveRecord::*bytes;
  uint8_t* SlaveRecord::*pointer;
  uint8_t SlaveRecord::*start_bit;
};
constexpr Direction kOutputs{SmOutputs, kFmmuWrite, &SlaveRecord::output_bits,
                             &SlaveRecord::output_bytes, &SlaveRecord::outputs,
                             &SlaveRecord::output_start_bit};
constexpr Direction kInputs{SmInputs, kFmmuRead, &SlaveRecord::input_bits, &SlaveRecord::input_bytes,
                            &SlaveRecord::inputs, &SlaveRecord::input_start_bit};

// What a mapping leaves to write to the slaves once every slave has its
// place: per slave the FMMUs it programmed (bit n for FMMU n) and whether
// the slave is done (its EEPROM goes to the PDI, SAFE-OP is requested).
// Written at the end, side by side, each slave's in the order the mapping
// made them.
// FMMUs an earlier mapping left active and this one does not program are
// cleared: they would still map the slave's memory into logical addresses
// that now belong to other slaves, and count in their working counter.
struct Writes {
  uint8_t fmmus[EC_MAXSLAVE] = {};
  uint8_t stale[EC_MAXSLAVE] = {};
  bool finished[EC_MAXSLAVE] = {};
};

// Maps one direction of a slave at logical address A, bit B. One FMMU covers
// a run of adjacent sync managers of the direction's type. Each programmed
// FMMU is written at once, or noted in `writes` when given.
void map_direction(MasterContext* c, uint8_t* map, uint16_t slave, uint32_t* address, uint8_t* bit,
                   const Direction& d, int first_fmmu, Writes* writes = nullptr) {
  SlaveRecord& s = c->slave_table[slave];
  int f = first_fmmu;
  int sm = 0;
  uint32_t done = 0;
  uint16_t bytes = 0;  // of the current FMMU's run
  uint32_t bits = 0;   // of all runs so far
  const uint32_t needed = (static_cast<uint32_t>(s.*d.bits) + 7) / 8;
  auto advance = [&] {
    while (sm < EC_MAXSM - 1 && s.sm_type[sm] != d.sm_type) ++sm;
  };
  // The FMMU table ends the mapping; so does a pass that maps nothing (no
  // sync manager of the type has a length).
  while (done < needed && f < EC_MAXFMMU) {
    advance();
    FmmuRecord& fm = s.fmmu[f];
    fm.physical_start = s.sm[sm].start_address;
    // Each FMMU spans only the run of adjacent sync managers it starts; the
    // bits count on over all of them to tell when the direction is covered.
    bytes = 0;
    bytes = static_cast<uint16_t>(bytes + s.sm[sm].length);
    bits += 8u * s.sm[sm].length;
    uint16_t end = static_cast<uint16_t>(s.sm[sm].start_address + s.sm[sm].length);
    while (bits < s.*d.bits && sm < EC_MAXSM - 1) {
      ++sm;
      advance();
      if (s.sm[sm].start_address > end) break;
      bytes = static_cast<uint16_t>(bytes + s.sm[sm].length);
      bits += 8u * s.sm[sm].length;
      end = static_cast<uint16_t>(s.sm[sm].start_address + s.sm[sm].length);
    }
    uint32_t size;
    if (s.*d.bytes == 0) {  // bit-oriented
      fm.logical_start = *address;
      fm.logical_start_bit = *bit;
      uint8_t e = static_cast<uint8_t>(*bit + s.*d.bits - 1);
      if (e > 7) {
        ++*address;
        e = static_cast<uint8_t>(e - 8);
      }
      fm.logical_length = static_cast<uint16_t>(*address - fm.logical_start + 1);
      fm.logical_end_bit = e;
      *bit = static_cast<uint8_t>(e + 1);
      if (*bit > 7) {
        ++*address;
        *bit = static_cast<uint8_t>(*bit - 8);
      }
      size = fm.logical_length;
    } else {
      if (*bit) ++*address;
      fm.logical_start = *address;
      fm.logical_start_bit = 0;
      size = bytes;
      if (bytes + done > s.*d.bytes) size = s.*d.bytes - done;
      *bit = 0;
      *address += size;
      fm.logical_length = static_cast<uint16_t>(size);
      fm.logical_end_bit = 7;
    }
    done += size;
    if (fm.logical_length) {
      fm.physical_start_bit = 0;
      fm.fmmu_type = d.fmmu_type;
      fm.active = 1;
      if (writes) writes->fmmus[slave] = static_cast<uint8_t>(writes->fmmus[slave] | (1u << f));
      else write_fmmu(c, s, f);
    }
    // Only a programmed FMMU gives the slave an image: without one its
    // pointer would name the next slave's bytes.
    if (!(s.*d.pointer) && fm.logical_length) {
      s.*d.pointer = map + fm.logical_start;
      s.*d.start_bit = fm.logical_start_bit;
    }
    ++f;
    if (size == 0) break;
  }
  s.next_free_fmmu = static_cast<uint8_t>(f);
}

// Segment bookkeeping of one pass: k segments closed so far, c bytes in the
// open one, L its limit.
struct Segments {
  GroupRecord& g;
  int k = 0;
  uint32_t c = 0;
  uint32_t limit = kFirstSegmentLimit;

  void close(uint32_t bytes) {
    g.io_segments[k] = bytes;
    ++k;
  }
  // Adds d bytes; whole segments filled on the way count once each.
  // `count` gets the size of the segment just closed, or 0 for the share of
  // the segment left open.
  template <class Count>
  void add(uint32_t d, Count&& count) {
    if (c + d > limit && d <= limit && k < EC_MAXIOSEGMENTS) {
      close(c);
      c = 0;
      limit = SEGMENT_BYTES_MAX;
    }
    c += d;
    while (c > limit && k < EC_MAXIOSEGMENTS) {
      const uint32_t closed = limit;
      close(closed);
      c -= closed;
      limit = SEGMENT_BYTES_MAX;
      count(closed);
    }
    if (c != 0 && d != 0) count(0u);
  }
  void finish() {
    if (k < EC_MAXIOSEGMENTS) {
      g.io_segments[k] = c;
      g.segment_count = static_cast<uint16_t>(k + 1);
    } else {
      g.segment_count = EC_MAXIOSEGMENTS;
    }
  }
};

// The end of a slave's mapping in the group's figures; what it writes to
// the slave waits in `writes`.
void finish_slave(MasterContext* c, uint16_t slave, Writes* writes) {
  const SlaveRecord& s = c->slave_table[slave];
  GroupRecord& g = c->group_table[0];
  writes->finished[slave] = true;
  if (s.blockLRW) g.blockLRW++;
  g.ebus_current = static_cast<int16_t>(g.ebus_current + s.ebus_current);
}

struct WriteJob {
  MasterContext* c;
  Writes* writes;
};

// Task k of the final writes: slave k + 1's FMMUs, then its EEPROM to the
// PDI and the SAFE-OP request.
void write_slave(void* user, int k) {
  const WriteJob& job = *static_cast<WriteJob*>(user);
  MasterContext* c = job.c;
  const auto slave = static_cast<uint16_t>(k + 1);
  const SlaveRecord& s = c->slave_table[slave];
  for (int f = 0; f < EC_MAXFMMU; ++f) {
    if (job.writes->fmmus[slave] & (1u << f)) {
      write_fmmu(c, s, f);
    } else if (job.writes->stale[slave] & (1u << f)) {
      uint8_t cleared[FmmuRecord::kBytes] = {};
      ecx_fpwr(c->port, s.configured_address, fmmu_register(f), sizeof cleared, cleared,
               ecx_timeout_times(g_timeouts.ret, 3));
    }
  }
  if (!job.writes->finished[slave]) return;
  ecx_eeprom_release(c, slave);
  if (c->manualstatechange == 0) {
    uint8_t request[2];
    store_le16(request, EC_STATE_SAFE_OP);
    ecx_fpwr(c->port, s.configured_address, ECT_REG_ALCTL, sizeof request, request, ecx_timeout_times(g_timeouts.ret, 3));
  }
}

// Writes what the mapping left to write, every slave's side by side (one
// after the other when no fibers are to be had).
void write_slaves(MasterContext* c, Writes* writes) {
  WriteJob job{c, writes};
  const int count = *c->slave_count;
  if (!ecx_run_batch(c->port, c->batch, count, write_slave, &job))
    for (int k = 0; k < count; ++k) write_slave(&job, k);
}

// No process data: the group exchanges nothing and no slave has an image
// pointer.
void clear_images(MasterContext* c) {
  GroupRecord& g = c->group_table[0];
  g.output_bytes = g.input_bytes = 0;
  g.outputs = g.inputs = nullptr;
  g.segment_count = 0;
  g.wkc_outputs = g.wkc_inputs = 0;
  SlaveRecord* slaves = c->slave_table;
  slaves[0].output_bytes = slaves[0].input_bytes = 0;
  for (int s = 0; s <= *c->slave_count; ++s) slaves[s].outputs = slaves[s].inputs = nullptr;
}

// A map larger than its buffer: no process data (the exchange then never
// touches memory beyond the buffer), and no slave keeps image lengths
// without a place in the IO map.
void refuse_map(MasterContext* c) {
  clear_images(c);
  for (int s = 1; s <= *c->slave_count; ++s) {
    SlaveRecord& r = c->slave_table[s];
    r.output_bytes = r.input_bytes = 0;
    r.output_bits = r.input_bits = 0;
  }
}

// Every mapping starts from a clean layout: no image pointers, no FMMU in
// use, no segments, whatever an earlier mapping left behind. The FMMUs that
// mapping made active are noted in `writes` to be cleared on the slaves.
void reset_layout(MasterContext* c, Writes* writes) {
  clear_images(c);
  GroupRecord& g = c->group_table[0];
  g.layout = LayoutNone;
  g.io_map = nullptr;
  g.io_map_bytes = 0;
  g.input_segment = g.input_offset = 0;
  g.blockLRW = 0;
  g.ebus_current = 0;
  std::fill(std::begin(g.io_segments), std::end(g.io_segments), 0u);
  for (int i = 1; i <= *c->slave_count; ++i) {
    SlaveRecord& s = c->slave_table[i];
    if (i < EC_MAXSLAVE)
      for (int f = 0; f < EC_MAXFMMU; ++f)
        if (s.fmmu[f].active) writes->stale[i] = static_cast<uint8_t>(writes->stale[i] | (1u << f));
    s.output_start_bit = s.input_start_bit = 0;
    std::fill(std::begin(s.fmmu), std::end(s.fmmu), FmmuRecord{});
    s.next_free_fmmu = 0;
  }
}

// A mapping without slaves: nothing to exchange, in the layout asked for
// (an exchange of the other layout is refused as after any mapping).
int empty_layout(MasterContext* c, uint8_t layout, uint8_t* map, std::size_t map_size) {
  GroupRecord& g = c->group_table[0];
  g.layout = layout;
  g.io_map = map;
  g.io_map_bytes = map_size;
  return 0;
}

}  // namespace

namespace {

void map_outputs(MasterContext* c, uint8_t* map, uint16_t slave, uint32_t* address, uint8_t* bit,
                 Writes* writes) {
  map_direction(c, map, slave, address, bit, kOutputs, c->slave_table[slave].next_free_fmmu, writes);
}

void map_inputs(MasterContext* c, uint8_t* map, uint16_t slave, uint32_t* address, uint8_t* bit,
                Writes* writes) {
  const SlaveRecord& s = c->slave_table[slave];
  int f = s.next_free_fmmu;
  if (s.output_bits)
    while (f < EC_MAXFMMU && s.fmmu[f].logical_start) ++f;
  map_direction(c, map, slave, address, bit, kInputs, f, writes);
}

}  // namespace

void ecx_map_outputs(MasterContext* c, uint8_t* map, uint16_t slave, uint32_t* address, uint8_t* bit) {
  map_outputs(c, map, slave, address, bit, nullptr);
}

void ecx_map_inputs(MasterContext* c, uint8_t* map, uint16_t slave, uint32_t* address, uint8_t* bit) {
  map_inputs(c, map, slave, address, bit, nullptr);
}

int ecx_config_map(MasterContext* c, uint8_t* map, std::size_t map_size) {
  if (c->max_groups < 1) return 0;
  GroupRecord& g = c->group_table[0];
  SlaveRecord* slaves = c->slave_table;
  const int count = *c->slave_count;
  Writes writes;
  reset_layout(c, &writes);
  if (count < 1) return empty_layout(c, LayoutSeparate, map, map_size);
  uint32_t a = g.logical_start_address, previous = a;
  uint8_t b = 0;
  Segments seg{g};
  ecx_discover_mappings(c);

  auto outputs_share = [&](uint32_t) { g.wkc_outputs++; };
  auto inputs_share = [&](uint32_t) { g.wkc_inputs++; };
  for (int s = 1; s <= count; ++s) {
    if (slaves[s].output_bits == 0) continue;
    map_outputs(c, map, static_cast<uint16_t>(s), &a, &b, &writes);
    const uint32_t d = a - previous;
    previous = a;
    seg.add(d, outputs_share);
    // A bit-oriented slave whose bits stay inside the current byte adds no
    // byte, but it takes part in the datagram and counts like any other.
    if (d == 0) g.wkc_outputs++;
  }
  if (b) {
    ++a;
    previous = a;
    b = 0;
    if (seg.c + 1 > seg.limit && seg.k < EC_MAXIOSEGMENTS) {
      seg.close(seg.c);
      seg.c = 0;
      seg.limit = SEGMENT_BYTES_MAX;
      g.wkc_outputs++;
    }
    seg.c += 1;
  }
  g.outputs = map;
  g.output_bytes = a - g.logical_start_address;
  g.input_segment = static_cast<uint16_t>(seg.k);
  g.input_offset = static_cast<uint16_t>(seg.c);
  slaves[0].outputs = map;
  slaves[0].output_bytes = g.output_bytes;

  for (int s = 1; s <= count; ++s) {
    if (slaves[s].input_bits > 0) {
      map_inputs(c, map, static_cast<uint16_t>(s), &a, &b, &writes);
      const uint32_t d = a - previous;
      previous = a;
      seg.add(d, inputs_share);
      if (d == 0) g.wkc_inputs++;
    }
    finish_slave(c, static_cast<uint16_t>(s), &writes);
  }
  if (b) {
    ++a;
    if (seg.c + 1 > seg.limit && seg.k < EC_MAXIOSEGMENTS) {
      seg.close(seg.c);
      seg.c = 0;
      g.wkc_inputs++;
    }
    seg.c += 1;
  }
  seg.finish();
  g.inputs = map + g.output_bytes;
  g.input_bytes = a - g.output_bytes - g.logical_start_address;
  slaves[0].inputs = map + slaves[0].output_bytes;
  slaves[0].input_bytes = g.input_bytes;
  write_slaves(c, &writes);
  g.layout = LayoutSeparate;
  g.io_map = map;
  g.io_map_bytes = map_size;
  const uint32_t size = a - g.logical_start_address;
  if (size > map_size) refuse_map(c);
  return static_cast<int>(size);
}

int ecx_config_overlap_map(MasterContext* c, uint8_t* map, std::size_t map_size) {
  if (c->max_groups < 1) return 0;
  GroupRecord& g = c->group_table[0];
  SlaveRecord* slaves = c->slave_table;
  const int count = *c->slave_count;
  uint32_t m = g.logical_start_address;
  uint32_t o = m, i = m;
  uint8_t b = 0;
  Writes writes;
  reset_layout(c, &writes);
  if (count < 1) return empty_layout(c, LayoutOverlap, map, map_size);
  Segments seg{g};
  ecx_discover_mappings(c);

  for (int s = 1; s <= count; ++s) {
    o = m;
    i = m;
    SlaveRecord& r = slaves[s];
    if (r.output_bits > 0) {
      map_outputs(c, map, static_cast<uint16_t>(s), &o, &b, &writes);
      if (b) {
        ++o;
        b = 0;
      }
    }
    if (r.input_bits > 0) {
      map_inputs(c, map, static_cast<uint16_t>(s), &i, &b, &writes);
      if (b) {
        ++i;
        b = 0;
      }
    }
    const uint32_t n = std::max(o, i);
    const uint32_t d = n - m;
    int64_t gout = static_cast<int64_t>(o) - m;
    int64_t hin = static_cast<int64_t>(i) - m;
    m = n;
    // Each closed segment counts for the directions that still have data in
    // it; what it held is no longer ahead of the next one (the first segment
    // closes at its own, lower limit).
    seg.add(d, [&](uint32_t closed) {
      if (hin > 0) g.wkc_inputs++;
      if (gout > 0) g.wkc_outputs++;
      gout -= closed;
      hin -= closed;
    });
    finish_slave(c, static_cast<uint16_t>(s), &writes);
  }
  seg.finish();
  g.input_segment = 0;
  g.input_offset = 0;
  g.output_bytes = o - g.logical_start_address;
  g.input_bytes = i - g.logical_start_address;
  g.outputs = map;
  g.inputs = map + g.output_bytes;
  for (int s = 1; s <= count; ++s)
    if (slaves[s].input_bits > 0 && slaves[s].inputs) slaves[s].inputs += g.output_bytes;
  slaves[0].outputs = map;
  slaves[0].output_bytes = g.output_bytes;
  slaves[0].inputs = map + g.output_bytes;
  slaves[0].input_bytes = g.input_bytes;
  write_slaves(c, &writes);
  g.layout = LayoutOverlap;
  g.io_map = map;
  g.io_map_bytes = map_size;
  const uint32_t size = g.input_bytes + g.output_bytes;
  // The answer of each frame lands the output size further on, so the buffer
  // must hold the outputs plus the larger of the two areas.
  if (g.output_bytes + std::max(g.output_bytes, g.input_bytes) > map_size) refuse_map(c);
  return static_cast<int>(size);
}

}  // namespace velmora
