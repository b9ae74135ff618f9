/*
 * Emulates the storage of a drive that may hold less than it advertises, on top of one backing
 * file. open_flash sizes that file to the capacity that really exists; flash_write and flash_read
 * then apply the configured faults and hand the rest to store and load, which map addresses to the
 * file by mode. A Geometry should pass geometry_problem before it is used, since the mapping
 * divides by the real capacity. Reads and writes return 0 or a negative errno, while open_flash
 * gives a positive one.
 */
#include "flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fakedrive {

// Closes the descriptor held so far and leaves -1 in the source, so that just one Fd closes each
// descriptor. Without the self check, a self-move would close the descriptor and lose it.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    o.fd = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

namespace {

// pwrite may store less than asked, so this goes on from where it stopped. A failure can leave the
// first part of the data written.
int write_all(int fd, const std::byte* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // No progress counts as an error, or the loop would never end.
    if (n == 0) return -EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int read_all(int fd, std::byte* out, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) {  // the backing file is never shorter than the flash, but be safe
      std::memset(out, 0, size);
      return 0;
    }
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace

// Returns an empty string when the geometry is usable. The real capacity goes unchecked in Genuine
// mode, which never reads it.
std::string geometry_problem(const Geometry& g) {
  if (g.cluster == 0 || g.cluster % 512 != 0) return "the cluster size must be a multiple of 512";
  if (g.advertised == 0 || g.advertised % g.cluster != 0)
    return "the advertised capacity must be a whole number of clusters";
  if (g.mode != Mode::Genuine) {
    if (g.real == 0) return "the real capacity must be above zero";
    if (g.real > g.advertised) return "the real capacity cannot exceed the advertised one";
  }
  for (const AddressRange& r : {g.faults.bad_zero, g.faults.bad_eio, g.faults.bad_wr_eio}) {
    // Unsigned addition wraps: a start of 2^64 - 512 with length 1024 gives 512, which is below
    // the start.
    if (r.start + r.length < r.start) return "a bad range must end below 2^64";
  }
  return {};
}

std::expected<Flash, int> open_flash(const std::string& path, const Geometry& g, bool keep) {
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (keep ? 0 : O_TRUNC), 0600)};
  if (fd.fd < 0) return std::unexpected(errno);
  // With `keep`, a longer file is cut to this size and a shorter one grows with zeros.
  const std::uint64_t size = g.mode == Mode::Genuine ? g.advertised : g.real;
  if (::ftruncate(fd.fd, static_cast<off_t>(size)) != 0) return std::unexpected(errno);
  return Flash{g, std::move(fd)};
}

std::byte noise_at(std::uint64_t address) {
  // One 64-bit mix (splitmix64's finalizer) per 8 bytes of address space.
  std::uint64_t x = (address >> 3) + 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  x ^= x >> 31;
  // The low three address bits pick a byte of the mixed word: address 13 is in word 1, byte 5, so
  // the shift is 40.
  return static_cast<std::byte>(x >> (8 * (address & 7)));
}

namespace {

// The missing flash of drop and droprandom modes, read at `address`.
void fill_missing(const Geometry& g, std::uint64_t address, std::span<std::byte> out) {
  if (g.mode == Mode::DropRandom) {
    // Noise depends on the absolute address, so overlapping reads agree wherever they start.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = noise_at(address + i);
  } else {
    std::memset(out.data(), static_cast<int>(g.blank), out.size());
  }
}

// Stores `data` at `address` as the mode says.
int store(const Flash& flash, std::uint64_t address, std::span<const std::byte> data) {
  const Geometry& g = flash.geometry;
  switch (g.mode) {
    case Mode::Genuine: return write_all(flash.backing.fd, data.data(), data.size(), address);
    case Mode::Drop:
    case Mode::DropRandom: {
      // Lost data still reports success. With 4096 real bytes, 1024 bytes written at 3584 keep the
      // first 512 and drop the rest. This test must come first, or g.real - address would wrap.
      if (address >= g.real) return 0;
      const std::size_t kept =
          static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), g.real - address));
      return write_all(flash.backing.fd, data.data(), kept, address);
    }
    case Mode::Wrap:
      // A range can cross the end of the flash, once or (for a flash smaller
      // than the request) several times.
      while (!data.empty()) {
        // With 4096 real bytes, 1024 bytes at 3584 become 512 at 3584 and 512 at 0, over whatever
        // was there.
        const std::uint64_t at = address % g.real;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), g.real - at));
        if (const int rc = write_all(flash.backing.fd, data.data(), piece, at); rc != 0) return rc;
        data = data.subspan(piece);
        address += piece;
      }
      return 0;
  }
  return -EINVAL;
}

// Reads `out.size()` bytes at `address` as the mode says.
int load(const Flash& flash, std::uint64_t address, std::span<std::byte> out) {
  const Geometry& g = flash.geometry;
  switch (g.mode) {
    case Mode::Genuine: return read_all(flash.backing.fd, out.data(), out.size(), address);
    case Mode::Drop:
    case Mode::DropRandom: {
      const std::size_t kept =
          address >= g.real ? 0
                            : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), g.real - address));
      if (kept > 0) {
        if (const int rc = read_all(flash.backing.fd, out.data(), kept, address); rc != 0) return rc;
      }
      // Starts at the first address past the kept part; `kept` is 0 when the whole read lies
      // beyond the real capacity.
      fill_missing(g, address + kept, out.subspan(kept));
      return 0;
    }
    case Mode::Wrap:
      while (!out.empty()) {
        const std::uint64_t at = address % g.real;
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), g.real - at));
        if (const int rc = read_all(flash.backing.fd, out.data(), piece, at); rc != 0) return rc;
        out = out.subspan(piece);
        address += piece;
      }
      return 0;
  }
  return -EINVAL;
}

}  // namespace

int flash_write(const Flash& flash, std::uint64_t address, std::span<const std::byte> data) {
  // Both refusals come before any store, so a refused write changes nothing.
  if (flash.geometry.faults.bad_wr_eio.overlaps(address, data.size())) return -EIO;
  // The range tests ensure that the request covers bytes 510 and 511 before they are indexed: 8
  // bytes at 504 look at data[6] and data[7].
  if (flash.geometry.faults.refuse_table && address <= 510 && address + data.size() >= 512 &&
      data[510 - address] == std::byte{0x55} && data[511 - address] == std::byte{0xAA})
    return -EIO;
  const std::uint64_t every = flash.geometry.faults.drop_every;
  if (every == 0) return store(flash, address, data);
  // Stores the runs between the units whose writes vanish.
  std::size_t kept_from = 0;  // start of the run not stored yet
  std::size_t at = 0;
  while (at < data.size()) {
    const std::uint64_t v = address + at;
    // Pieces end at unit boundaries, so the first and last may be short. Units are counted on the
    // address as requested, before any wrapping.
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(data.size() - at, FAULT_UNIT - v % FAULT_UNIT));
    // If the middle of three whole units vanishes, the first is stored here, kept_from moves to
    // the third, and the store after the loop writes that one.
    if (every_nth_unit(v / FAULT_UNIT, every)) {
      if (at > kept_from) {
        if (const int rc = store(flash, address + kept_from, data.subspan(kept_from, at - kept_from));
            rc != 0)
          return rc;
      }
      kept_from = at + piece;
    }
    at += piece;
  }
  if (at > kept_from) return store(flash, address + kept_from, data.subspan(kept_from, at - kept_from));
  return 0;
}

int flash_read(const Flash& flash, std::uint64_t address, std::span<std::byte> out) {
  const Faults& f = flash.geometry.faults;
  // The order matters: the error comes before any loading, and zeroing comes last, so a flipped
  // byte inside a bad_zero range still reads as zero.
  if (f.bad_eio.overlaps(address, out.size())) return -EIO;
  if (const int rc = load(flash, address, out); rc != 0) return rc;
  const std::uint64_t end = address + out.size();
  if (f.flip_every > 0) {
    // The flipped bytes of the units the read covers.
    for (std::uint64_t unit = address / FAULT_UNIT; unit * FAULT_UNIT < end; ++unit) {
      const std::uint64_t at = unit * FAULT_UNIT + FLIP_OFFSET;
      // Flips only the caller's copy, so repeated reads show the same wrong bit. The unit's chosen
      // byte may lie outside a partial read, hence the bounds.
      if (every_nth_unit(unit, f.flip_every) && at >= address && at < end) out[at - address] ^= std::byte{1};
    }
  }
  if (f.bad_zero.overlaps(address, out.size())) {
    // Clears only the shared part: a read of 1024 bytes at 4096 with a bad range from 4608 to 8704
    // zeroes out[512] to out[1023].
    const std::uint64_t from = std::max(address, f.bad_zero.start);
    const std::uint64_t to = std::min(end, f.bad_zero.start + f.bad_zero.length);
    std::memset(out.data() + (from - address), 0, to - from);
  }
  return 0;
}

}  // namespace fakedrive
