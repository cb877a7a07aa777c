/*
 * Closes any held descriptor before storing the new one, which must differ.
 */
#include "common/fd.h"

#include <unistd.h>

namespace common {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace common
