#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "flash.h"
#include "write_cache.h"

namespace fakedrive {

/// The simulator's own mount options (-o name=value), next to FUSE's. The
/// faults (flip_every=N, drop_every=N, bad_zero=START:LENGTH,
/// bad_eio=START:LENGTH, bad_wr_eio=START:LENGTH) go to geometry.faults; see
/// Faults in flash.h.
struct Options {
  Geometry geometry;
  std::string backing;           // path of the backing file
  bool keep_cache = false;       // let the kernel keep file pages across opens
  bool direct_io = false;        // no page cache at all: every read and write comes here
  std::uint64_t write_rate = 0;  // bytes a second the flash accepts; 0: no limit
  std::uint64_t read_rate = 0;   // bytes a second the flash gives back; 0: no limit
  std::uint64_t hold_reads = 0;  // a read reaching past this file offset never answers; 0: off
  bool renumber = false;         // a file's inode number changes when its last handle closes
  // How long each unlink waits before it deletes.
  std::chrono::milliseconds slow_unlink{0};
  // Bytes of file data after which writes fail with ENOSPC, or with EIO.
  std::optional<std::uint64_t> enospc_at;
  std::optional<std::uint64_t> wr_eio_total;
  std::optional<std::uint64_t> statfs_free;  // the free space statfs reports instead of the real
  std::uint64_t cache = 0;                   // bytes of the drive's write cache; 0: none
  CacheKind cache_kind = CacheKind::Lru;
  std::uint64_t hang_after = 0;  // bytes of reads and writes served before all I/O hangs; 0: off
  std::uint64_t latency_us = 0;  // microseconds each read and write waits before it is served
  std::string image;             // the one file that spans the drive from mount on; empty: none
  bool keep_flash = false;       // the backing file keeps what it holds instead of starting blank
};

/// Bytes of "4096", "64K", "512M", "2G", "1T" (binary multiples); nullopt when malformed.
std::optional<std::uint64_t> parse_bytes(std::string_view text);

/// A plain decimal count ("0", "16"); nullopt when malformed.
std::optional<std::uint64_t> parse_count(std::string_view text);

/// "START:LENGTH", both sizes as parse_bytes takes them ("8M:256K"); nullopt
/// when malformed or when its end does not fit in 64 bits.
std::optional<AddressRange> parse_range(std::string_view text);

/// "genuine", "wrap", "drop" or "droprandom"; nullopt otherwise.
std::optional<Mode> parse_mode(std::string_view text);

/// "lru" or "seq"; nullopt otherwise.
std::optional<CacheKind> parse_cache_kind(std::string_view text);

/// Sets one option from "name=value" (or the flags "keep_cache", "renumber",
/// "direct_io", "keep_flash").
/// Returns false, with the reason in `why`, when the name is not the
/// simulator's or the value is bad; `*mine` tells whether the name was the
/// simulator's at all.
bool apply_option(Options& options, std::string_view option, bool* mine, std::string* why);

}  // namespace fakedrive
