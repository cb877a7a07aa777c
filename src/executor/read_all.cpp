/*
 * Moves a pipe into a detached thread that gathers its bytes until the end or an error, then hands
 * them through a promise to the caller's future.
 */
#include "executor/read_all.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace executor {

common::Result<std::future<std::string>> read_all_on_a_thread(common::Fd pipe) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  try {
    std::thread([promise, fd = std::move(pipe)]() mutable {
      std::string bytes;
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
      }
      // Closed before the value is set, so the descriptor is already released when the future
      // becomes ready.
      fd.reset();
      promise->set_value(std::move(bytes));
    }).detach();
  } catch (const std::system_error& e) {
    return reader_thread_error(e);
  }
  return future;
}

common::Error reader_thread_error(const std::system_error& e) {
  return common::Error(std::string("Could not start a reader thread: ") + e.what());
}

}  // namespace executor
