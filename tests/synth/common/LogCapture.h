#pragma once
// Catches the synthesis side's log lines for the life of the object, so a test can check what was
// logged and the test output stays quiet.

#include <string>
#include <vector>

#include "synth/common/AlLog.h"

namespace al_test {

class LogCapture {
public:
    LogCapture() {
        lines().clear();
        al_log_set_sink(&Collect);
    }
    ~LogCapture() { al_log_set_sink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<std::string>& all() const { return lines(); }
    void clear() { lines().clear(); }

private:
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }
    static bool Collect(const char* text, size_t len) {
        lines().emplace_back(text, len);
        return true;
    }
};

}  // namespace al_test
