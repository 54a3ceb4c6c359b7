// A master for the fuzz targets: its storage, and its port open on an
// in-process virtual adapter whose far end answers every frame the master
// transmits synchronously, inside the master's send. Answers are therefore
// pending before the master starts to wait for them: no run sleeps, and what
// a run reads depends on its input only.
#pragma once

#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/link/port.h"
#include "core/link/timebase.h"
#include "core/link/virtual_link.h"
#include "core/master/context.h"

namespace velmora::fuzz {

// Short waits for every core operation (µs). The far end answers at once,
// so a wait only runs out when the input chose not to answer. The thread's
// timer slack goes down to 1 ns, so that a wait that blocks in ppoll() ends
// when it should and not up to 50 µs later.
inline void set_short_timeouts(int32_t us) {
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  g_timeouts.ret = us;
  g_timeouts.safe = us;
  g_timeouts.eeprom = us;
  g_timeouts.tx_mailbox = us;
  g_timeouts.rx_mailbox = us;
  g_timeouts.state = us;
}

class VirtualMaster {
 public:
  // Called for every frame the master transmits on adapter `adapter` (0 the
  // primary, 1 the secondary of a redundant ring); delivers the answers
  // through far(0) or far(1).
  using Responder = std::function<void(const uint8_t* frame, std::size_t length, int adapter)>;

  // `redundant`: a second adapter for the secondary port of a ring.
  explicit VirtualMaster(const std::string& adapter_name, bool redundant = false)
      : storage_(std::make_unique<MasterStorage>()) {
    names_[0] = adapter_name;
    names_[1] = adapter_name + "-secondary";
    for (int a = 0; a < (redundant ? 2 : 1); ++a) {
      far_[a] = vlink::create_adapter(names_[a], "fuzz far end");
      far_[a]->set_handler([this, a](const uint8_t* frame, std::size_t length) {
        if (responder_) responder_(frame, length, a);
      });
    }
    ecx_init_context(storage_.get());
  }
  ~VirtualMaster() {
    ecx_port_close(&storage_->port);
    for (int a = 0; a < 2; ++a) {
      if (!far_[a]) continue;
      far_[a]->set_handler({});
      vlink::remove_adapter(names_[a]);
    }
  }
  VirtualMaster(const VirtualMaster&) = delete;
  VirtualMaster& operator=(const VirtualMaster&) = delete;

  void set_responder(Responder responder) { responder_ = std::move(responder); }
  vlink::FarEnd& far(int adapter) { return *far_[adapter]; }

  // Start of a run: every table zeroed, no frame left pending from the run
  // before, the port reopened (both adapters of the ring with `redundant`)
  // with all sixteen indexes free and its buffers cleared (every operation
  // releases the indexes it took, so no wake-up of an index is left over),
  // and waits that block at once instead of spinning.
  void reset(bool redundant = false) {
    Port& port = storage_->port;
    SecondaryPort& secondary = storage_->secondary;
    uint8_t scratch[EC_BUFSIZE];
    for (Link* link : {port.link, secondary.link})
      if (link)
        while (link->receive(scratch, sizeof scratch) > 0) {
        }
    ecx_init_context(storage_.get());
    for (auto& b : port.rx_buffers) b.fill(0);
    for (auto& b : port.tx_buffers) b.fill(0);
    for (auto& b : secondary.rx_buffers) b.fill(0);
    port.tx_lengths.fill(0);
    port.rx_source.fill(0);
    secondary.rx_source.fill(0);
    port.temp_length = 0;
    reopen(redundant);
  }

  // The port alone opened afresh: index numbering starts over and every
  // index is free; the tables stay as they are.
  void reopen(bool redundant = false) {
    Port& port = storage_->port;
    if (redundant && far_[1])
      ecx_port_open_redundant(&port, &storage_->secondary, names_[0].c_str(), names_[1].c_str());
    else
      ecx_port_open(&port, names_[0].c_str(), 0);
    port.spin_us = 0;
  }

  MasterContext* context() { return &storage_->context; }
  MasterStorage& storage() { return *storage_; }
  Port* port() { return &storage_->port; }

 private:
  std::string names_[2];
  std::unique_ptr<MasterStorage> storage_;
  std::shared_ptr<vlink::FarEnd> far_[2];
  Responder responder_;
};

}  // namespace velmora::fuzz
