/*
 * Keeps each descriptor with one owner: release() leaves -1 behind, and the destructor and the
 * move assignment close only values from 0 up.
 */
#include "device/unique_fd.h"

#include <unistd.h>

namespace capsleuth {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace capsleuth
