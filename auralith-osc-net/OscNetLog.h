// Console lines and thread names shared by every socket thread of the networking component.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace auralith_osc_net {

// Writes one line "[osc] <formatted text>" to standard error. The text is given without the
// prefix and without a trailing newline. The whole line goes out in one write so that lines
// from concurrent receive threads never interleave.
void osc_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Names the calling thread (as seen by debuggers and `ps -L`); names longer than 15 bytes are
// cut, as the platform allows no more.
void osc_name_current_thread(const char* name);
// The same for another thread, e.g. right after starting it, so that the name is in place
// before the starter returns.
void osc_name_thread(pthread_t thread, const char* name);

// Whether the nth of a run of like failures caused by callers or peers is logged: the first few,
// then every thousandth, so that a flood cannot bury every other line of the log.
bool osc_worth_logging(uint64_t nth);

// Text from a peer (a host name, a socket path) as it may appear in a log line: at most 64
// bytes, control characters as '?'.
std::string osc_printable(const uint8_t* text, size_t len);

// The system's description of errno value `err` followed by " (os error <err>)".
std::string osc_os_error_text(int err);

}  // namespace auralith_osc_net
