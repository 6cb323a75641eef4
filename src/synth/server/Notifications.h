#pragma once

// Node events, triggers and unit replies. The writers run on the audio thread, often inside a
// unit's calculation, so they only copy a record into one of the World's three queues; the flush
// after the block turns the records into OSC messages for every client registered with "/notify".

#include <cstddef>
#include <cstdint>

struct World;
struct Node;

// The event a NodeEndMsg reports; the value is the record's mState.
enum NodeState : int32_t {
    kNode_Go = 0,    // "/n_go": created and placed
    kNode_End = 1,   // "/n_end": freed, or gave up its ID
    kNode_On = 2,    // "/n_on": resumed
    kNode_Off = 3,   // "/n_off": paused
    kNode_Move = 4,  // "/n_move": moved
    kNode_Info = 5,  // "/n_info": a client asked about it
};

// Mirror-only event, never queued: the node is about to leave its place in its group (it is
// still linked), so that the mirror joins its neighbours as the tree is about to.
inline constexpr int32_t kNode_MirrorUnlink = 16;

// The shared node-tree mirror lives with the bridge, which the core must not call. The bridge
// installs this hook while its storage block is bound; the core calls it for kNode_Go (add),
// kNode_End (remove the node's ID), kNode_Move (re-link) and kNode_MirrorUnlink, for every node
// whatever its ID. A node that takes a server-chosen ID in place of its own ends under the old
// one and starts under the new one; a synth freed while held leaves the mirror when it leaves
// the tree, and its late end comes when the World's table no longer holds it under its ID.
using NodeMirrorHook = void (*)(Node* node, int32_t state);
extern NodeMirrorHook gNodeMirrorHook;

// How every client hears a notice (the flush's messages, "/d_removed"). The bridge installs a
// function that hands the notice over once for all of them, so that what waits to go out does not
// grow with the clients; null: each client is sent its own copy. Audio thread.
using NoticeToClientsFn = void (*)(World* world, const char* packet, int32_t size);
extern NoticeToClientsFn gNoticeToClients;

// Updates the mirror, then queues the event. Nodes with negative (server-chosen) IDs produce no
// message except "/n_info". A queue whose overflow is full too refuses the event; the flush
// reports it.
void Node_StateMsg(Node* node, int32_t state);

// Queues a "/tr" with the node's ID; refused as a node event is.
void Node_SendTrigger(Node* node, int triggerID, float value);

// Queues a reply sent to the address text with the node's ID, the reply ID and the values. The
// text and the values are copied into one real-time pool block. A reply that could not fit in a
// notification packet, an exhausted pool and a full queue (its overflow full too) each drop it,
// logging the first five drops of each kind in the life of the process.
void Node_SendReply(Node* node, int replyID, const char* cmdName, int numArgs, const float* values);

// Records of each kind that a block keeps beyond what its queue's ring holds: room for every node
// of the World to end and as many to start in one block (a "stop all" and a new start), and never
// less than 15,360, so that a block carries at least 16,383 notifications of each kind.
int64_t Notifications_OverflowRecords(uint32_t maxNodes);

// Bytes of the overflow storage of the three queues for a World of `maxNodes` nodes.
uint64_t Notifications_OverflowBytes(uint32_t maxNodes);

// Bytes of a notification packet.
constexpr size_t kNotificationPacketSize = 8192;

// Sends every queued record to the clients: all triggers, then all unit replies, then all node
// events, each queue oldest first. Returns the messages lost since the last flush: each record a
// full queue refused, once for every client it would have reached. Never throws.
uint64_t Notifications_Flush(World* world);
