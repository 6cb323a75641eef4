/*
 * Builds log lines on the caller's stack and turns peer text and errno values into strings fit for
 * them, holding no state of its own: the caller keeps the failure count that decides whether to
 * log.
 */
#include "auralith-osc-net/OscNetLog.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace auralith_osc_net {

void osc_log(const char* fmt, ...) {
  static constexpr char kPrefix[] = "[osc] ";
  char line[1024];
  std::memcpy(line, kPrefix, sizeof kPrefix - 1);
  size_t len = sizeof kPrefix - 1;

  va_list args;
  va_start(args, fmt);
  // The size leaves room for the newline: after the 6-byte prefix vsnprintf gets 1017 bytes and
  // stores at most 1016 characters. It returns the uncut length, so the sum below is capped to
  // match.
  int n = std::vsnprintf(line + len, sizeof line - len - 1, fmt, args);
  va_end(args);
  if (n < 0) n = 0;
  len += std::min<size_t>(static_cast<size_t>(n), sizeof line - len - 2);
  line[len++] = '\n';

  // One write(2) per line: stdio buffering could split a line between two threads.
  const char* p = line;
  while (len > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    len -= static_cast<size_t>(w);
  }
}

void osc_name_thread(pthread_t thread, const char* name) {
  char cut[16];
  std::snprintf(cut, sizeof cut, "%s", name);
  pthread_setname_np(thread, cut);
}

void osc_name_current_thread(const char* name) { osc_name_thread(pthread_self(), name); }

bool osc_worth_logging(uint64_t nth) { return nth <= 5 || nth % 1000 == 0; }

std::string osc_printable(const uint8_t* text, size_t len) {
  std::string out(reinterpret_cast<const char*>(text), std::min<size_t>(len, 64));
  for (char& c : out) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be negative
    // and turn into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string osc_os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace auralith_osc_net
