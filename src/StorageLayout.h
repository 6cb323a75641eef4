// Byte map of the storage block and the formats of the records in its rings.
//
// Constants and record shapes only: the core library (the segment, the scope slots, the native
// statistics) includes this header without linking the bridge. A co-located peer maps the same
// bytes, so every offset here is a published interface and every multi-byte value is stored
// little-endian (the host's order).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Regions (offsets from the start of the storage block) -------------------------------------
inline constexpr uint32_t kInRingOffset = 0x000000;
inline constexpr uint32_t kInRingSize = 0xC0000;
inline constexpr uint32_t kOutRingOffset = 0x0C0000;
inline constexpr uint32_t kOutRingSize = 0x20000;
inline constexpr uint32_t kNrtLaneOffset = 0x0E0000;
inline constexpr uint32_t kNrtLaneSize = 0x10000;
inline constexpr uint32_t kControlBlockOffset = 0x0F0000;
inline constexpr uint32_t kControlBlockSize = 0x30;
inline constexpr uint32_t kMetricsOffset = 0x0F0030;
inline constexpr uint32_t kMetricsSize = 0xD0;
inline constexpr uint32_t kMetricsWordCount = kMetricsSize / 4;
inline constexpr uint32_t kNodeTreeOffset = 0x0F0100;
inline constexpr uint32_t kNodeTreeSize = 0x12010;
inline constexpr uint32_t kNodeTreeHeaderSize = 0x10;
inline constexpr uint32_t kNodeTreeEntrySize = 0x48;
inline constexpr uint32_t kNodeTreeDefNameBytes = 32;
inline constexpr uint32_t kNodeTreeEntryCount = 1024;
inline constexpr uint32_t kNtpStartTimeOffset = 0x102110;
inline constexpr uint32_t kNtpStartTimeSize = 8;
inline constexpr uint32_t kDriftOffsetOffset = 0x102118;
inline constexpr uint32_t kDriftOffsetSize = 4;
inline constexpr uint32_t kGlobalOffsetOffset = 0x10211C;
inline constexpr uint32_t kGlobalOffsetSize = 4;
inline constexpr uint32_t kClockStateOffset = 0x102120;
inline constexpr uint32_t kClockStateSize = 0x20;
inline constexpr uint32_t kAudioStreamOffset = 0x102140;
inline constexpr uint32_t kAudioStreamSize = 0x177080;
inline constexpr uint32_t kAudioStreamSlotHeaderSize = 32;
inline constexpr uint32_t kAudioStreamSlotFrames = 48000;
inline constexpr uint32_t kAudioStreamChannels = 2;
inline constexpr uint32_t kAudioStreamSlotCount = 4;
inline constexpr uint32_t kAudioStreamSlotSize = 0x5DC20;
inline constexpr uint32_t kUnreadWordOffset = 0x2791C0;
inline constexpr uint32_t kUnreadWordSize = 4;
inline constexpr uint32_t kWorldOptionsOffset = 0x2791C4;
inline constexpr uint32_t kWorldOptionsSize = 0x48;
inline constexpr uint32_t kScopeOffset = 0x279210;
inline constexpr uint32_t kScopeSize = 0x400420;
inline constexpr uint32_t kScopeHeaderSize = 32;
inline constexpr uint32_t kScopeSlotSize = 0x20020;
inline constexpr uint32_t kScopeSlotCount = 32;
inline constexpr uint32_t kScopeFramesPerSlot = 0x4000;
inline constexpr uint32_t kScopeSlotHeaderSize = 32;
inline constexpr uint32_t kScopeChannelsPerSlot = 2;
inline constexpr uint32_t kNativeStatsOffset = 0x679630;
inline constexpr uint32_t kNativeStatsSize = 0x30;
inline constexpr uint32_t kSampleClockOffset = 0x679660;
inline constexpr uint32_t kSampleClockSize = 0x20;
inline constexpr uint32_t kStorageBlockSize = 0x679680;

// ---- Ring records --------------------------------------------------------------------------------
inline constexpr uint32_t kRecordMagic = 0xDEADBEEF;
inline constexpr uint32_t kWrapMarker = 0xBADDCAFE;
inline constexpr uint32_t kRingHeaderSize = 16;    // magic, length, sequence, caller id
inline constexpr uint32_t kEgressHeaderSize = 20;  // the same plus the egress route
// The OUT-ring route reserved for the core's "/auralith/buffer/freed" (caller id 0): the only
// message that makes the host free memory, so nothing a client or a unit sends can use it.
inline constexpr uint32_t kEgressRouteBufferFreed = 7;
// The OUT-ring routes of the World's notices to its subscribers (caller id 0): a notice, which the
// gateway sends to each subscriber of the last list, and that list of subscribers' caller ids,
// written before the first notice that goes to others than the one before.
inline constexpr uint32_t kEgressRouteWorldNotice = 9;
inline constexpr uint32_t kEgressRouteWorldSubscribers = 10;
// What peers are told an IN payload may hold (ring size minus the header). The real limit is
// lower: a writer keeps one byte free and pads to 4, so the largest accepted payload is 0xBFFEC.
inline constexpr uint32_t kPublishedMaxInPayload = kInRingSize - kRingHeaderSize;
inline constexpr uint32_t kNrtMaxPayload = 8188;
inline constexpr uint32_t kScheduledMessageMax = 0x80000;
inline constexpr uint32_t kSchedulerCapacity = 512;

// Header of every IN-ring, control-forward and command-plane record.
struct RingRecordHeader {
  uint32_t magic;
  uint32_t length;  // header + payload, without the zero fill
  uint32_t sequence;
  uint32_t callerId;
};
static_assert(sizeof(RingRecordHeader) == kRingHeaderSize);

// Header of every OUT-ring and NRT-egress record.
struct EgressRecordHeader {
  uint32_t magic;
  uint32_t length;  // payload + 20
  uint32_t sequence;
  uint32_t callerId;
  uint32_t route;
};
static_assert(sizeof(EgressRecordHeader) == kEgressHeaderSize);

constexpr uint64_t align4(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

// ---- Control words -------------------------------------------------------------------------------
// Heads and tails are byte offsets inside their ring. A peer can write these words, so every user
// checks them against the ring size before trusting them.
struct ControlBlock {
  uint32_t inHead;
  uint32_t inTail;
  uint32_t outHead;
  uint32_t outTail;
  uint32_t nrtHead;
  uint32_t nrtTail;
  uint32_t inSequence;
  uint32_t outSequence;
  uint32_t nrtSequence;
  uint32_t statusFlags;
  // Kept at 0. The IN writers' lock lives in process memory, where a peer cannot take or break it.
  uint32_t inLock;
  uint32_t reserved;
};
static_assert(sizeof(ControlBlock) == kControlBlockSize);

inline constexpr uint32_t kStatusOutDropped = 1u << 0;
inline constexpr uint32_t kStatusWorldFailed = 1u << 2;
inline constexpr uint32_t kStatusInCorrupt = 1u << 3;

// ---- Performance counters ------------------------------------------------------------------------
struct PerformanceMetrics {
  uint32_t processCount;
  uint32_t messagesProcessed;
  uint32_t messagesDropped;
  uint32_t schedulerDepth;
  uint32_t schedulerPeakDepth;
  uint32_t schedulerDropped;
  uint32_t sequenceGaps;
  uint32_t reserved28;
  uint32_t lateCount;
  uint32_t packetsIn;
  uint32_t bytesIn;
  uint32_t outMessages;
  uint32_t outBytes;
  uint32_t reserved52;
  uint32_t corruptEvents;
  uint32_t debugMessages;
  uint32_t debugBytes;
  uint32_t inUsage;
  uint32_t outUsage;
  uint32_t nrtUsage;
  uint32_t inPeak;
  uint32_t outPeak;
  uint32_t nrtPeak;
  uint32_t maxLateMs;
  uint32_t lastLateMs;
  uint32_t lastLateBlock;
  uint32_t reserved104;
  uint32_t linkPeers;
  uint32_t linkTempoMilli;
  uint32_t linkBeatCenti;
  uint32_t linkPhaseCenti;
  uint32_t linkPlaying;
  uint32_t linkAudioInputChannels;
  uint32_t linkAudioInputRate;
  uint32_t linkAudioUnderruns;
  uint32_t linkAudioBufferedMs;
  uint32_t linkAudioRateDeviationPpm;
  uint32_t linkAudioPublishing;
  uint32_t linkAudioSinks;
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t versionPatch;
  uint32_t sampleRate;
  uint32_t blockSize;
  uint32_t numOutputs;
  uint32_t numInputs;
  uint32_t clockTempoMilli;
  uint32_t clockBeatCenti;
  uint32_t clockPhaseCenti;
  uint32_t clockPlaying;
  uint32_t reserved200;
  uint32_t reserved204;
};
static_assert(sizeof(PerformanceMetrics) == kMetricsSize);

// ---- WORLD_OPTIONS words (byte offsets inside the region) ----------------------------------------
inline constexpr uint32_t kWorldOptNumBuffers = 0x00;
inline constexpr uint32_t kWorldOptMaxNodes = 0x04;
inline constexpr uint32_t kWorldOptMaxSynthDefs = 0x08;
inline constexpr uint32_t kWorldOptWireBufs = 0x0C;
inline constexpr uint32_t kWorldOptAudioBuses = 0x10;
inline constexpr uint32_t kWorldOptInputs = 0x14;
inline constexpr uint32_t kWorldOptOutputs = 0x18;
inline constexpr uint32_t kWorldOptControlBuses = 0x1C;
inline constexpr uint32_t kWorldOptBlockLength = 0x20;
inline constexpr uint32_t kWorldOptRealTimeMemoryKB = 0x24;
inline constexpr uint32_t kWorldOptRandomGenerators = 0x28;
inline constexpr uint32_t kWorldOptLoadSynthDefs = 0x34;
inline constexpr uint32_t kWorldOptSampleRate = 0x38;
inline constexpr uint32_t kWorldOptVerbosity = 0x3C;
inline constexpr uint32_t kWorldOptSharedMemoryNumber = 0x44;

// ---- The published map ---------------------------------------------------------------------------
inline constexpr uint32_t kBufferLayoutWords = 51;
inline constexpr uint32_t BUFFER_LAYOUT[kBufferLayoutWords] = {
    kInRingOffset, kInRingSize,
    kOutRingOffset, kOutRingSize,
    kNrtLaneOffset, kNrtLaneSize,
    kControlBlockOffset, kControlBlockSize,
    kMetricsOffset, kMetricsSize,
    kNodeTreeOffset, kNodeTreeSize,
    kNodeTreeHeaderSize, kNodeTreeEntrySize, kNodeTreeDefNameBytes, kNodeTreeEntryCount,
    kNtpStartTimeOffset, kNtpStartTimeSize,
    kDriftOffsetOffset, kDriftOffsetSize,
    kGlobalOffsetOffset, kGlobalOffsetSize,
    kClockStateOffset, kClockStateSize,
    kAudioStreamOffset, kAudioStreamSize,
    kAudioStreamSlotHeaderSize, kAudioStreamSlotFrames, kAudioStreamChannels,
    48000,  // published for peers; nothing in the server reads it
    kUnreadWordOffset, kUnreadWordSize,
    kWorldOptionsOffset, kWorldOptionsSize,
    kScopeOffset, kScopeSize,
    kScopeHeaderSize, kScopeSlotSize, kScopeSlotCount, kScopeFramesPerSlot, kScopeSlotHeaderSize,
    kScopeChannelsPerSlot,
    kSampleClockOffset, kSampleClockSize,
    kStorageBlockSize,
    kPublishedMaxInPayload,
    kRecordMagic,
    kWrapMarker,
    kScheduledMessageMax,
    kSchedulerCapacity,
    255,  // published for peers; nothing in the server reads it
};
