#include "Scheduler.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "StorageBlock.h"
#include "scheduler/MidiClockOut.h"

EngineSchedulerType g_scheduler;

EngineSchedulerType* get_scheduler() { return &g_scheduler; }

namespace EngineScheduler {

uint64_t ntpFromSeconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    constexpr double kTwo32 = 4294967296.0;
    const double whole = std::trunc(seconds);
    // fmod keeps the whole seconds within (-2^32, 2^32) and the fraction lies in (-1, 1), so both
    // conversions below are in range; the casts to u32 then wrap like the NTP era does.
    const auto hi = static_cast<uint32_t>(static_cast<int64_t>(std::fmod(whole, kTwo32)));
    const auto lo = static_cast<uint32_t>(static_cast<int64_t>((seconds - whole) * kTwo32));
    return (uint64_t{hi} << 32) | lo;
}

}  // namespace EngineScheduler

namespace {

uint32_t readU32BE(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t readU64BE(const unsigned char* p) { return (uint64_t{readU32BE(p)} << 32) | readU32BE(p + 4); }

// Length of the zero-padded OSC string at pos, padding included; 0 when its terminator does not
// lie within the message.
size_t paddedStringLength(const unsigned char* p, size_t pos, size_t size) {
    const void* zero = std::memchr(p + pos, 0, size - pos);
    if (zero == nullptr) return 0;
    const size_t len = static_cast<size_t>(static_cast<const unsigned char*>(zero) - (p + pos));
    return (len + 4) & ~size_t{3};
}

// What a "/schedule" takes, told with each refusal of its form.
constexpr char kScheduleForm[] =
    "a /schedule takes a time (h or t: NTP; d or f: seconds since 1900), then b: one packet";
// What MessageCutShort tells in more words; the drain asks it first.
constexpr char kCutShort[] = "message shorter than its type tags";

char printable(unsigned char c) { return c > 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; }

}  // namespace

AlScheduleParse al_parse_schedule(const void* data, size_t size) {
    AlScheduleParse result{false, 0, nullptr, 0, {}};
    const auto* p = static_cast<const unsigned char*>(data);
    if (p == nullptr || size < 12 || std::memcmp(p, "/schedule", 10) != 0) return result;
    // Every "/schedule" that runs nothing says why: no command of the World would answer it.
    char* const why = result.refusal;
    constexpr size_t kWhy = sizeof result.refusal;
    if (size < 16 || p[12] != ',') {
        std::snprintf(why, kWhy, "no type tags: %s", kScheduleForm);
        return result;
    }
    // The time follows the type tags, at byte 16 for ",hb": a tag after the 'b' lengthens them, and
    // the time lies further on. Read at 16, it would be taken from the tags themselves.
    const size_t timeAt = 12 + paddedStringLength(p, 12, size);
    if (timeAt == 12) {
        std::snprintf(why, kWhy, "%s", kCutShort);
        return result;
    }

    size_t timeBytes = 8;
    switch (p[13]) {
        case 'd':
        case 'h':
        case 't':
            break;
        case 'f':
            timeBytes = 4;
            break;
        case '\0':
            std::snprintf(why, kWhy, "no arguments: %s", kScheduleForm);
            return result;
        default:
            std::snprintf(why, kWhy, "argument 1 is '%c', not a time: %s", printable(p[13]), kScheduleForm);
            return result;
    }
    if (size < timeAt + timeBytes) {
        std::snprintf(why, kWhy, "%s", kCutShort);
        return result;
    }
    const unsigned char* time = p + timeAt;
    switch (p[13]) {
        case 'd': result.time = EngineScheduler::ntpFromSeconds(std::bit_cast<double>(readU64BE(time))); break;
        case 'f': result.time = EngineScheduler::ntpFromSeconds(std::bit_cast<float>(readU32BE(time))); break;
        // 'h', and 't', the OSC time tag: an NTP time as a bundle carries it.
        default: result.time = readU64BE(time); break;
    }

    if (p[14] != 'b') {
        if (p[14] == '\0') {
            std::snprintf(why, kWhy, "no packet after the time: %s", kScheduleForm);
        } else {
            std::snprintf(why, kWhy, "argument 2 is '%c', not a blob: %s", printable(p[14]), kScheduleForm);
        }
        return result;
    }
    const size_t lengthAt = timeAt + timeBytes;
    const uint32_t blobSize = lengthAt + 4 <= size ? readU32BE(p + lengthAt) : 0;
    const size_t blobAt = lengthAt + 4;
    if (blobAt > size || blobSize > size - blobAt) {
        std::snprintf(why, kWhy, "%s", kCutShort);
        return result;
    }
    result.ok = true;
    result.payload = p + blobAt;
    result.payloadSize = blobSize;
    // Bytes too few for an address or a command number name nothing that could run or be answered
    // at its time; a "/schedule" inside would be run at its time by the World, which has no such
    // command.
    if (blobSize < 4) {
        std::snprintf(why, kWhy, "a blob of %u bytes holds no packet: %s", static_cast<unsigned>(blobSize),
                      kScheduleForm);
    } else if (blobSize >= 10 && std::memcmp(result.payload, "/schedule", 10) == 0) {
        std::snprintf(why, kWhy, "%s", kScheduleRunsOnlyAlone);
    }
    return result;
}

bool al_parse_sched_flush(const void* data, size_t size, uint32_t* tag) {
    const auto* p = static_cast<const unsigned char*>(data);
    if (p == nullptr || tag == nullptr || size == 0) return false;
    const size_t addressLength = paddedStringLength(p, 0, size);
    if (addressLength == 0) return false;
    *tag = EngineScheduler::kDefaultTag;
    if (addressLength >= size) return true;  // no type tags: no argument

    const size_t typesAt = addressLength;
    const size_t typesLength = paddedStringLength(p, typesAt, size);
    if (typesLength == 0 || p[typesAt] != ',') return false;
    if (p[typesAt + 1] != 's') return true;  // no argument, or not a string

    const size_t nameAt = typesAt + typesLength;
    if (nameAt >= size) return false;
    if (paddedStringLength(p, nameAt, size) == 0) return false;
    const auto* name = reinterpret_cast<const char*>(p + nameAt);
    const std::string_view nameView(name, std::strlen(name));
    if (!nameView.empty()) *tag = EngineScheduler::tagForName(nameView);
    return true;
}

int al_sched_flush(const void* data, size_t size) {
    uint32_t tag;
    if (!al_parse_sched_flush(data, size, &tag)) return -1;
    // Ticks still waiting with the clock output would otherwise be scheduled after the flush.
    if (tag == EngineScheduler::kClockTag) get_midi_clock_out()->flush();
    return g_scheduler.removeTag(tag);
}

extern "C" bool al_defer_schedule(uint32_t tag, uint32_t callerId, const void* data, uint32_t len, double timeSeconds) {
    if (len <= EngineScheduler::kPoolBytes) {
        const auto time = static_cast<int64_t>(EngineScheduler::ntpFromSeconds(timeSeconds));
        if (g_scheduler.add(time, tag, EngineScheduler::EngineMeta{callerId}, data, len)) return true;
    }
    ++g_scheduler.dropCount;
    if (PerformanceMetrics* m = metrics) SharedWord_Add(m->schedulerDropped, 1);
    return false;
}
