#pragma once

#include <cstddef>
#include <cstdint>

struct World;

// What buffer_get_info reports about one buffer.
struct buffer_info_t {
    uint32_t bufnum;
    int32_t frames;
    int32_t channels;
    double sampleRate;
};
static_assert(offsetof(buffer_info_t, sampleRate) == 16, "readers expect the sample rate at byte 16");

// Entry points through which host code installs, fills and inspects sound buffers directly.
// They run on the thread that owns the World at the time (the audio thread), log their
// reasons through al_log, and return -1 without changing anything when they refuse.

// Makes buffer bufnum refer to caller-owned interleaved frames, in both copies of the buffer,
// and counts the replacement. With skipGuardFrames the samples begin 3 frames after data,
// leaving room for guard frames. The caller keeps the memory alive while the buffer uses it.
int buffer_set_data(World* world, int bufnum, float* data, int frames, int channels, double sampleRate,
                    bool skipGuardFrames);

// Copies frames of interleaved caller data into buffer bufnum from startFrame on, cutting what
// would run past the buffer's end. The buffer's record is not changed.
int buffer_read_data(World* world, int bufnum, const float* data, int frames, int channels, int startFrame,
                     double sampleRate);

int buffer_get_info(World* world, int bufnum, buffer_info_t* info);
