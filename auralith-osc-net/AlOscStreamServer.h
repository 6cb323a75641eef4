// The stream server behind the AlOscStream handle: an accept thread, one reader thread per
// connection that cuts frames and hands payloads to the host, and one writer thread per
// connection that drains that connection's own bounded send queue, so a peer that stops
// reading can delay nobody but itself and a send never blocks its caller.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace auralith_osc_net::stream {

using PacketFn = void (*)(void* ctx, uint32_t connId, const uint8_t* data, uint32_t len);
using ClosedFn = void (*)(void* ctx, uint32_t connId);
using AnswersOwedFn = bool (*)(void* ctx, uint32_t connId);

// A frame still incomplete this long after its first bytes arrived drops the connection: a peer
// that sends part of a frame and then nothing would otherwise hold a connection slot for ever.
inline constexpr std::chrono::milliseconds kIncompleteFrameTimeout{10000};
// Bytes that may wait in one connection's send queue behind the frames being written. A frame
// that finds the queue empty is always taken, whatever its size. This alone decides when a peer
// that does not read is dropped: its writer waits for it as long as the connection is open (a
// Unix socket's buffer fills after a few hundred small frames, a pause of a second or two).
inline constexpr uint64_t kSendQueueLimitBytes = 4u << 20;
// Notices (what nobody asked for, such as the triggers of synths) give way to answers: one is
// queued only while the queue, notices and answers alike, stays within half the limit, and is
// otherwise dropped for that connection alone. Notices that come faster than the peer reads so
// never take the queue near the limit that closes the connection, and the other half is the
// answers'. Half the limit still holds tens of thousands of notices, so a burst of them (one
// command's node notifications, which the host keeps up to 1 MiB of) reaches a peer that keeps up.
inline constexpr uint64_t kNoticeQueueLimitBytes = kSendQueueLimitBytes / 2;
// The writer sends what waits in few calls: the frames at the head of the queue, in order, up to
// this many bytes in one write (a larger frame goes alone).
inline constexpr size_t kWriteBatchBytes = 64 * 1024;

// How long a connection whose peer has stopped writing is kept open for answers still owed. A
// client that writes its commands and then shuts its writing side waits for their answers; what
// never comes (a bundle timed far ahead, work that never ends) must not hold the connection and
// its slot for ever.
inline constexpr std::chrono::milliseconds kHalfClosedAnswerLimit{60000};
// How often, while answers are owed, the host is asked again whether they still are.
inline constexpr std::chrono::milliseconds kHalfClosedPoll{10};
// Connections whose peer has stopped writing take no place under the cap: they only wait for
// their answers, and must not keep new clients out (a bundle timed far ahead holds one for up to
// the limit above). So many of them may be kept beyond the cap; past that they take places too,
// which bounds the threads and descriptors they hold.
inline constexpr size_t kHalfClosedBeyondTheCap = 256;

enum class SocketKind { Tcp, Unix };

struct ServerConfig {
  void* ctx = nullptr;
  PacketFn onPacket = nullptr;
  ClosedFn onClosed = nullptr;
  // Asked once the peer has stopped writing, then every kHalfClosedPoll while true; null owes
  // nothing beyond what is queued.
  AnswersOwedFn answersOwed = nullptr;
  uint32_t maxConns = 1;
  SocketKind kind = SocketKind::Tcp;
  std::chrono::milliseconds halfClosedLimit = kHalfClosedAnswerLimit;
};

// Outcome of one write: bytes written, or the errno that stopped it.
struct WriteResult {
  size_t written = 0;
  int error = 0;
};

// The sending side of one connection's socket.
class ConnWriter {
 public:
  virtual ~ConnWriter() = default;
  // Blocks until some bytes went out; a shutdown ends the wait with an error.
  virtual WriteResult write_some(const uint8_t* data, size_t len) = 0;
  virtual void shutdown_both() = 0;
};

// Writes on its own descriptor (a duplicate of the connection's socket), closed with it.
class SocketConnWriter final : public ConnWriter {
 public:
  explicit SocketConnWriter(int fd) : fd_(fd) {}
  ~SocketConnWriter() override;
  SocketConnWriter(const SocketConnWriter&) = delete;
  SocketConnWriter& operator=(const SocketConnWriter&) = delete;

  WriteResult write_some(const uint8_t* data, size_t len) override;
  void shutdown_both() override;

 private:
  int fd_;
};

// Writes all n bytes (one frame, or the frames of one batch) with as few calls as the writer
// allows. An interrupted call is repeated at most three times per write; a fourth interruption,
// a write of zero bytes or any other error fails, with the error's text as the result.
std::optional<std::string> write_frame(ConnWriter& writer, const uint8_t* data, size_t n);

// One admitted connection as seen by senders. `mutex` guards the queue, `writing` and `closed`;
// the writer object itself is only used for calls that are safe from any thread. `wake` is
// waited on by the writer (for frames) and, once the peer has stopped writing, by the reader
// (for the queue to be written out), so it is always notified to all.
struct Connection {
  explicit Connection(std::unique_ptr<ConnWriter> w) : writer(std::move(w)) {}

  std::mutex mutex;
  std::condition_variable wake;
  std::unique_ptr<ConnWriter> writer;
  std::deque<std::vector<uint8_t>> waiting;
  uint64_t waitingBytes = 0;
  // A frame taken off the queue is being written.
  bool writing = false;
  bool closed = false;
};

// Marks the connection closed, shuts its socket down both ways (which ends its reader) and
// wakes its writer thread. Idempotent.
void close_connection(Connection& conn);

// What a frame sent to a connection is: an answer, or a notice, which gives way to answers.
enum class FrameKind { Answer, Notice };

// What became of a frame given to a connection's queue.
enum class Queued {
  Yes,
  // A notice dropped for this connection: the queue holds kNoticeQueueLimitBytes.
  NoticeDropped,
  // An answer the queue has no room for: the peer is not reading, and the connection must go.
  QueueFull,
  Closed,
};

// Frames `len` payload bytes at the end of the connection's queue, by the limits of its kind;
// `waitingBytes` (when given) is set to what waited before it.
Queued queue_frame(Connection& conn, const uint8_t* data, uint32_t len, FrameKind kind,
                   uint64_t* waitingBytes = nullptr);

// The writer's next write: waits for frames, then moves those at the head of the queue into
// `batch`, oldest first, up to kWriteBatchBytes (a larger frame alone), and marks the connection
// as writing. False once the connection is closed. A `batch` with room for kWriteBatchBytes
// takes them without allocating.
bool take_batch(Connection& conn, std::vector<uint8_t>& batch);

struct ReaderThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// State shared by the server handle, the accept thread and every reader. Lock order: the
// table mutex may be held while a connection's mutex is taken, never the other way round.
struct Shared {
  std::mutex tableMutex;
  std::unordered_map<uint32_t, std::shared_ptr<Connection>> table;
  // The connections of the table whose peer has stopped writing (under the table mutex).
  std::unordered_set<uint32_t> stoppedWriting;
  // Notified (under the table mutex) when a connection leaves the table or its peer stops
  // writing: the accept thread, which takes no new connection while every place is taken, looks
  // again.
  std::condition_variable placeFreed;
  std::mutex readersMutex;
  std::vector<ReaderThread> readers;
  std::atomic<uint32_t> nextId{1};
  std::atomic<bool> stop{false};
};

class StreamServerImpl {
 public:
  virtual ~StreamServerImpl() = default;
  // Queues one frame for one connection; false when the id is unknown, the connection is
  // closing or its queue overflowed (which drops the connection).
  virtual bool send(uint32_t connId, const uint8_t* data, uint32_t len) = 0;
  // Queues one notice for one connection, which drops it when its queue holds
  // kNoticeQueueLimitBytes (NoticeDropped) and is never dropped for it.
  virtual Queued send_notice(uint32_t connId, const uint8_t* data, uint32_t len) = 0;
  virtual uint16_t port() const = 0;
};

class SocketServer final : public StreamServerImpl {
 public:
  SocketServer(std::optional<std::string> socketPath, uint16_t port);
  // Stops the server: every connection is shut down and every thread joined, without
  // onClosed calls or log lines; a Unix-stream socket file is removed.
  ~SocketServer() override;
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  bool send(uint32_t connId, const uint8_t* data, uint32_t len) override;
  Queued send_notice(uint32_t connId, const uint8_t* data, uint32_t len) override;
  uint16_t port() const override { return port_; }

  // Hands the listening socket to a new accept thread; false (socket closed) when no thread
  // can be started.
  bool start_accepting(int listenFd, const ServerConfig& config);

 private:
  Queued queue(uint32_t connId, const uint8_t* data, uint32_t len, FrameKind kind);

  std::optional<std::string> socketPath_;
  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> acceptThread_;
  uint16_t port_;
};

// Serves a bound, listening, non-blocking socket, which the server then owns. Null when the
// accept thread cannot be started (the socket is closed; a socket file is removed).
std::unique_ptr<SocketServer> start_socket_server(int listenFd, const ServerConfig& config,
                                                  std::optional<std::string> socketPath,
                                                  uint16_t port);

// Whether a new connection may be admitted: fewer than maxConns connections whose peer still
// writes, and room for it beside those kept for their answers. Called with the table mutex held.
bool has_free_place(const Shared& shared, uint32_t maxConns);

// Takes connections off the listening socket while a place is free. While every place is taken
// the listening socket is not read: new connections wait in the system's listen queue, their
// bytes unread, until a connection ends or its peer stops writing.
void run_accept(std::shared_ptr<Shared> shared, ServerConfig config, int listenFd);

// Joins the readers that have finished, leaving running ones in the list.
void reap_finished_readers(Shared& shared);

}  // namespace auralith_osc_net::stream
