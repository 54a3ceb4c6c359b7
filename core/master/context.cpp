/*
 * Prepares one master's storage for use. ecx_init_context zeroes every table of a MasterStorage
 * and points each context field at the matching table, so it must run before anything else uses
 * the context. ecx_reset_tables then runs at each new enumeration and works only through the
 * context: it clears the slave and group tables, the SII cache owner and the mailbox read
 * counters. It leaves the error list, the images, the FoE status and the port untouched.
 */
#include "core/master/context.h"

#include <cstring>
#include <type_traits>

namespace velmora {

// The memsets below over SlaveRecord and GroupRecord arrays are only valid for trivially copyable
// types. Adding a member such as a std::string stops the build here instead of corrupting memory
// at run time.
static_assert(std::is_trivially_copyable_v<SlaveRecord>);
static_assert(std::is_trivially_copyable_v<GroupRecord>);

void ecx_init_context(MasterStorage* s) {
  std::memset(s->slaves.data(), 0, sizeof(s->slaves));
  s->slave_count = 0;
  std::memset(s->groups.data(), 0, sizeof(s->groups));
  s->sii_cache.fill(0);
  s->sii_cache_map.fill(0);
  std::memset(&s->error_list, 0, sizeof(s->error_list));
  std::memset(&s->index_stack, 0, sizeof(s->index_stack));
  std::memset(&s->sm_type_image, 0, sizeof(s->sm_type_image));
  std::memset(&s->pdo_assign_image, 0, sizeof(s->pdo_assign_image));
  std::memset(&s->pdo_mapping_image, 0, sizeof(s->pdo_mapping_image));
  // Value-initialisation with {} zeroes every field of these small records, the same as the
  // memsets do for the larger ones.
  s->sii_sm = SiiSmRecord{};
  s->sii_fmmu = SiiFmmuRecord{};
  std::memset(s->foe_status.data(), 0, sizeof(s->foe_status));
  // A zero counter means no message has been read yet, so no stale counter can mark the first
  // reply as a repeat.
  s->mbx_read_counter.fill(0);
  s->error_flag = false;
  s->dc_time = 0;
  s->io_map.fill(0);

  MasterContext& c = s->context;
  c.port = &s->port;
  c.slave_table = s->slaves.data();
  c.slave_count = &s->slave_count;
  c.max_slaves = EC_MAXSLAVE;
  c.group_table = s->groups.data();
  c.max_groups = EC_MAXGROUP;
  c.sii_cache = s->sii_cache.data();
  c.sii_cache_map = s->sii_cache_map.data();
  c.sii_cache_slave = 0;
  c.error_list = &s->error_list;
  c.index_stack = &s->index_stack;
  c.error_flag = &s->error_flag;
  c.dc_time = &s->dc_time;
  c.sm_type_image = &s->sm_type_image;
  c.pdo_assign_image = &s->pdo_assign_image;
  c.pdo_mapping_image = &s->pdo_mapping_image;
  c.sii_sm = &s->sii_sm;
  c.sii_fmmu = &s->sii_fmmu;
  c.manualstatechange = 0;
  c.foe_status = s->foe_status.data();
  c.mbx_read_counter = s->mbx_read_counter.data();
  c.batch = &s->batch;
  // A null hook means no service is ever cancelled until the caller installs one for the duration
  // of a service.
  c.mbx_cancel = nullptr;
  c.mbx_cancel_user = nullptr;
}

void ecx_reset_tables(MasterContext* c) {
  *c->slave_count = 0;
  // The byte counts come from max_slaves and max_groups, not the array sizes. This relies on
  // ecx_init_context having set them to EC_MAXSLAVE and EC_MAXGROUP.
  std::memset(c->slave_table, 0, sizeof(SlaveRecord) * static_cast<std::size_t>(c->max_slaves));
  std::memset(c->group_table, 0, sizeof(GroupRecord) * static_cast<std::size_t>(c->max_groups));
  c->sii_cache_slave = 0;
  if (c->mbx_read_counter) std::memset(c->mbx_read_counter, 0, static_cast<std::size_t>(c->max_slaves));
  // This loop must come after the memset, which would otherwise wipe it. Each group gets its own
  // 64 KiB logical window: group 0 at 0, group 1 at 0x10000. With EC_MAXGROUP = 1 only group 0 is
  // set.
  for (int g = 0; g < c->max_groups; ++g)
    c->group_table[g].logical_start_address = static_cast<uint32_t>(g) << 16;
}

}  // namespace velmora
