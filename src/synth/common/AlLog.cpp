#include "synth/common/AlLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kLineCapacity = 1024;

// A line and its line feed leave in one write: standard error is shared by every thread, and a
// line feed written on its own could land after another thread's line, joining the two.
bool StderrSink(const char* text, size_t len) {
    if (len > 0 && text[len - 1] == '\n') {
        std::fwrite(text, 1, len, stderr);
    } else if (len < kLineCapacity) {
        char line[kLineCapacity + 1];
        std::memcpy(line, text, len);
        line[len] = '\n';
        std::fwrite(line, 1, len + 1, stderr);
    } else {
        std::fwrite(text, 1, len, stderr);
        std::fputc('\n', stderr);
    }
    return true;
}

std::atomic<AlLogSink> gSink{StderrSink};

int Emit(const char* text, size_t len, int result) {
    return gSink.load(std::memory_order_acquire)(text, len) ? result : 0;
}

}  // namespace

void al_log_set_sink(AlLogSink sink) { gSink.store(sink ? sink : StderrSink, std::memory_order_release); }

int al_log_va(const char* format, va_list args) {
    char line[kLineCapacity];
    int formatted = std::vsnprintf(line, sizeof line, format, args);
    if (formatted < 0) return 0;
    return Emit(line, std::strlen(line), formatted);
}

int al_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = al_log_va(format, args);
    va_end(args);
    return result;
}

int scprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = al_log_va(format, args);
    va_end(args);
    return result;
}

int al_log_raw(const char* text, size_t len) {
    if (!text || len == 0) return 0;
    return Emit(text, len, static_cast<int>(len));
}
