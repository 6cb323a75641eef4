/*
 * Gives C callers a handle over the OSC stream servers for TCP and Unix sockets. Each start
 * function opens a listener, builds a config from the callbacks and limits, and passes both to
 * start_socket_server, whose result wrap puts into the handle. Sending, the port query and
 * stopping then go through that handle. The start and send functions turn exceptions into a
 * failure result, so that none of theirs crosses the C interface.
 */
#include "auralith-osc-net/AlOscStream.h"

#include <memory>
#include <optional>
#include <string>

#include "auralith-osc-net/AlOscStreamListen.h"
#include "auralith-osc-net/AlOscStreamServer.h"
#include "auralith-osc-net/AlOscUdsPath.h"
#include "auralith-osc-net/OscNetLog.h"

using auralith_osc_net::osc_log;
namespace stream = auralith_osc_net::stream;
namespace uds = auralith_osc_net::uds;

// Holds the server by its base type, so the functions below do not depend on which transport it
// serves. A handle made by wrap always has a server, which is why they check only the handle for
// null.
struct AlOscStream {
  std::unique_ptr<stream::StreamServerImpl> server;
};

namespace {

constexpr uint32_t kMaxPort = 65535;

stream::ServerConfig make_config(void* ctx, AlOscStreamPacketFn onPacket,
                                 AlOscStreamClosedFn onClosed, AlOscStreamAnswersOwedFn answersOwed,
                                 uint32_t maxConns, stream::SocketKind kind) {
  stream::ServerConfig config;
  config.ctx = ctx;
  config.onPacket = onPacket;
  config.onClosed = onClosed;
  config.answersOwed = answersOwed;
  // A limit of 0 is raised to 1, so the config never asks for a server without connections.
  config.maxConns = maxConns == 0 ? 1 : maxConns;
  config.kind = kind;
  return config;
}

AlOscStream* wrap(std::unique_ptr<stream::SocketServer> server) {
  // A null server becomes a null handle, keeping the rule that a handle always holds one.
  if (!server) return nullptr;
  return new AlOscStream{std::move(server)};
}

}  // namespace

extern "C" {

AlOscStream* al_osc_tcp_start(void* ctx, AlOscStreamPacketFn onPacket, AlOscStreamClosedFn onClosed,
                              uint32_t port, const uint8_t* bindHost, uint32_t bindHostLen,
                              uint32_t maxConns, AlOscStreamAnswersOwedFn answersOwed) {
  try {
    // Checked before the narrowing cast below, which would turn 65536 into port 0. Port 0 itself
    // is let through.
    if (port > kMaxPort) return nullptr;
    const std::string host = uds::nonempty_utf8(bindHost, bindHostLen).value_or("0.0.0.0");
    // Starts as the requested port and is passed by address, so whatever the listener writes there
    // is what the server is given.
    uint16_t boundPort = static_cast<uint16_t>(port);
    std::string error;
    const int fd = stream::open_tcp_listener(host, static_cast<uint16_t>(port), &boundPort, &error);
    if (fd < 0) {
      // A failure that leaves no error text returns null without a log line.
      if (!error.empty()) osc_log("TCP bind %s:%u failed: %s", host.c_str(), port, error.c_str());
      return nullptr;
    }
    const auto config = make_config(ctx, onPacket, onClosed, answersOwed, maxConns,
                                    stream::SocketKind::Tcp);
    return wrap(stream::start_socket_server(fd, config, std::nullopt, boundPort));
  } catch (...) {
    return nullptr;
  }
}

AlOscStream* al_osc_uds_stream_start(void* ctx, AlOscStreamPacketFn onPacket,
                                     AlOscStreamClosedFn onClosed, const uint8_t* path,
                                     uint32_t pathLen, uint32_t maxConns,
                                     AlOscStreamAnswersOwedFn answersOwed) {
  try {
    const std::optional<std::string> socketPath = uds::nonempty_utf8(path, pathLen);
    // Unlike the TCP host, a path has no default: a missing or empty one fails the start.
    if (!socketPath) return nullptr;
    std::string error;
    const int fd = stream::open_unix_stream_listener(*socketPath, &error);
    if (fd < 0) {
      if (!error.empty()) {
        osc_log("UDS stream bind %s failed: %s", socketPath->c_str(), error.c_str());
      }
      return nullptr;
    }
    const auto config = make_config(ctx, onPacket, onClosed, answersOwed, maxConns,
                                    stream::SocketKind::Unix);
    // The path goes along in place of a port, which is 0 for a Unix socket.
    return wrap(stream::start_socket_server(fd, config, socketPath, 0));
  } catch (...) {
    return nullptr;
  }
}

// Pipes are not served here: every call returns null and the callbacks are never used.
AlOscStream* al_osc_pipe_start(void*, AlOscStreamPacketFn, AlOscStreamClosedFn, const uint8_t*,
                               uint32_t, uint32_t) {
  return nullptr;
}

bool al_osc_stream_send(AlOscStream* stream, uint32_t connId, const uint8_t* data, uint32_t len) {
  if (stream == nullptr || data == nullptr) return false;
  try {
    return stream->server->send(connId, data, len);
  } catch (...) {
    return false;  // no room for the frame: nothing was queued
  }
}

AlOscStreamNotice al_osc_stream_send_notice(AlOscStream* stream, uint32_t connId, const uint8_t* data,
                                            uint32_t len) {
  if (stream == nullptr || data == nullptr) return AL_OSC_STREAM_NOTICE_NOT_SENT;
  try {
    // Tells a dropped notice apart from one that was not sent; any other result, like an
    // exception, counts as not sent.
    switch (stream->server->send_notice(connId, data, len)) {
      case stream::Queued::Yes: return AL_OSC_STREAM_NOTICE_QUEUED;
      case stream::Queued::NoticeDropped: return AL_OSC_STREAM_NOTICE_DROPPED;
      default: return AL_OSC_STREAM_NOTICE_NOT_SENT;
    }
  } catch (...) {
    return AL_OSC_STREAM_NOTICE_NOT_SENT;  // no room for the frame: nothing was queued
  }
}

uint16_t al_osc_stream_port(const AlOscStream* stream) {
  return stream == nullptr ? 0 : stream->server->port();
}

// Destroys the server along with the handle, which must not be used afterwards. Null is allowed,
// as delete ignores it.
void al_osc_stream_stop(AlOscStream* stream) { delete stream; }

}  // extern "C"
