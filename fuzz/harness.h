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
  // Called for every frame the master transmits; delivers the answers.
  using Responder = std::function<void(const uint8_t* frame, std::size_t length, vlink::FarEnd& far)>;

  explicit VirtualMaster(const std::string& adapter_name)
      : name_(adapter_name), storage_(std::make_unique<MasterStorage>()) {
    far_ = vlink::create_adapter(name_, "fuzz far end");
    far_->set_handler([this](const uint8_t* frame, std::size_t length) {
      if (responder_) responder_(frame, length, *far_);
    });
    ecx_init_context(storage_.get());
  }
  ~VirtualMaster() {
    ecx_port_close(&storage_->port);
    far_->set_handler({});
    vlink::remove_adapter(name_);
  }
  VirtualMaster(const VirtualMaster&) = delete;
  VirtualMaster& operator=(const VirtualMaster&) = delete;

  void set_responder(Responder responder) { responder_ = std::move(responder); }

  // Start of a run: every table zeroed, no frame left pending from the run
  // before, the port reopened with all sixteen indexes free and its buffers
  // cleared (every operation releases the indexes it took, so no wake-up of
  // an index is left over), and waits that block at once instead of spinning.
  void reset() {
    Port& port = storage_->port;
    uint8_t scratch[EC_BUFSIZE];
    if (port.link)
      while (port.link->receive(scratch, sizeof scratch) > 0) {
      }
    ecx_init_context(storage_.get());
    for (auto& b : port.rx_buffers) b.fill(0);
    for (auto& b : port.tx_buffers) b.fill(0);
    port.tx_lengths.fill(0);
    port.rx_source.fill(0);
    port.temp_length = 0;
    ecx_port_open(&port, name_.c_str(), 0);
    port.spin_us = 0;
  }

  MasterContext* context() { return &storage_->context; }
  MasterStorage& storage() { return *storage_; }
  Port* port() { return &storage_->port; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<MasterStorage> storage_;
  std::shared_ptr<vlink::FarEnd> far_;
  Responder responder_;
};

}  // namespace velmora::fuzz
