// Units that hand signals to readers outside the engine: ScopeOut fills a sound buffer for a reader
// that copies it out, ScopeOut2 streams into a scope slot of the shared-memory segment placed by
// the engine's frame counter, AudioOut2 streams into an audio stream slot as a ring of frames.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "StorageLayout.h"
#include "synth/plugins/DefineUnit.h"
#include "synth/plugins/DelayFamily.h"
#include "synth/plugins/DelayKernels.h"
#include "synth/plugins/DevLog.h"
#include "synth/server/EngineFrames.h"
#include "synth/server/ScopeBuffers.h"
#include "synth/server/StorageBase.h"
#include "synth/server/UnitBuffer.h"
#include "synth/server/World.h"

// The writer of one scope slot: appends frames so that frame k of the slot holds engine frame
// startFrame + k (modulo the slot's capacity). A co-located peer reads the slot while it is written,
// so the samples are stored before framesWritten moves on.
namespace detail_shm_scope {

// One channel of a block: its samples, stepped by `stride` (0 repeats one value).
struct channel_view {
    const float* samples;
    int stride;
    float at(uint32_t i) const { return samples[static_cast<size_t>(i) * static_cast<size_t>(stride)]; }
};

struct shm_scope_stream_writer {
    void* slot;  // the claimed slot's header; null writes nothing

    void write(channel_view c0, channel_view c1, uint32_t n, uint64_t engineFrame)
    {
        if (!slot || n == 0)
            return;
        auto* header = static_cast<ScopeSlotHeader*>(slot);
        auto* data = reinterpret_cast<float*>(static_cast<uint8_t*>(slot) + kScopeSlotHeaderSize);
        std::atomic_ref<uint64_t> framesWritten(header->framesWritten);
        const uint64_t written = framesWritten.load(std::memory_order_relaxed);
        uint64_t position = 0;
        if (written != 0) {
            const uint64_t start = header->startFrame;
            position = engineFrame > start ? engineFrame - start : written;
        } else {
            header->startFrame = engineFrame;
        }
        // The peer shares the header: a value outside the slot's format falls back to its largest.
        const uint32_t maxFrames = header->maxFrames;
        const uint64_t capacity = (maxFrames >= 1 && maxFrames <= kScopeFramesPerSlot) ? maxFrames : kScopeFramesPerSlot;
        const uint32_t channels = (header->channels == 1 || header->channels == 2) ? header->channels : 2;
        uint64_t frame = position % capacity;
        for (uint32_t i = 0; i < n; ++i) {
            float* out = data + frame * channels;
            out[0] = c0.at(i);
            if (channels == 2)
                out[1] = c1.at(i);
            if (++frame == capacity)
                frame = 0;
        }
        framesWritten.store(position + n, std::memory_order_release);
    }
};

}  // namespace detail_shm_scope

namespace {

using namespace delay_kernels;
using detail_shm_scope::channel_view;

InterfaceTable* ft = nullptr;

channel_view Channel(const Unit* u, int input) { return {u->mInBuf[input], Stride(u, input)}; }

// ---------------------------------------------------------------------------------------------
// ScopeOut: frames into a World buffer, one buffer's worth at a time; a full buffer waits until
// its reader has copied it (the buffer's update counters are level again).

struct ScopeOut : Unit {
    float bufNum;
    SndBuf* buf;
    SndBufUpdateCounter* counters;
    uint32_t framePos;
    uint32_t frameCount;
};

void ScopeOut_next(Unit* u, int n)
{
    auto* unit = static_cast<ScopeOut*>(u);
    World* world = u->mWorld;
    const float bufIn = In0(u, 0);
    if (!(bufIn == unit->bufNum)) {
        if (world->mNumBuffers == 0) {
            ft->fClearUnitOutputs(u, n);
            return;
        }
        unit->bufNum = bufIn;
        const int64_t index = al_float_to_int64_sat(bufIn);
        const int64_t chosen = (index >= 0 && index < world->mNumBuffers) ? index : 0;
        unit->buf = &world->mBuffers[chosen];
        unit->counters = world->mBufferUpdates ? &world->mBufferUpdates[chosen] : nullptr;
    }
    SndBuf* buf = unit->buf;
    if (!HasSamples(buf)) {
        unit->framePos = 0;
        return;
    }
    const int channels = static_cast<int>(u->mNumInputs) - 1;
    if (channels != buf->channels) {
        if (world->mVerbosity >= 0 && !u->mDone)
            ft->fPrint("buffer-writing UGen channel mismatch: numInputs %i, yet buffer has %i channels\n", channels,
                       buf->channels);
        u->mDone = 1;
        ft->fClearUnitOutputs(u, n);
        return;
    }
    const uint32_t frames = static_cast<uint32_t>(buf->frames);
    const uint32_t p = unit->framePos >= frames ? 0 : unit->framePos;
    SndBufUpdateCounter* counters = unit->counters;
    if (counters && counters->reads != counters->writes) {
        unit->framePos = p + static_cast<uint32_t>(n);
        return;
    }
    // From frame p on, wrapping at the end of the buffer as often as the block needs.
    uint32_t frame = p;
    for (int k = 0; k < n; ++k) {
        float* out = buf->data + static_cast<size_t>(frame) * static_cast<size_t>(channels);
        for (int c = 0; c < channels; ++c)
            out[c] = u->mInBuf[1 + c][IsAudio(u, 1 + c) ? k : 0];
        if (++frame == frames)
            frame = 0;
    }
    unit->framePos = p + static_cast<uint32_t>(n);
    unit->frameCount += static_cast<uint32_t>(n);
    if (unit->frameCount >= frames) {
        if (counters)
            counters->writes = counters->reads + 1;
        unit->frameCount = 0;
    }
}

void ScopeOut_Ctor(Unit* u)
{
    auto* unit = static_cast<ScopeOut*>(u);
    unit->bufNum = kUnitBufferNotLookedUp;
    unit->buf = nullptr;
    unit->counters = nullptr;
    unit->framePos = 0;
    unit->frameCount = 0;
    u->mCalcFunc = ScopeOut_next;
}

// ---------------------------------------------------------------------------------------------
// ScopeOut2: one or two signals into a claimed scope slot.

struct ScopeOut2 : Unit {
    ScopeBufferHnd handle;
    detail_shm_scope::shm_scope_stream_writer writer;
};

void ScopeOut2_next(Unit* u, int n)
{
    auto* unit = static_cast<ScopeOut2*>(u);
    const int signals = static_cast<int>(u->mNumInputs) - 3;
    if (signals <= 0)
        return;
    const channel_view first = Channel(u, 3);
    const channel_view second = signals >= 2 ? Channel(u, 4) : first;
    unit->writer.write(first, second, static_cast<uint32_t>(n), g_engine_frames.load(std::memory_order_relaxed));
}

void ScopeOut2_Ctor(Unit* u)
{
    auto* unit = static_cast<ScopeOut2*>(u);
    unit->handle = ScopeBufferHnd{nullptr, nullptr, 0};
    unit->writer.slot = nullptr;
    const auto index = static_cast<uint32_t>(al_float_to_int64_sat(In0(u, 0)));
    const int32_t channels = static_cast<int32_t>(u->mNumInputs) - 3;
    const int32_t maxFrames = al_float_to_int32_sat(In0(u, 1));
    const bool claimed = ft->fGetScopeBuffer(u->mWorld, static_cast<int32_t>(index), channels, maxFrames, unit->handle);
    if (corvel::devLogEnabled()) {
        std::fprintf(stderr, "[scope-diag] ScopeOut2_Ctor: unit=%p scopeNum=%u ch=%u result=%s slot=%p\n",
                     static_cast<void*>(u), index, static_cast<uint32_t>(channels), claimed ? "OK" : "FAIL",
                     unit->handle.internalData);
        std::fflush(stderr);
    }
    if (claimed) {
        unit->writer.slot = unit->handle.internalData;
        u->mCalcFunc = ScopeOut2_next;
        return;
    }
    if (u->mWorld->mVerbosity >= 0 && !u->mDone)
        ft->fPrint("ScopeOut2: Requested scope buffer unavailable! (index: %d, channels: %d)\n",
                   static_cast<int32_t>(index), channels);
    u->mCalcFunc = ft->fClearUnitOutputs;
}

void ScopeOut2_Dtor(Unit* u)
{
    auto* unit = static_cast<ScopeOut2*>(u);
    if (corvel::devLogEnabled()) {
        std::fprintf(stderr, "[scope-diag] ScopeOut2_Dtor: unit=%p internalData=%p data=%p\n", static_cast<void*>(u),
                     unit->handle.internalData, static_cast<void*>(unit->handle.data));
        std::fflush(stderr);
    }
    if (unit->handle.internalData)
        ft->fReleaseScopeBuffer(u->mWorld, unit->handle);
}

// ---------------------------------------------------------------------------------------------
// AudioOut2: one or two signals into an audio stream slot, as a ring of frames counted by
// framesWritten alone.

struct AudioStreamSlotHeader {
    uint32_t active;  // 1 while a writer streams into the slot; set last on activation
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t capacityFrames;
    uint64_t framesWritten;
    uint64_t reserved;
};
static_assert(sizeof(AudioStreamSlotHeader) == kAudioStreamSlotHeaderSize);

constexpr size_t kAudioStreamDataBytes = size_t{kAudioStreamSlotFrames} * kAudioStreamChannels * sizeof(float);

struct AudioOut2 : Unit {
    uint8_t* slot;
    bool activated;
};

void AudioOut2_next(Unit* u, int n)
{
    auto* unit = static_cast<AudioOut2*>(u);
    if (!unit->activated || n <= 0)
        return;
    auto* header = reinterpret_cast<AudioStreamSlotHeader*>(unit->slot);
    auto* data = reinterpret_cast<float*>(unit->slot + kAudioStreamSlotHeaderSize);
    const int signals = std::min(static_cast<int>(u->mNumInputs) - 1, 2);
    std::atomic_ref<uint64_t> framesWritten(header->framesWritten);
    const uint64_t written = framesWritten.load(std::memory_order_relaxed);
    // The header is shared: another writer or process may have changed it under this unit. A
    // channel count or capacity the data area cannot hold falls back to the format's largest, and
    // a channel this unit has no signal for repeats its last one.
    const uint32_t channels = header->channels == 1 ? 1 : 2;
    const uint32_t capacityField = header->capacityFrames;
    const uint64_t capacity =
        (capacityField >= 1 && capacityField <= kAudioStreamSlotFrames) ? capacityField : kAudioStreamSlotFrames;
    channel_view views[2] = {Channel(u, 1), Channel(u, signals >= 2 ? 2 : 1)};
    uint64_t frame = written % capacity;
    for (int i = 0; i < n; ++i) {
        float* out = data + frame * channels;
        for (uint32_t c = 0; c < channels; ++c)
            out[c] = views[c].at(static_cast<uint32_t>(i));
        if (++frame == capacity)
            frame = 0;
    }
    framesWritten.store(written + static_cast<uint64_t>(n), std::memory_order_release);
}

void AudioOut2_Ctor(Unit* u)
{
    auto* unit = static_cast<AudioOut2*>(u);
    unit->activated = false;
    unit->slot = nullptr;
    const auto index = static_cast<uint32_t>(al_float_to_int64_sat(In0(u, 0)));
    const int requested = static_cast<int>(u->mNumInputs) - 1;
    const uint32_t channels = static_cast<uint32_t>(std::clamp(requested, 0, 2));
    if (!g_shm_audio_buffers || requested <= 0 || index >= kAudioStreamSlotCount) {
        if (u->mWorld->mVerbosity >= 0)
            ft->fPrint("AudioOut2: bad params (slot=%u channels=%d) \xE2\x80\x94 skipping\n", index, requested);
        u->mCalcFunc = ft->fClearUnitOutputs;
        return;
    }
    unit->slot = g_shm_audio_buffers + size_t{index} * kAudioStreamSlotSize;
    auto* header = reinterpret_cast<AudioStreamSlotHeader*>(unit->slot);
    header->channels = channels;
    header->sampleRate = static_cast<uint32_t>(al_float_to_int64_sat(u->mRate->mSampleRate));
    header->capacityFrames = kAudioStreamSlotFrames;
    header->framesWritten = 0;
    std::memset(unit->slot + kAudioStreamSlotHeaderSize, 0, kAudioStreamDataBytes);
    // Active last: a peer that sees it also sees the header and the cleared data.
    std::atomic_ref<uint32_t>(header->active).store(1, std::memory_order_release);
    unit->activated = true;
    u->mCalcFunc = AudioOut2_next;
}

void AudioOut2_Dtor(Unit* u)
{
    auto* unit = static_cast<AudioOut2*>(u);
    if (!unit->activated)
        return;
    auto* header = reinterpret_cast<AudioStreamSlotHeader*>(unit->slot);
    std::atomic_ref<uint32_t>(header->active).store(0, std::memory_order_release);
}

}  // namespace

void DefineScopeUnits(InterfaceTable* table)
{
    ft = table;
    DefineUnit(ft, "ScopeOut", sizeof(ScopeOut), ScopeOut_Ctor, nullptr, {1, 0});
    DefineUnit(ft, "ScopeOut2", sizeof(ScopeOut2), ScopeOut2_Ctor, ScopeOut2_Dtor, {3, 0});
    DefineUnit(ft, "AudioOut2", sizeof(AudioOut2), AudioOut2_Ctor, AudioOut2_Dtor, {1, 0});
}
