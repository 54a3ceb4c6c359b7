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

namespace velmora::testing {

using Frame = std::vector<uint8_t>;

inline std::string unique_adapter_name(const char* stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + "-" + std::to_string(counter++);
}

// Adds `delta` to the working counter of the frame's last datagram, found by
// walking the datagrams (as a slave chain would count).
inline void bump_last_wkc(Frame& f, uint16_t delta) {
  using namespace wire;
  std::size_t pos = kFrameFirstDatagram;
  while (pos + kDgHeaderBytes <= f.size()) {
    const uint16_t len = load_le16(&f[pos + kDgLength]);
    const std::size_t wkc_at = pos + kDgHeaderBytes + (len & kDgLengthMask);
    if (wkc_at + 2 > f.size()) return;
    if (!(len & kDgMoreFollows)) {
      store_le16(&f[wkc_at], static_cast<uint16_t>(load_le16(&f[wkc_at]) + delta));
      return;
    }
    pos = wkc_at + 2;
  }
}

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
  using namespace wire;
  uint8_t* f = port.tx_buffers[index].data();
  store_le16(f + kFrameEcatHeader,
             static_cast<uint16_t>((kEcatTypeCommands << kEcatTypeShift) | (kDgHeaderBytes + n + 2)));
  uint8_t* dg = f + kFrameFirstDatagram;
  dg[kDgCommand] = FPRD;
  dg[kDgIndex] = index;
  store_le16(dg + kDgAdp, adp);
  store_le16(dg + kDgAdo, ado);
  store_le16(dg + kDgLength, n);
  store_le16(dg + kDgIrq, 0);
  std::memset(dg + kDgHeaderBytes, 0, n + 2u);
  port.tx_lengths[index] = kSingleDatagramOverhead + n;
}

}  // namespace velmora::testing
