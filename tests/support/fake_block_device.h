#pragma once
// A simulated counterfeit drive seen as a block device, for tests of what
// reads and writes sectors of /dev/sdX.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace capsleuth::testing {

/// Whether a simulated drive with these -o options can run its daemon
/// single-threaded (-s), which answers one request after the other several
/// times faster on a busy machine: not when a request is to wait while
/// others are served (hold_reads, hang_after, slow_unlink, latency_us).
bool serves_one_request_at_a_time(const std::string& options);

/// The drive behind a FakeBlockDevice, in the simulator's terms (see
/// tests/fakedrive/main.cpp).
struct FakeDriveSetup {
  std::uint64_t advertised = 0;    // bytes the device has; a multiple of 32 KiB
  std::uint64_t real = 0;          // bytes the flash keeps, any count; 0 with genuine
  std::string mode = "genuine";    // genuine, wrap, drop or droprandom
  std::uint64_t cache = 0;         // bytes of the drive's write cache; 0: none
  std::string cache_kind = "lru";  // lru or seq
  std::string faults{};         // more of its -o options, comma-separated: "bad_wr_eio=1M:4K,latency_us=50"
  bool direct_io = true;        // the simulator serves the file without a page cache
  bool partition_scan = false;  // the kernel reads the device's partitions (losetup --partscan)
};

/// The simulator mounted on a fresh directory under /run, holding one file of
/// the advertised size, and a loop device over it (losetup --direct-io=on):
/// byte x of the device is drive address x, so the real capacity shows at
/// device offset `real` exactly. Dropped, it detaches and unmounts, also
/// when the drive hangs (hang_after): pulling the drive fails every request
/// that waits. Needs root, /dev/loop-control and /dev/fuse.
class FakeBlockDevice {
 public:
  /// Why no such device can be made here, or an empty text when it can.
  static std::string why_unavailable();

  /// Mounts and attaches; nullptr, with the reason in `why`, when it fails.
  static std::unique_ptr<FakeBlockDevice> create(const FakeDriveSetup& setup, std::string* why);

  ~FakeBlockDevice();
  FakeBlockDevice(const FakeBlockDevice&) = delete;
  FakeBlockDevice& operator=(const FakeBlockDevice&) = delete;

  /// "/dev/loopN"; empty while unplugged. It may change with each replug.
  const std::string& device() const { return device_; }

  /// The drive address that device offset `offset` reaches: the same number,
  /// as the file spans the drive from address 0.
  static std::uint64_t address_of(std::uint64_t offset) { return offset; }

  /// Pulls the drive: its daemon is killed (every request still waiting
  /// fails, the drive's write cache is lost, what reached the flash stays),
  /// the loop device goes once nobody holds it open, and the mount goes.
  void unplug();

  /// Plugs the same flash in again: a fresh daemon over the kept backing
  /// file, and a new loop device. False, with the reason in `why`, when it fails.
  bool replug(std::string* why);

  /// The simulator's stderr so far, for failure messages.
  std::string log() const;

 private:
  FakeBlockDevice() = default;
  bool plug(bool keep_flash, std::string* why);

  std::string options_;          // the simulator's -o options, without backing and keep_flash
  bool partition_scan_ = false;  // attached with --partscan
  std::string mountpoint_;       // a fresh directory under /run
  std::string backing_;          // the flash, in /dev/shm when there is one
  std::string log_;
  std::string device_;
  pid_t daemon_ = -1;
  int loop_fd_ = -1;  // held open while plugged: the device detaches itself once it is closed
};

}  // namespace capsleuth::testing
