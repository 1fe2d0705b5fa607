// Reading a fuzz input as a stream of decisions: every read takes bytes from the front and
// yields 0 once the input is used up, so any input, however short, decodes to a valid run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class FuzzInput {
public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint32_t Word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= static_cast<uint32_t>(Byte()) << (8 * i);
    return w;
  }

  // A number in [0, n) for n > 0; wide ranges take two bytes.
  size_t Below(size_t n) {
    if (n <= 256) return Byte() % n;
    return (static_cast<size_t>(Byte()) | static_cast<size_t>(Byte()) << 8) % n;
  }

  // Up to max bytes taken as they stand.
  std::string Bytes(size_t max) {
    size_t n = Below(max + 1);
    if (n > size_ - pos_) n = size_ - pos_;
    std::string s(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return s;
  }

private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};
