// Console lines and thread names shared by every socket thread of the networking component.
#pragma once

#include <pthread.h>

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

// The system's description of errno value `err` followed by " (os error <err>)".
std::string osc_os_error_text(int err);

}  // namespace auralith_osc_net
