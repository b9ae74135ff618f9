// Writes the test files of a pass of N blocks for `FILE_PATH`, with only the
// 8-byte headers filled in (the bodies stay holes): a fixture of a million
// blocks costs one page a block instead of 64 GiB. "written" numbers the
// blocks 0 to N-1 as a genuine drive returns them; "foreign" gives every
// block a different number the run never wrote, as a drive returning garbage.
//   make_headers FILE_PATH BLOCKS [written|foreign]

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/block.h"
#include "core/naming.h"

int main(int argc, char** argv) {
  using namespace capsleuth;
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_headers FILE_PATH BLOCKS [written|foreign]\n");
    return 2;
  }
  const std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t offset = argc == 4 && std::string(argv[3]) == "foreign" ? total : 0;
  const std::uint64_t per_file = FILE_SPLIT_SIZE / BLOCK_SIZE;
  for (std::uint64_t first = 0, index = 1; first < total; first += per_file, ++index) {
    const std::uint64_t blocks = std::min(per_file, total - first);
    const std::string path = test_file_name(argv[1], index);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(blocks * BLOCK_SIZE)) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    for (std::uint64_t k = 0; k < blocks; ++k) {
      std::array<std::byte, 8> header{};
      encode_block_header(offset + first + k, header);
      if (::pwrite(fd, header.data(), header.size(), static_cast<off_t>(k * BLOCK_SIZE)) != 8) {
        std::perror(path.c_str());
        return 1;
      }
    }
    ::close(fd);
  }
  return 0;
}
