#pragma once
// A SectorDevice held in memory for tests, that can lie the way fakes do:
// addresses past its real capacity wrap onto earlier sectors, or writes there
// are dropped and reads give a fill byte or garbage; reads of a range can fail (EIO); and
// writes can stop after a given count, as when the power goes.

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "device/sector_device.h"

namespace capsleuth::testing {

enum class Beyond {
  Wrap,  // address mod real capacity: a later address is an earlier sector
  Drop,  // writes vanish, reads give `fill`
};

class MemoryDevice : public SectorDevice {
 public:
  /// `size` bytes reported, `real` held; the held bytes start as a
  /// pseudo-random pattern drawn from `seed` (the user's data).
  MemoryDevice(std::uint64_t size, std::uint64_t real, std::uint32_t sector, Beyond beyond = Beyond::Wrap,
               std::uint32_t seed = 1)
      : size_(size), sector_(sector), beyond_(beyond), cells_(real) {
    std::mt19937 random(seed);
    for (std::byte& b : cells_) b = static_cast<std::byte>(random());
  }

  std::uint64_t size() const override { return size_; }
  std::uint32_t sector_size() const override { return sector_; }

  Result<void> read(std::uint64_t offset, std::span<std::byte> out) override {
    if (auto checked = check(offset, out.size()); !checked) return checked;
    if (fail_reads && offset < fail_reads->offset + fail_reads->length &&
        fail_reads->offset < offset + out.size())
      return fail(os_error(EIO));
    for (std::uint64_t i = 0; i < out.size(); i += sector_) {
      const std::optional<std::uint64_t> cell = physical(offset + i);
      if (cell)
        std::memcpy(out.data() + i, cells_.data() + *cell, sector_);
      else if (garbage)
        for (std::uint64_t b = 0; b < sector_; ++b) out[i + b] = static_cast<std::byte>(noise_());
      else
        std::memset(out.data() + i, fill, sector_);
    }
    return {};
  }

  Result<void> write(std::uint64_t offset, std::span<const std::byte> data) override {
    if (auto checked = check(offset, data.size()); !checked) return checked;
    if (fail_writes && offset < fail_writes->offset + fail_writes->length &&
        fail_writes->offset < offset + data.size())
      return fail(os_error(EIO));
    if (writes_left) {
      if (*writes_left == 0) return fail(make_error(ErrorKind::NotConnected, "the power went"));
      --*writes_left;
    }
    ++writes;
    for (std::uint64_t i = 0; i < data.size(); i += sector_) {
      if (const std::optional<std::uint64_t> cell = physical(offset + i))
        std::memcpy(cells_.data() + *cell, data.data() + i, sector_);
    }
    return {};
  }

  Result<void> flush() override { return {}; }

  /// Every sector as read through every address, as a whole.
  std::vector<std::byte> contents() {
    std::vector<std::byte> all(size_);
    const std::optional<Extent> failing = fail_reads;
    fail_reads.reset();
    (void)read(0, all);
    fail_reads = failing;
    return all;
  }

  std::optional<Extent> fail_reads;          // reads touching it fail with EIO
  std::optional<Extent> fail_writes;         // writes touching it fail with EIO, storing nothing
  std::optional<std::uint64_t> writes_left;  // writes after these fail
  std::uint64_t writes = 0;                  // writes that went through
  unsigned char fill = 0;                    // what Drop reads past capacity
  bool garbage = false;                      // Drop reads fresh random bytes there instead

 private:
  std::optional<std::uint64_t> physical(std::uint64_t address) const {
    if (address < cells_.size()) return address;
    if (beyond_ == Beyond::Drop) return std::nullopt;
    return address % cells_.size();
  }
  Result<void> check(std::uint64_t offset, std::uint64_t length) const {
    if (offset % sector_ != 0 || length % sector_ != 0 || offset + length > size_)
      return fail(os_error(EINVAL));
    return {};
  }

  std::uint64_t size_;
  std::uint32_t sector_;
  Beyond beyond_;
  std::vector<std::byte> cells_;
  std::mt19937 noise_{99};
};

}  // namespace capsleuth::testing
