#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "device/sector_device.h"

namespace capsleuth {

/// A buffer at DEVICE_BUFFER_ALIGNMENT, as O_DIRECT reads and writes need;
/// freed when it goes out of scope.
class AlignedBuffer {
 public:
  /// `size` is rounded up to the alignment; throws std::bad_alloc when memory is short.
  explicit AlignedBuffer(std::size_t size)
      : size_(size),
        data_(static_cast<std::byte*>(std::aligned_alloc(
            DEVICE_BUFFER_ALIGNMENT,
            (size + DEVICE_BUFFER_ALIGNMENT - 1) / DEVICE_BUFFER_ALIGNMENT * DEVICE_BUFFER_ALIGNMENT))) {
    if (!data_) throw std::bad_alloc();
  }
  std::span<std::byte> span() { return {data_.get(), size_}; }
  std::span<const std::byte> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::byte* p) const { std::free(p); }
  };
  std::size_t size_;
  std::unique_ptr<std::byte, Free> data_;
};

}  // namespace capsleuth
