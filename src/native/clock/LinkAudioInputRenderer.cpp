/*
 * Passes received audio from the backend's thread to the audio thread through a lock-free ring
 * with one writer and one reader. onSourceBuffer checks each buffer, converts it to doubles and
 * commits it by advancing written_. receive takes what is committed, finds the place of its first
 * beat once (priming), then reads on from readPos_ and hands used records back by advancing
 * released_. Both counters only grow, so their difference is the fill level and the modulo in
 * record() picks the slot. When the beats no longer fit the held audio, receive drops its
 * alignment and primes again on a later call.
 */
#include "native/clock/LinkAudioInputRenderer.h"

#include <algorithm>
#include <cmath>

namespace auralith_link {

namespace {
constexpr double kMaxTempo = 1e6;                          // bpm
constexpr int64_t kMaxMicroBeats = 100'000'000'000'000'000;  // 1e11 beats
}  // namespace

// Subtracts half a quantum and rounds up to the next multiple, which gives the nearest multiple
// with ties going down. With a quantum of 4000000, an origin of 5000000 becomes 3000000 and then
// 4000000; 6000000 becomes 2 quanta less a half plus nothing, again 4000000.
int64_t sessionBeatOffset(int64_t beatOrigin, int64_t quantum) {
    if (quantum <= 0) return beatOrigin;
    const int64_t half = std::llround(static_cast<double>(quantum) / 1e6 * 0.5 * 1e6);
    const int64_t x = beatOrigin - half;
    // The remainder of a negative x is negative in C++, so the quantum is added and the remainder
    // taken again: x = -3000000 with a quantum of 4000000 gives phase 1000000 and a result of 0.
    const int64_t phase = ((x % quantum) + quantum) % quantum;
    return x + (quantum - phase) % quantum;
}

LinkAudioInputRenderer::LinkAudioInputRenderer(LinkAudioBackend& backend)
    : backend_(backend), records_(new Buffer[kQueueRecords]) {}

// source_ is declared before the queue and the counters, so by default it would be destroyed after
// them, while its callback could still write into them.
LinkAudioInputRenderer::~LinkAudioInputRenderer() { source_.reset(); }

void LinkAudioInputRenderer::subscribe(const LinkId& channel) {
    source_.reset();  // its deliveries end before a new source starts
    source_ = backend_.createSource(channel, [this](const ReceivedAudioBuffer& b) { onSourceBuffer(b); });
}

void LinkAudioInputRenderer::onSourceBuffer(const ReceivedAudioBuffer& b) {
    sourceSampleRate_.store(b.sampleRate, std::memory_order_relaxed);
    sourceChannels_.store(b.channels, std::memory_order_relaxed);
    received_.fetch_add(1, std::memory_order_relaxed);
    const uint64_t s = b.sequence;
    // A last sequence of 0 means nothing to compare with yet. Going from 10 to 13 counts two lost.
    // A lower number counts as neither lost nor duplicate and becomes the new reference.
    if (lastSequence_ != 0) {
        if (s > lastSequence_ + 1) lost_.fetch_add(s - lastSequence_ - 1, std::memory_order_relaxed);
        if (s == lastSequence_) duplicates_.fetch_add(1, std::memory_order_relaxed);
    }
    lastSequence_ = s;

    // A buffer without frames, channels, tempo or rate has no place on the beat grid; the
    // renderer would divide by its length. Beats and tempi far beyond any session's (Link holds
    // tempi to 20..999 bpm) would overflow the micro-beat arithmetic that places it.
    if (b.frames == 0 || b.channels == 0 || b.samples == nullptr || b.sampleRate == 0 ||
        !(b.tempo > 0.0 && b.tempo <= kMaxTempo) || b.beginMicroBeats > kMaxMicroBeats ||
        b.beginMicroBeats < -kMaxMicroBeats) {
        return;
    }
    // Only this thread writes written_, so a relaxed load is enough. The acquire on released_
    // pairs with releaseFront: the audio thread has finished reading a slot before it is filled
    // again. When the ring is full the new buffer is dropped, because the old ones belong to the
    // reader.
    const uint64_t w = written_.load(std::memory_order_relaxed);
    if (w - released_.load(std::memory_order_acquire) >= kQueueRecords) {
        overruns_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Buffer& r = record(w);
    const uint64_t frames = b.frames < kRecordFrames ? b.frames : kRecordFrames;
    r.channels = b.channels;
    r.frames = frames;
    r.sampleRate = b.sampleRate;
    r.sequence = s;
    r.beginBeats = static_cast<double>(b.beginMicroBeats) / 1e6;
    r.tempo = b.tempo;
    r.sessionId = b.sessionId;
    constexpr double kScale = 1.0 / 32768.0;
    for (uint64_t f = 0; f < frames; ++f) {
        const int16_t* frame = b.samples + f * b.channels;
        r.left[f] = frame[0] * kScale;
        // Samples are interleaved; mono feeds both sides, and channels past the second are
        // ignored.
        r.right[f] = (b.channels >= 2 ? frame[1] : frame[0]) * kScale;
    }
    // The release store comes last, so a reader that sees the new count also sees the whole
    // record.
    written_.store(w + 1, std::memory_order_release);
}

// Another session's buffer begins and ends at 0, an empty span that no end beat can fall into.
double LinkAudioInputRenderer::beginOf(const Buffer& b, const LinkId& session, int64_t offset) const {
    if (b.sessionId != session) return 0.0;
    return static_cast<double>(std::llround(b.beginBeats * 1e6) + offset) / 1e6;
}

double LinkAudioInputRenderer::endOf(const Buffer& b, const LinkId& session, int64_t offset) const {
    if (b.sessionId != session) return 0.0;
    // 512 frames at 48000 Hz and 120 bpm span about 0.02133 beats. The division relies on
    // onSourceBuffer having refused a rate of 0.
    const double span = b.tempo / 60.0 * static_cast<double>(b.frames) / static_cast<double>(b.sampleRate);
    return static_cast<double>(std::llround((span + b.beginBeats) * 1e6) + offset) / 1e6;
}

// Frame m is counted from the start of the first held record and on through the following ones;
// past the last it yields silence.
void LinkAudioInputRenderer::sampleAt(uint64_t m, double* l, double* r) {
    for (uint64_t k = released_.load(std::memory_order_relaxed); k < heldEnd_; ++k) {
        const Buffer& b = record(k);
        if (m < b.frames) {
            *l = b.left[m];
            *r = b.right[m];
            return;
        }
        m -= b.frames;
    }
    *l = 0.0;
    *r = 0.0;
}

void LinkAudioInputRenderer::shiftIn(double l, double r) {
    histL_[3] = histL_[2];
    histL_[2] = histL_[1];
    histL_[1] = histL_[0];
    histL_[0] = l;
    histR_[3] = histR_[2];
    histR_[2] = histR_[1];
    histR_[1] = histR_[0];
    histR_[0] = r;
}

// historyIndex_ is the next frame to shift in, so afterwards the newest history entry is frame i -
// 1. Frames are fed one by one, even when the step skips some, so the four entries stay
// neighbours.
void LinkAudioInputRenderer::bringHistoryTo(uint64_t i) {
    double l, r;
    if (!historyValid_) {
        if (i > 0) {
            sampleAt(i - 1, &l, &r);
            shiftIn(l, r);
            historyIndex_ = i;
        } else {
            l = r = 0.0;
            for (uint64_t k = released_.load(std::memory_order_relaxed); k < heldEnd_; ++k) {
                if (record(k).frames > 0) {
                    l = record(k).left[0];
                    r = record(k).right[0];
                    break;
                }
            }
            shiftIn(l, r);
            historyIndex_ = 0;
        }
        historyValid_ = true;
    }
    while (historyIndex_ < i) {
        sampleAt(historyIndex_, &l, &r);
        shiftIn(l, r);
        ++historyIndex_;
    }
}

// The writer may reuse the slot as soon as this store is visible, so nothing may be read from the
// record afterwards.
void LinkAudioInputRenderer::releaseFront() {
    released_.store(released_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Held records stay in the queue; the next receive drops the outdated ones while priming.
size_t LinkAudioInputRenderer::fail() {
    historyValid_ = false;
    primed_ = false;
    return 0;
}

size_t LinkAudioInputRenderer::receive(double* left, double* right, size_t n,
                                       const BeatTimeline& state, double sampleRate,
                                       int64_t hostMicros, double quantum) {
    // Fixed for the whole block: buffers committed meanwhile wait for the next call.
    heldEnd_ = written_.load(std::memory_order_acquire);
    if (n == 0 || !(sampleRate > 0.0)) return fail();
    const LinkId session = state.sessionId();
    const double tempo = state.tempo();
    // At 120 bpm a latency of 0.05 s is 0.1 beats.
    const double latencyBeats = (tempo >= 1.0 ? tempo : 120.0) * latencySeconds() / 60.0;
    const double startBeat = state.beatAtTime(hostMicros, quantum) - latencyBeats;
    const auto blockMicros = static_cast<int64_t>(static_cast<double>(n) / sampleRate * 1e6);
    const double endBeat = state.beatAtTime(hostMicros + blockMicros, quantum) - latencyBeats;
    const int64_t offset = sessionBeatOffset(state.beatOriginMicroBeats(), std::llround(quantum * 1e6));

    auto held = [this] { return heldEnd_ - released_.load(std::memory_order_relaxed); };

    if (!primed_) {
        while (held() > 0) {
            const Buffer& f = record(released_.load(std::memory_order_relaxed));
            if (f.sessionId != session || endOf(f, session, offset) < startBeat) {
                releaseFront();
            } else {
                break;
            }
        }
        if (held() == 0) return fail();
        const Buffer& f = record(released_.load(std::memory_order_relaxed));
        const double b0 = beginOf(f, session, offset);
        const double b1 = endOf(f, session, offset);
        // The first usable buffer may still lie in the future. It stays held, and later calls try
        // again until the playback beat reaches it.
        if (b0 > startBeat || !(b1 > b0)) return fail();
        // For a buffer of 480 frames from beat 8.00 to 8.02, a start beat of 8.005 gives frame
        // 120.
        readPos_ = (startBeat - b0) * static_cast<double>(f.frames) / (b1 - b0);
        for (int h = 0; h < 4; ++h) {
            histL_[h] = f.left[0];
            histR_[h] = f.right[0];
        }
        primed_ = true;
    }

    if (held() == 0) return fail();
    double before = 0.0;
    bool found = false;
    double consume = 0.0;
    for (uint64_t k = released_.load(std::memory_order_relaxed); k < heldEnd_; ++k) {
        const Buffer& b = record(k);
        const double b0 = beginOf(b, session, offset);
        const double b1 = endOf(b, session, offset);
        if (b0 <= endBeat && endBeat < b1) {
            // Counts the source frames from readPos_ to the block's end beat. Since each block
            // aims at its own end beat rather than adding up steps, rounding errors and drift do
            // not build up.
            consume = before + (endBeat - b0) * static_cast<double>(b.frames) / (b1 - b0) - readPos_;
            found = true;
            break;
        }
        before += static_cast<double>(b.frames);
    }
    // Fails when no held buffer covers the end beat, as in a gap, or when that beat is not ahead
    // of the read position, as after a large latency increase; playing on would need a step of
    // zero or less.
    if (!found || !(consume > 0.0)) return fail();

    const double step = consume / static_cast<double>(n);
    // A step far from 1 (a sender's beats far ahead of its audio) is held to what the word holds.
    const double ppm = std::clamp((step - 1.0) * 1e6, -2147483648.0, 2147483647.0);
    // If 441 output frames consume 480 source frames, the step is about 1.088435 and this stores
    // 88435.
    ratePpm_.store(static_cast<int32_t>(ppm), std::memory_order_relaxed);
    for (size_t j = 0; j < n; ++j) {
        const double pos = readPos_ + static_cast<double>(j) * step;
        const double fl = std::floor(pos);
        const uint64_t i = fl > 0.0 ? static_cast<uint64_t>(fl) : 0;
        const double t = pos - fl;
        bringHistoryTo(i);
        // Catmull-Rom cubic: t = 0 gives p1 and t = 1 gives p2. As the history ends at frame i -
        // 1, p1 is frame i - 3, a constant lag of three source frames.
        auto interpolate = [t](const double* h) {
            const double p0 = h[3], p1 = h[2], p2 = h[1], p3 = h[0];
            return p1 + t * 0.5 * (p2 - p0) + t * t * (p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3) +
                   t * t * t * (-0.5 * p0 + 1.5 * p1 - 1.5 * p2 + 0.5 * p3);
        };
        left[j] = interpolate(histL_);
        right[j] = interpolate(histR_);
        if (held() > 0) {
            const uint64_t frontFrames = record(released_.load(std::memory_order_relaxed)).frames;
            // Positions are relative to the front record, so dropping it shifts them all. With
            // readPos_ 500, step 1 and 512 frames, sample 12 reaches frame 512; readPos_ becomes
            // -12 and sample 13 reads frame 1 of the next record.
            if (i >= frontFrames) {
                readPos_ -= static_cast<double>(frontFrames);
                historyIndex_ = i - frontFrames;
                historyValid_ = true;
                releaseFront();
            }
        }
    }
    // May end beyond the front record; the next block's first samples then release it.
    readPos_ += static_cast<double>(n) * step;

    double buffered = 0.0;
    bool first = true;
    for (uint64_t k = released_.load(std::memory_order_relaxed); k < heldEnd_; ++k) {
        const Buffer& b = record(k);
        const double seconds = static_cast<double>(b.frames) / static_cast<double>(b.sampleRate);
        // Only the unread part of the front record counts.
        buffered += first ? (static_cast<double>(b.frames) - readPos_) / static_cast<double>(b.sampleRate)
                          : seconds;
        first = false;
    }
    bufferedSeconds_.store(static_cast<float>(buffered), std::memory_order_relaxed);
    return n;
}

}  // namespace auralith_link
