#pragma once
// A named pipe for tests of code that must never wait on one. Opening a FIFO blocks until its
// other end is opened, so code with that fault would hang a test for ever: once `patience` has
// passed, this guard keeps opening the other end itself (reading what a writer sends for a moment
// each time before closing), so that such code comes back, late, and the test fails instead of
// hanging.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace al_test {

class Fifo {
 public:
  // Makes the FIFO at path; throws std::system_error when it cannot.
  explicit Fifo(std::filesystem::path path,
                std::chrono::milliseconds patience = std::chrono::milliseconds(3000));
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  std::string path() const { return path_.string(); }
  // Whether the guard had to release someone stuck on the FIFO.
  bool released() const { return released_.load(); }

 private:
  void release();

  std::filesystem::path path_;
  std::chrono::milliseconds patience_;
  std::atomic<bool> done_{false};
  std::atomic<bool> released_{false};
  std::thread releaser_;
};

}  // namespace al_test
