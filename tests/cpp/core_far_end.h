// A scripted far end for port tests: a virtual adapter whose handler answers
// each transmitted frame the way a test says.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/link/port.h"
#include "core/link/virtual_link.h"
#include "core/link/wire.h"
#include "tests/support/frames.h"

namespace velmora::testing {

using Frame = std::vector<uint8_t>;

inline std::string unique_adapter_name(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + "-" + std::to_string(counter++);
}

inline void bump_last_wkc(Frame& f, uint16_t delta) { add_to_last_wkc(f.data(), f.size(), delta); }

class ScriptedFarEnd {
 public:
  // Returns the frames to deliver for one transmitted frame.
  using Script = std::function<void(Frame& sent, std::vector<Frame>& replies)>;

  explicit ScriptedFarEnd(const char* stem = "vtest") : name_(unique_adapter_name(stem)) {
    far_ = vlink::create_adapter(name_, "scripted far end");
    far_->set_handler([this](const uint8_t* frame, std::size_t length) {
      Frame sent(frame, frame + length);
      std::vector<Frame> replies;
      {
        std::lock_guard<std::mutex> guard(lock_);
        ++transmissions_;
        log_.push_back(sent);
        if (script_) script_(sent, replies);
      }
      for (auto& r : replies) far_->deliver(r.data(), r.size(), 0);
    });
  }
  ~ScriptedFarEnd() {
    far_->set_handler({});
    vlink::remove_adapter(name_);
  }

  void set_script(Script s) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(s);
  }
  // Echo every frame with its last working counter raised by `wkc`.
  void echo(uint16_t wkc) {
    set_script([wkc](Frame& sent, std::vector<Frame>& out) {
      bump_last_wkc(sent, wkc);
      out.push_back(sent);
    });
  }
  void silent() {
    set_script([](Frame&, std::vector<Frame>&) {});
  }
  void deliver(const Frame& f, int64_t delay_us = 0) { far_->deliver(f.data(), f.size(), delay_us); }

  int transmissions() {
    std::lock_guard<std::mutex> guard(lock_);
    return transmissions_;
  }
  std::vector<Frame> log() {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
  }
  const std::string& name() const { return name_; }
  vlink::FarEnd& far() { return *far_; }

 private:
  std::string name_;
  std::shared_ptr<vlink::FarEnd> far_;
  std::mutex lock_;
  Script script_;
  int transmissions_ = 0;
  std::vector<Frame> log_;
};

// A one-datagram frame in transmit buffer `index`: an FPRD of `n` bytes.
inline void build_fprd(Port& port, uint8_t index, uint16_t adp, uint16_t ado, uint16_t n) {
  port.tx_lengths[index] =
      static_cast<int32_t>(write_fprd(port.tx_buffers[index].data(), EC_BUFSIZE, index, adp, ado, n));
}

}  // namespace velmora::testing
