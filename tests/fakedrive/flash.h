#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace fakedrive {

/// How the flash behind the drive treats the addresses it does not have.
enum class Mode {
  Genuine,     // every byte of the advertised capacity is kept
  Wrap,        // address v lands at v mod real: late data overwrites early data
  Drop,        // writes at v >= real vanish, reads there return blank flash
  DropRandom,  // as Drop, but reads at v >= real return noise_at(v)
};

/// Drive addresses [start, start + length); none when length is 0.
struct AddressRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  /// Whether it shares a byte with [address, address + size).
  bool overlaps(std::uint64_t address, std::uint64_t size) const {
    return length > 0 && size > 0 && address < start + length && start < address + size;
  }
};

/// The faults counted in units of the drive's address space: unit u holds
/// addresses [u * FAULT_UNIT, (u + 1) * FAULT_UNIT).
constexpr std::uint64_t FAULT_UNIT = 65536;
/// The byte of a unit whose bit 0 flip_every flips: past any block header.
constexpr std::uint64_t FLIP_OFFSET = 40000;

/// Flaws of the flash on top of its mode, all by drive address (before the
/// mode maps it onto the flash).
struct Faults {
  std::uint64_t flip_every = 0;  // reads of every N-th unit return bit 0 of its FLIP_OFFSET byte flipped
  std::uint64_t drop_every = 0;  // writes to every N-th unit vanish; it keeps what it held
  AddressRange bad_zero;         // reads there return zero bytes; writes are kept, unseen
  AddressRange bad_eio;          // a read touching it fails with EIO as a whole
  AddressRange bad_wr_eio;       // a write touching it fails with EIO as a whole, nothing stored
  bool refuse_table = false;     // a write that puts the boot signature 55 AA at bytes 510-511 fails with EIO
};

/// Whether unit `unit` is one of every `every` (the last of each group of
/// `every`: unit % every == every - 1); never when `every` is 0.
constexpr bool every_nth_unit(std::uint64_t unit, std::uint64_t every) {
  return every > 0 && unit % every == every - 1;
}

/// What DropRandom's missing flash reads as at `address`: noise, the same at
/// every read of the address, whatever the read's size and alignment.
std::byte noise_at(std::uint64_t address);

/// What the drive claims and what it holds.
struct Geometry {
  std::uint64_t advertised = 0;   // bytes the file system reports
  std::uint64_t real = 0;         // bytes the flash keeps (wrap and drop)
  std::uint32_t cluster = 32768;  // allocation unit of the file system
  Mode mode = Mode::Genuine;
  std::byte blank{0};  // what missing flash reads as in drop mode
  Faults faults;
};

/// One open file descriptor, closed when dropped.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

/// The simulated flash chip: a backing file and the geometry that maps the
/// drive's linear address space onto it.
struct Flash {
  Geometry geometry;
  Fd backing;
};

/// Checks a geometry: sizes above zero, whole clusters, real <= advertised
/// (real may be any number of bytes), bad ranges whose end fits in 64 bits.
/// Returns the reason it is unusable, or an empty text.
std::string geometry_problem(const Geometry& g);

/// Creates or empties the backing file at `path`: `real` bytes for wrap and
/// drop, a sparse file of `advertised` bytes for genuine. With `keep` an
/// existing file keeps what it holds (cut or grown to that size), as the
/// flash of a drive plugged in again. Fails with errno.
std::expected<Flash, int> open_flash(const std::string& path, const Geometry& g, bool keep = false);

/// Stores `data` at drive address `address` as the mode and drop_every say;
/// -EIO, with nothing stored, when it touches bad_wr_eio. Returns 0 or -errno.
int flash_write(const Flash& flash, std::uint64_t address, std::span<const std::byte> data);

/// Reads `out.size()` bytes at drive address `address` as the mode says, then
/// flips flip_every's bits and zeroes bad_zero's bytes in them; -EIO, with
/// nothing read, when they touch bad_eio. Returns 0 or -errno.
int flash_read(const Flash& flash, std::uint64_t address, std::span<std::byte> out);

}  // namespace fakedrive
