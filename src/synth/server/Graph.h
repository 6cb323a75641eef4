#pragma once

#include "synth/server/Node.h"

#include <cstddef>
#include <cstdint>

struct World;
struct GraphDef;
struct Unit;
struct Wire;
struct Rate;
struct RandGen;
struct SndBuf;
struct ReplyAddress;
struct al_msg_iter;
struct QueuedUnitCmd;

// A synth: one real-time pool block holding this record, then its unit list, wires, calculated
// unit list, control values, audio bus offsets, mapped-control pointers, control rates and the
// units themselves, laid out with the sizes its definition computed.
struct Graph {
    Node mNode;
    int32_t mRefCount;         // 1 from creation, +1 per asynchronous unit command holding it
    uint16_t mNumSubBlocks;    // calculation passes per World block
    uint16_t mSubBlockIndex;   // pass being calculated
    uint32_t mFlags;           // kGraphFlag_*
    Rate* mFullRate;           // the World's audio Rate, or the synth's own
    Rate* mControlRate;        // the World's control Rate, or the synth's own
    uint32_t mNumWires;
    uint32_t mNumControls;
    Wire* mWires;
    float* mControls;
    float** mMapControls;      // where each control is read: its own slot, or a bus
    int32_t* mAudioBusOffsets; // audio bus each control is mapped to, -1 at creation
    int32_t* mControlRates;    // kControlRate_*
    uint32_t mNumUnits;
    uint32_t mNumCalcUnits;    // units of control or audio rate
    Unit** mUnits;             // all units in definition order
    Unit** mCalcUnits;         // the calculated units in definition order
    int32_t mSampleOffset;     // World's mSampleOffset at creation
    float mSubsampleOffset;
    RandGen* mRandGen;
    Unit* mLocalAudioBusUnit;
    Unit* mLocalControlBusUnit;
    SndBuf* mLocalSndBufs;
    int32_t mNumLocalBufs;
    int32_t mMaxLocalBufs;
    QueuedUnitCmd* mPendingUnitCmds; // unit commands waiting for construction
};

enum : uint32_t {
    kGraphFlag_OwnBlockSize = 1u << 0,
    kGraphFlag_Upsampled = 1u << 1,
};

enum : int32_t {
    kControlRate_Own = 0,
    kControlRate_ControlBus = 1,
    kControlRate_AudioBus = 2,
};

// Creates a synth of the definition, not yet linked into a group, and applies the creation
// arguments left in args (null: none) as "/s_new" (pairs) or "/s_newargs" (not pairs) pass them.
// Returns 0, Node_New's code (15, 16, 17, 19), 19 when the pool can't hold the synth's own Rates,
// or 1 when an audio-rate output has no room in the World's wire-buffer space.
int32_t Graph_New(World* world, GraphDef* def, int32_t id, al_msg_iter* args, Graph** outGraph, bool pairs);

// Runs the unit constructors now. False when every unit was done at once and the synth ended.
bool Graph_InitUnits(Graph* graph);

// Calc functions; they take the synth as the Node it begins with.
void Graph_FirstCalc(Node* node);      // units not constructed yet
void Graph_NullFirstCalc(Node* node);  // paused before construction
void Graph_Calc(Node* node);           // running
void Graph_CalcTrace(Node* node);      // running, tracing this block

// Logs the next block's calculation, unit by unit.
void Graph_Trace(Graph* graph);

// A control's own stored value (even while it is mapped). Returns 0, or 8 when out of range.
int32_t Graph_GetControl(Graph* graph, uint32_t index, float* outValue);
int32_t Graph_GetControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, float* outValue);

// Sets a control and ends its mapping; out-of-range controls are passed over.
void Graph_SetControl(Graph* graph, uint32_t index, float value);
void Graph_SetControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, float value);

// Maps a control to a control bus / the first sample of an audio bus; bus < 0 ends the
// mapping, a bus beyond the World's changes nothing.
void Graph_MapControl(Graph* graph, uint32_t index, int32_t bus);
void Graph_MapControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, int32_t bus);
void Graph_MapAudioControl(Graph* graph, uint32_t index, int32_t bus);
void Graph_MapAudioControl(Graph* graph, int32_t hash, const int32_t* name, uint32_t index, int32_t bus);

// Holds a "/u_cmd" (its whole argument bytes) until the units are constructed. A null reply
// address replies to nobody.
void Graph_QueueUnitCmd(Graph* graph, int32_t size, const char* data, ReplyAddress* replyAddress);

// References held by asynchronous unit commands; the release that reaches 0 destroys the synth.
void Graph_AddRef(Graph* graph);
void Graph_Release(Graph* graph);

// Frees the synth as a node. While other references are held it only leaves its group and the
// node table; its memory and "/n_end" wait for the last release.
void Graph_Delete(Graph* graph);

bool Graph_HasParent(Graph* graph);
