#include "auralith-osc-net/AlOscStreamServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "auralith-osc-net/AlOscStreamFrame.h"
#include "auralith-osc-net/OscNetLog.h"

namespace auralith_osc_net::stream {
namespace {

constexpr std::chrono::milliseconds kAcceptPause{20};
constexpr std::chrono::seconds kAdmissionNotesEvery{1};
constexpr std::chrono::milliseconds kReadTimeout{100};
constexpr size_t kReadBlockBytes = 8192;
constexpr int kMaxInterruptedRetries = 3;

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Takes the connection out of the table and shuts it down, unless someone already did; its
// place goes to the next connection waiting.
void drop_connection(Shared& shared, uint32_t id) {
  std::lock_guard<std::mutex> table(shared.tableMutex);
  auto it = shared.table.find(id);
  if (it == shared.table.end()) return;
  std::shared_ptr<Connection> conn = std::move(it->second);
  shared.table.erase(it);
  shared.stoppedWriting.erase(id);
  shared.placeFreed.notify_all();
  close_connection(*conn);
}

void write_queued_frames(Shared& shared, uint32_t id, Connection& conn) {
  // Small frames (a notice is a few dozen bytes) leave many to a write, not one.
  std::vector<uint8_t> batch;
  batch.reserve(kWriteBatchBytes);
  while (take_batch(conn, batch)) {
    const std::optional<std::string> error = write_frame(*conn.writer, batch.data(), batch.size());
    if (!error) continue;
    {
      // A write cut short by our own shutdown (peer gone, server stopping) is no news.
      std::lock_guard<std::mutex> lock(conn.mutex);
      conn.writing = false;
      if (conn.closed) return;
    }
    if (!shared.stop.load()) {
      osc_log("stream conn %u dropped \u2014 reply write failed: %s", id, error->c_str());
    }
    drop_connection(shared, id);
    return;
  }
}

void run_writer(std::shared_ptr<Shared> shared, uint32_t id, std::shared_ptr<Connection> conn) {
  osc_name_current_thread("al-osc-write");
  try {
    write_queued_frames(*shared, id, *conn);
  } catch (...) {
    // Only an allocation can throw here; the connection cannot go on without its writer.
    drop_connection(*shared, id);
  }
}

// How reading a connection ended: the reason to log, empty for a quiet end; whether the peer
// ended its stream (it stopped writing, and may still be reading).
struct ReadEnd {
  std::string reason;
  bool peerStoppedWriting = false;
};

// Reads until the connection ends.
ReadEnd read_frames(const Shared& shared, const ServerConfig& config, int fd, uint32_t id) {
  using Clock = std::chrono::steady_clock;
  FrameReader frames;
  uint8_t block[kReadBlockBytes];
  // When the frame now being received began; set only while one is incomplete.
  std::optional<Clock::time_point> frameBegan;
  while (!shared.stop.load()) {
    // Reads time out every 100 ms, so a peer that went silent in mid-frame is noticed here.
    if (frameBegan && Clock::now() - *frameBegan >= kIncompleteFrameTimeout) {
      return {"frame incomplete for " + std::to_string(kIncompleteFrameTimeout.count() / 1000) + " s"};
    }
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) continue;
      return {"read failed: " + osc_os_error_text(err)};
    }
    if (n == 0) return {{}, true};
    frames.append(block, static_cast<size_t>(n));
    const uint8_t* payload = nullptr;
    uint32_t len = 0;
    bool completed = false;
    for (;;) {
      const FrameReader::Status status = frames.next(&payload, &len);
      if (status == FrameReader::Status::NeedMore) break;
      if (status == FrameReader::Status::BadLength) return {"protocol violation (bad frame length)"};
      completed = true;
      if (config.onPacket != nullptr) config.onPacket(config.ctx, id, payload, len);
    }
    // Bytes left after a complete frame begin the next one now.
    if (!frames.partial()) {
      frameBegan.reset();
    } else if (completed || !frameBegan) {
      frameBegan = Clock::now();
    }
  }
  return {};
}

// Whether nothing sent on the socket can reach its peer any more: the peer closed both ways (a
// Unix socket tells this from a shut writing side) or reset the connection.
bool peer_gone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

// The peer has stopped writing: everything it sent has gone to the host, whose answers may not
// all be given yet. The connection stays open for sending until the host owes it nothing and its
// queue is written out, or it closes otherwise (a failed write, an overflowing queue, the stop,
// a peer seen gone), or the limit runs out. Returns the reason to log, empty for a quiet end.
std::string serve_half_closed(const Shared& shared, const ServerConfig& config, int fd, uint32_t id,
                              Connection& conn) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + config.halfClosedLimit;
  bool owed = config.answersOwed != nullptr;
  std::unique_lock<std::mutex> lock(conn.mutex);
  for (;;) {
    if (shared.stop.load() || conn.closed) return {};
    if (!owed && conn.waiting.empty() && !conn.writing) return {};
    if (Clock::now() >= deadline) {
      return "answers still owed " + std::to_string(config.halfClosedLimit.count() / 1000) +
             " s after the peer stopped writing";
    }
    // A peer that is gone is owed nothing: it is closed at once, as it was before it ended.
    if (peer_gone(fd)) return {};
    if (owed) {
      // Asked without the lock: the host's answer may come from sending on this connection.
      lock.unlock();
      owed = config.answersOwed(config.ctx, id);
      lock.lock();
      if (!owed) continue;
    }
    conn.wake.wait_until(lock, std::min(deadline, Clock::now() + kHalfClosedPoll));
  }
}

// The peer has stopped writing: its connection, kept open only for its answers, leaves its
// place under the cap to the next connection.
void give_up_place(Shared& shared, uint32_t id) {
  std::lock_guard<std::mutex> table(shared.tableMutex);
  if (shared.table.count(id) == 0) return;
  shared.stoppedWriting.insert(id);
  shared.placeFreed.notify_all();
}

void run_reader(std::shared_ptr<Shared> shared, ServerConfig config, int fd, uint32_t id,
                std::shared_ptr<Connection> conn, std::shared_ptr<std::atomic<bool>> finished) {
  osc_name_current_thread("al-osc-stream");
  set_timeout(fd, SO_RCVTIMEO, kReadTimeout);

  std::thread writer;
  bool open = true;
  try {
    writer = std::thread(run_writer, shared, id, conn);
  } catch (...) {
    open = false;  // never opened: ended silently, like any other failed set-up
  }

  std::string reason;
  if (open) {
    try {
      ReadEnd end = read_frames(*shared, config, fd, id);
      reason = std::move(end.reason);
      if (end.peerStoppedWriting) {
        give_up_place(*shared, id);
        reason = serve_half_closed(*shared, config, fd, id, *conn);
      }
    } catch (const std::exception& e) {
      // An exception must not end the process from this thread; it ends the connection.
      reason = std::string("read failed: ") + e.what();
    } catch (...) {
      reason = "read failed: unknown error";
    }
  }

  drop_connection(*shared, id);
  close_connection(*conn);  // also when a failed send or the stop took it out of the table
  if (writer.joinable()) writer.join();

  if (open && !shared->stop.load()) {
    if (!reason.empty()) osc_log("stream conn %u dropped \u2014 %s", id, reason.c_str());
    if (config.onClosed != nullptr) config.onClosed(config.ctx, id);
  }
  ::close(fd);
  finished->store(true);
}

// Sets up one accepted socket as a connection in the place the accept thread found free. When
// the set-up fails the socket is closed unread, and the result says why (for the log).
const char* admit(const std::shared_ptr<Shared>& shared, const ServerConfig& config, int fd) {
  const uint32_t id = shared->nextId.fetch_add(1);
  const int writerFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (writerFd < 0) {
    ::close(fd);
    return "no descriptor left for its writer";
  }
  std::unique_ptr<ConnWriter> writer(new (std::nothrow) SocketConnWriter(writerFd));
  if (!writer) {
    ::close(writerFd);
    ::close(fd);
    return "out of memory";
  }

  bool started = false;
  try {
    auto conn = std::make_shared<Connection>(std::move(writer));
    {
      std::lock_guard<std::mutex> table(shared->tableMutex);
      shared->table[id] = conn;
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> readers(shared->readersMutex);
    // The slot exists before the thread does, so no running thread is ever left without one.
    shared->readers.push_back(ReaderThread{std::thread(), finished});
    try {
      shared->readers.back().thread = std::thread(run_reader, shared, config, fd, id, conn, finished);
      started = true;
    } catch (...) {
      shared->readers.pop_back();
    }
  } catch (...) {
    // Out of memory: handled like a reader that could not be started.
  }
  if (!started) {
    drop_connection(*shared, id);
    ::close(fd);
    return "no thread could be started to serve it";
  }
  return nullptr;
}

// What the log is told about admission: that connections found every place taken, how many were
// admitted after waiting for one, and any closed unread because they could not be set up. Kept
// by the accept thread and told at most once a second, so that a burst of connections makes a
// line, not a line each.
struct AdmissionNotes {
  using Clock = std::chrono::steady_clock;
  bool waitingBegan = false;
  uint64_t waited = 0;
  uint64_t closedUnread = 0;
  const char* closedReason = "";
  std::optional<Clock::time_point> lastTold;
};

void tell_admission_notes(AdmissionNotes& notes, uint32_t maxConns) {
  using Clock = AdmissionNotes::Clock;
  if (!notes.waitingBegan && notes.waited == 0 && notes.closedUnread == 0) return;
  const Clock::time_point now = Clock::now();
  if (notes.lastTold && now - *notes.lastTold < kAdmissionNotesEvery) return;
  if (notes.waitingBegan) {
    osc_log("all %u stream connection places are taken: new connections wait for one", maxConns);
  }
  if (notes.waited != 0) {
    osc_log("%llu stream connection(s) waited for one of the %u places",
            static_cast<unsigned long long>(notes.waited), maxConns);
  }
  if (notes.closedUnread != 0) {
    osc_log("%llu stream connection(s) closed unread: %s",
            static_cast<unsigned long long>(notes.closedUnread), notes.closedReason);
  }
  notes = AdmissionNotes{};
  notes.lastTold = now;
}

// Whether a connection waits in the listen queue, without taking it.
bool listener_has_waiting(int listenFd) {
  pollfd p{listenFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool place_is_free(Shared& shared, uint32_t maxConns) {
  std::lock_guard<std::mutex> table(shared.tableMutex);
  return has_free_place(shared, maxConns);
}

// Waits at most one accept pause for a place to come free (or for the stop).
void wait_for_place(Shared& shared, uint32_t maxConns) {
  std::unique_lock<std::mutex> table(shared.tableMutex);
  shared.placeFreed.wait_for(table, kAcceptPause, [&] {
    return shared.stop.load() || has_free_place(shared, maxConns);
  });
}

}  // namespace

SocketConnWriter::~SocketConnWriter() { ::close(fd_); }

WriteResult SocketConnWriter::write_some(const uint8_t* data, size_t len) {
  // MSG_NOSIGNAL: a peer that has gone must give an error, never SIGPIPE.
  const ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
  if (n < 0) return WriteResult{0, errno};
  return WriteResult{static_cast<size_t>(n), 0};
}

void SocketConnWriter::shutdown_both() { ::shutdown(fd_, SHUT_RDWR); }

std::optional<std::string> write_frame(ConnWriter& writer, const uint8_t* data, size_t n) {
  int interruptions = 0;
  size_t done = 0;
  while (done < n) {
    const WriteResult r = writer.write_some(data + done, n - done);
    if (r.error == EINTR && ++interruptions <= kMaxInterruptedRetries) continue;
    if (r.error != 0) return osc_os_error_text(r.error);
    if (r.written == 0) return std::string("failed to write whole buffer");
    done += r.written;
  }
  return std::nullopt;
}

Queued queue_frame(Connection& conn, const uint8_t* data, uint32_t len, FrameKind kind,
                   uint64_t* waitingBytes) {
  const uint64_t frameBytes = uint64_t{len} + kFrameHeaderBytes;
  const uint64_t limit = kind == FrameKind::Notice ? kNoticeQueueLimitBytes : kSendQueueLimitBytes;
  std::lock_guard<std::mutex> lock(conn.mutex);
  if (waitingBytes != nullptr) *waitingBytes = conn.waitingBytes;
  if (conn.closed) return Queued::Closed;
  if (!conn.waiting.empty() && conn.waitingBytes + frameBytes > limit) {
    return kind == FrameKind::Notice ? Queued::NoticeDropped : Queued::QueueFull;
  }
  // Framed only once it has its place: a notice dropped costs no allocation.
  conn.waiting.push_back(encode_frame(data, len));
  conn.waitingBytes += frameBytes;
  conn.wake.notify_all();
  return Queued::Yes;
}

bool take_batch(Connection& conn, std::vector<uint8_t>& batch) {
  std::unique_lock<std::mutex> lock(conn.mutex);
  conn.writing = false;
  conn.wake.notify_all();  // a reader waiting for the queue to be written out looks again
  conn.wake.wait(lock, [&] { return conn.closed || !conn.waiting.empty(); });
  if (conn.closed) return false;
  batch.clear();
  if (conn.waiting.front().size() >= kWriteBatchBytes) {
    batch.swap(conn.waiting.front());
    conn.waiting.pop_front();
    conn.waitingBytes -= batch.size();
  } else {
    while (!conn.waiting.empty() && batch.size() + conn.waiting.front().size() <= kWriteBatchBytes) {
      const std::vector<uint8_t>& frame = conn.waiting.front();
      batch.insert(batch.end(), frame.begin(), frame.end());
      conn.waitingBytes -= frame.size();
      conn.waiting.pop_front();
    }
  }
  conn.writing = true;
  return true;
}

void close_connection(Connection& conn) {
  std::lock_guard<std::mutex> lock(conn.mutex);
  if (!conn.closed) {
    conn.closed = true;
    conn.writer->shutdown_both();
  }
  conn.waiting.clear();
  conn.waitingBytes = 0;
  conn.wake.notify_all();
}

SocketServer::SocketServer(std::optional<std::string> socketPath, uint16_t port)
    : socketPath_(std::move(socketPath)), shared_(std::make_shared<Shared>()), port_(port) {}

bool SocketServer::start_accepting(int listenFd, const ServerConfig& config) {
  try {
    acceptThread_.emplace(run_accept, shared_, config, listenFd);
  } catch (...) {
    ::close(listenFd);
    return false;
  }
  return true;
}

SocketServer::~SocketServer() {
  shared_->stop.store(true);
  {
    std::lock_guard<std::mutex> table(shared_->tableMutex);
    for (auto& [id, conn] : shared_->table) close_connection(*conn);
    shared_->placeFreed.notify_all();  // an accept thread waiting for a place sees the stop
  }
  if (acceptThread_ && acceptThread_->joinable()) acceptThread_->join();
  acceptThread_.reset();
  std::vector<ReaderThread> readers;
  {
    std::lock_guard<std::mutex> lock(shared_->readersMutex);
    readers.swap(shared_->readers);
  }
  for (ReaderThread& r : readers) {
    if (r.thread.joinable()) r.thread.join();
  }
  if (socketPath_) ::unlink(socketPath_->c_str());
}

Queued SocketServer::queue(uint32_t connId, const uint8_t* data, uint32_t len, FrameKind kind) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> table(shared_->tableMutex);
    auto it = shared_->table.find(connId);
    if (it == shared_->table.end()) return Queued::Closed;
    conn = it->second;
  }
  uint64_t waitingBytes = 0;
  const Queued queued = queue_frame(*conn, data, len, kind, &waitingBytes);
  if (queued != Queued::QueueFull) return queued;
  if (!shared_->stop.load()) {
    osc_log("stream conn %u dropped \u2014 send queue full (%llu bytes waiting)", connId,
            static_cast<unsigned long long>(waitingBytes));
  }
  drop_connection(*shared_, connId);
  return queued;
}

bool SocketServer::send(uint32_t connId, const uint8_t* data, uint32_t len) {
  return queue(connId, data, len, FrameKind::Answer) == Queued::Yes;
}

Queued SocketServer::send_notice(uint32_t connId, const uint8_t* data, uint32_t len) {
  return queue(connId, data, len, FrameKind::Notice);
}

std::unique_ptr<SocketServer> start_socket_server(int listenFd, const ServerConfig& config,
                                                  std::optional<std::string> socketPath,
                                                  uint16_t port) {
  std::unique_ptr<SocketServer> server;
  try {
    server = std::make_unique<SocketServer>(std::move(socketPath), port);
  } catch (...) {
    ::close(listenFd);
    return nullptr;
  }
  if (!server->start_accepting(listenFd, config)) return nullptr;
  return server;
}

bool has_free_place(const Shared& shared, uint32_t maxConns) {
  const size_t writing = shared.table.size() - shared.stoppedWriting.size();
  return writing < maxConns && shared.table.size() < maxConns + kHalfClosedBeyondTheCap;
}

void run_accept(std::shared_ptr<Shared> shared, ServerConfig config, int listenFd) {
  osc_name_current_thread("al-osc-accept");
  AdmissionNotes notes;
  // Whether connections were seen in the listen queue while every place was taken, since the
  // queue was last found empty: those taken from it now have waited for their place.
  bool queueWaited = false;
  while (!shared->stop.load()) {
    reap_finished_readers(*shared);
    tell_admission_notes(notes, config.maxConns);
    if (!place_is_free(*shared, config.maxConns)) {
      // The listening socket is left unread: a connection stays in the listen queue, with all
      // it sends, until a place comes free. One seen there before the wait, or right after a
      // place came free, has waited for it.
      const auto lookForWaiting = [&] {
        if (queueWaited || !listener_has_waiting(listenFd)) return;
        queueWaited = true;
        notes.waitingBegan = true;
      };
      lookForWaiting();
      wait_for_place(*shared, config.maxConns);
      lookForWaiting();
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        queueWaited = false;
        // Wake for the next connection at once, yet test the stop flag every pause.
        pollfd p{listenFd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(kAcceptPause.count()));
      } else {
        // A lasting error (out of descriptors) would keep the listener readable: no busy loop.
        std::this_thread::sleep_for(kAcceptPause);
      }
      continue;
    }
    if (config.kind == SocketKind::Unix && peer.ss_family != AF_UNIX) {
      ::close(fd);
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    set_blocking(fd);
    if (config.kind == SocketKind::Tcp) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    if (queueWaited) ++notes.waited;
    if (const char* failure = admit(shared, config, fd)) {
      ++notes.closedUnread;
      notes.closedReason = failure;
    }
  }
  ::close(listenFd);
}

void reap_finished_readers(Shared& shared) {
  std::lock_guard<std::mutex> lock(shared.readersMutex);
  for (size_t i = 0; i < shared.readers.size();) {
    ReaderThread& r = shared.readers[i];
    if (!r.finished->load()) {
      ++i;
      continue;
    }
    if (r.thread.joinable()) r.thread.join();
    if (i + 1 != shared.readers.size()) r = std::move(shared.readers.back());
    shared.readers.pop_back();
  }
}

}  // namespace auralith_osc_net::stream
