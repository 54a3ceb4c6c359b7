// Reading a fuzz input: a cursor over the bytes libFuzzer hands a target.
// Every read is bounded by the input; past its end a number reads as 0 and a
// run of bytes comes back shorter (or empty), so a target never needs to
// check the length before it asks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::size_t remaining() const { return size_ - at_; }

  uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t u16() {
    const uint16_t lo = u8();
    return static_cast<uint16_t>(lo | (u8() << 8));
  }
  // Up to `n` bytes; fewer at the end of the input.
  const uint8_t* take(std::size_t n, std::size_t* got) {
    const uint8_t* p = data_ + at_;
    *got = std::min(n, remaining());
    at_ += *got;
    return p;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Building an input: what the corpus generator writes for a target to read
// back with FuzzInput.
class InputWriter {
 public:
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u16(uint16_t v) {
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
  }
  void bytes(const uint8_t* p, std::size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  const std::vector<uint8_t>& data() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace velmora::fuzz
