#include "flash.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fakedrive {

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

int write_all(int fd, const std::byte* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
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

std::string geometry_problem(const Geometry& g) {
  if (g.cluster == 0 || g.cluster % 512 != 0) return "the cluster size must be a multiple of 512";
  if (g.advertised == 0 || g.advertised % g.cluster != 0)
    return "the advertised capacity must be a whole number of clusters";
  if (g.mode != Mode::Genuine) {
    if (g.real == 0) return "the real capacity must be above zero";
    if (g.real > g.advertised) return "the real capacity cannot exceed the advertised one";
  }
  return {};
}

std::expected<Flash, int> open_flash(const std::string& path, const Geometry& g) {
  Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return std::unexpected(errno);
  const std::uint64_t size = g.mode == Mode::Genuine ? g.advertised : g.real;
  if (::ftruncate(fd.fd, static_cast<off_t>(size)) != 0) return std::unexpected(errno);
  return Flash{g, std::move(fd)};
}

int flash_write(const Flash& flash, std::uint64_t address, std::span<const std::byte> data) {
  const Geometry& g = flash.geometry;
  switch (g.mode) {
    case Mode::Genuine: return write_all(flash.backing.fd, data.data(), data.size(), address);
    case Mode::Drop: {
      if (address >= g.real) return 0;
      const std::size_t kept =
          static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), g.real - address));
      return write_all(flash.backing.fd, data.data(), kept, address);
    }
    case Mode::Wrap:
      // A range can cross the end of the flash, once or (for a flash smaller
      // than the request) several times.
      while (!data.empty()) {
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

int flash_read(const Flash& flash, std::uint64_t address, std::span<std::byte> out) {
  const Geometry& g = flash.geometry;
  switch (g.mode) {
    case Mode::Genuine: return read_all(flash.backing.fd, out.data(), out.size(), address);
    case Mode::Drop: {
      const std::size_t kept =
          address >= g.real ? 0
                            : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), g.real - address));
      if (kept > 0) {
        if (const int rc = read_all(flash.backing.fd, out.data(), kept, address); rc != 0) return rc;
      }
      std::memset(out.data() + kept, static_cast<int>(g.blank), out.size() - kept);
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

}  // namespace fakedrive
