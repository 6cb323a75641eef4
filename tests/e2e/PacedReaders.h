// Clients that read their answers each at a pace of its own, all from one thread that visits them
// in turn: everything as it comes, a few at a visit, or nothing; and what each got.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e_test {

enum class Reading {
    Steadily,  // everything that came, at every visit
    InBursts,  // at visits well under a second apart
    Never,
};

struct PacedReader {
    using Clock = std::chrono::steady_clock;
    // The OSC address of the client's next answer, if one has come.
    std::function<std::optional<std::string>()> next;
    Reading reading = Reading::Steadily;
    std::chrono::milliseconds every{0};  // between visits, in bursts
    int perVisit = 0;                    // answers taken at a visit, in bursts; 0: everything
    int replies = 0;                     // "/c_setn" it got
    bool synced = false;
    Clock::time_point visited{};
    Clock::duration longestGap{};        // between two visits
};

// Visits the readers every 10 ms, each when its time has come, until every one that reads has its
// "/synced" or nothing has come for `stall`, which only a fault lets happen.
inline void readAtTheirPace(std::vector<PacedReader*> readers, std::chrono::seconds stall) {
    using Clock = PacedReader::Clock;
    auto cameLast = Clock::now();
    for (PacedReader* r : readers) r->visited = Clock::now();
    for (auto tick = Clock::now(); Clock::now() - cameLast < stall; tick += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_until(tick);
        bool allSynced = true;
        for (PacedReader* r : readers) {
            if (r->reading == Reading::Never) continue;
            allSynced = allSynced && r->synced;
            const auto now = Clock::now();
            const bool bursts = r->reading == Reading::InBursts;
            if (bursts && now - r->visited < r->every) continue;
            r->longestGap = std::max(r->longestGap, now - r->visited);
            r->visited = now;
            for (int i = 0; !bursts || r->perVisit == 0 || i < r->perVisit; ++i) {
                const std::optional<std::string> address = r->next();
                if (!address) break;
                cameLast = Clock::now();
                r->replies += *address == "/c_setn";
                r->synced = r->synced || *address == "/synced";
            }
        }
        if (allSynced) break;
    }
}

// Whether the reading thread itself kept every reader's pace: no second between two visits.
inline bool paced(const std::vector<PacedReader*>& readers) {
    return std::all_of(readers.begin(), readers.end(),
                       [](const PacedReader* r) { return r->longestGap < std::chrono::seconds(1); });
}

}  // namespace e2e_test
