#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace fakedrive {

/// How the flash behind the drive treats the addresses it does not have.
enum class Mode {
  Genuine,  // every byte of the advertised capacity is kept
  Wrap,     // address v lands at v mod real: late data overwrites early data
  Drop,     // writes at v >= real vanish, reads there return blank flash
};

/// What the drive claims and what it holds.
struct Geometry {
  std::uint64_t advertised = 0;   // bytes the file system reports
  std::uint64_t real = 0;         // bytes the flash keeps (wrap and drop)
  std::uint32_t cluster = 32768;  // allocation unit of the file system
  Mode mode = Mode::Genuine;
  std::byte blank{0};  // what missing flash reads as in drop mode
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

/// Checks a geometry: sizes above zero, whole clusters, real <= advertised.
/// Returns the reason it is unusable, or an empty text.
std::string geometry_problem(const Geometry& g);

/// Creates or empties the backing file at `path`: `real` bytes for wrap and
/// drop, a sparse file of `advertised` bytes for genuine. Fails with errno.
std::expected<Flash, int> open_flash(const std::string& path, const Geometry& g);

/// Stores `data` at drive address `address` as the mode says. Returns 0 or -errno.
int flash_write(const Flash& flash, std::uint64_t address, std::span<const std::byte> data);

/// Reads `out.size()` bytes at drive address `address`. Returns 0 or -errno.
int flash_read(const Flash& flash, std::uint64_t address, std::span<std::byte> out);

}  // namespace fakedrive
