/*
 * Fills a table of function pointers with the bridge's real entry points, through which the engine
 * host's audio thread reaches the World. The small wrappers look at `g_world` on each call, so the
 * table may be built before a World exists.
 */
#include "native/AudioBridgeOps.h"

#include "AudioProcessor.h"
#include "EngineCore.h"
#include "synth/server/NativeStats.h"
#include "synth/server/World.h"

namespace {

void tick(int numOutputs, int numInputs, double ntpSeconds) { al_tick(numOutputs, numInputs, ntpSeconds); }
// Without a World the pool is null and the three counts below are 0, so a loop bounded by them
// touches no bus.
float* busPool() { return g_world ? g_world->mAudioBuses : nullptr; }
int busCount() { return g_world ? static_cast<int>(g_world->mNumAudioBuses) : 0; }
int numOutputBuses() { return g_world ? static_cast<int>(g_world->mNumOutputBuses) : 0; }
int numInputBuses() { return g_world ? static_cast<int>(g_world->mNumInputBuses) : 0; }
void publishLoad(int average, int peak, uint32_t overruns) {
    World_PublishAudioLoad(average, peak, static_cast<int32_t>(overruns));
}

}  // namespace

AudioBridgeOps realAudioBridgeOps() {
    // Members start out null, so one added to the struct must be set here as well.
    AudioBridgeOps ops;
    ops.init = al_init;
    ops.tick = tick;
    ops.audioOut = al_audio_out;
    ops.audioIn = al_audio_in;
    ops.busPool = busPool;
    ops.busCount = busCount;
    ops.numOutputBuses = numOutputBuses;
    ops.numInputBuses = numInputBuses;
    ops.publishLoad = publishLoad;
    ops.flushIngress = al_ingress_flush_request;
    ops.clearScheduler = clear_scheduler;
    return ops;
}
