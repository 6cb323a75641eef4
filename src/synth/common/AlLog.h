#pragma once

// The synthesis side's log. Every line goes to one sink, which the bridge replaces so that lines
// travel through its rings; until then they go to standard error. Lines are formatted into a
// fixed buffer on the caller's stack, so logging never allocates.

#include <cstdarg>
#include <cstddef>

// Takes one formatted line (not NUL-terminated); returns whether it was emitted.
using AlLogSink = bool (*)(const char* text, size_t len);

// Installs the sink for every thread; null restores the standard-error sink.
void al_log_set_sink(AlLogSink sink);

// Formats into 1024 bytes and emits the text up to its first zero byte. Returns the formatted
// length, or 0 when the sink emitted nothing.
int al_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
int al_log_va(const char* format, va_list args);

// Emits the text as it is; 0 for a null or empty text or when the sink emitted nothing, else len.
int al_log_raw(const char* text, size_t len);

// printf-style logging of the core, through al_log_va.
int scprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
