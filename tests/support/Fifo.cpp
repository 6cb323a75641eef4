#include "tests/support/Fifo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace al_test {

Fifo::Fifo(std::filesystem::path path, std::chrono::milliseconds patience)
    : path_(std::move(path)), patience_(patience) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
  // A writer released by the guard must see a closed pipe as an error, not be killed by it.
  ::signal(SIGPIPE, SIG_IGN);
  releaser_ = std::thread([this] { release(); });
}

Fifo::~Fifo() {
  done_.store(true);
  releaser_.join();
}

void Fifo::release() {
  const auto deadline = std::chrono::steady_clock::now() + patience_;
  while (!done_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // From then on, again and again: each opener stuck since is let through.
  while (!done_.load()) {
    // Read and write at once: this open never waits, and it ends the wait of a reader as well as
    // of a writer stuck in open.
    const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    released_.store(true);
    char sink[4096];
    for (int i = 0; i < 40 && !done_.load(); ++i) {
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);  // a reader now sees the end of the data, a writer a broken pipe
  }
}

}  // namespace al_test
