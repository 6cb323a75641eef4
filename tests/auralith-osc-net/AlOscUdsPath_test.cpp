/*
 * Checks the helpers that turn a path into a bound Unix socket and tell whose socket a path
 * belongs to. Text and address conversion, and the ordering of file and send times, are tested on
 * plain values from tables. Clearing, binding and ownership are tested on real sockets in a
 * temporary folder that goes away with its SocketDir. Two helpers make those sockets: bound_socket
 * uses a plain bind and reports failure as -1, while bound_at goes through bind_owner_only and
 * records failures as test failures. In both, closing the descriptor leaves the socket file
 * behind, and several tests depend on that.
 */
#include "auralith-osc-net/AlOscUdsPath.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "AlOscUdsTestSupport.h"

namespace auralith_osc_net::uds {
namespace {

using al_test::path_exists;
using al_test::SocketDir;

TEST(NonemptyUtf8, AcceptsWellFormedAndRejectsMalformedText) {
  const struct {
    std::string name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "/tmp/a.sock", true},
      {"two-byte", "caf\xC3\xA9", true},
      {"three-byte", "\xE2\x80\x94", true},
      {"four-byte, highest code point", "\xF4\x8F\xBF\xBF", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"lone continuation byte", "a\x80", false},
      {"truncated two-byte at end", "a\xC3", false},
      {"truncated four-byte at end", "\xF0\x9F\x98", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"0xFF", "\xFF", false},
      {"lead byte followed by ascii", "\xE2" "ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length comes from the std::string, not from a terminator, so the row "a\0b" passes 3
    // bytes and must come back as 3. A C-string conversion anywhere on the way would return just
    // "a".
    const std::optional<std::string> text = nonempty_utf8(
        reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(text.has_value(), c.valid);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

TEST(NonemptyUtf8, NeverReadsPastTheGivenLength) {
  // The lead byte promises three more bytes, but only one is part of the string.
  const uint8_t bytes[] = {'a', 0xF0, 0x9F, 0x98, 0x80};
  // Length 2 covers 'a' and the lead byte 0xF0. The continuation bytes that follow in the array
  // would complete the character, so a decoder that looked past the length would wrongly accept
  // the text.
  EXPECT_EQ(nonempty_utf8(bytes, 2), std::nullopt);
  EXPECT_EQ(nonempty_utf8(bytes, 5), std::optional<std::string>("a\xF0\x9F\x98\x80"));
}

TEST(NonemptyUtf8, AbsentForNullEmptyOrMalformed) {
  const uint8_t good[] = {'/', 'x'};
  const uint8_t bad[] = {'/', 0xFF};
  EXPECT_EQ(nonempty_utf8(good, 2), std::optional<std::string>("/x"));
  EXPECT_EQ(nonempty_utf8(good, 1), std::optional<std::string>("/"));
  // The length is 2 here, so the null pointer itself has to be noticed before any byte is read;
  // the next check covers the opposite case, a good pointer with length 0.
  EXPECT_EQ(nonempty_utf8(nullptr, 2), std::nullopt);
  EXPECT_EQ(nonempty_utf8(good, 0), std::nullopt);
  EXPECT_EQ(nonempty_utf8(bad, 2), std::nullopt);
}

TEST(MakeUnixAddress, AcceptsPathsThatFitAndNothingElse) {
  // Taken from the structure, not written as a number, so the boundary rows follow the platform.
  // Where sun_path has 108 bytes, 107 characters plus the terminator fit and 108 characters do
  // not.
  const size_t room = sizeof(sockaddr_un{}.sun_path);
  const struct {
    std::string name;
    std::string path;
    bool ok;
    std::string error;
  } cases[] = {
      {"short", "/tmp/s", true, ""},
      {"longest that fits with its terminator", std::string(room - 1, 'p'), true, ""},
      {"one byte too long", std::string(room, 'p'), false,
       "socket path must be shorter than " + std::to_string(room) + " bytes"},
      {"empty", "", false, "empty socket path"},
      {"embedded NUL", std::string("/tmp/a\0b", 8), false, "socket path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Left uninitialised on purpose: the checks below pass only if make_unix_address itself writes
    // the family, the path and its terminator.
    sockaddr_un addr;
    socklen_t len = 0;
    std::string error;
    ASSERT_EQ(make_unix_address(c.path, &addr, &len, &error), c.ok);
    // Also holds for accepted paths, whose row has an empty error: success must leave the message
    // untouched.
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(addr.sun_family, AF_UNIX);
      EXPECT_EQ(std::string(addr.sun_path), c.path);
      // The length counts the bytes before sun_path, the path and its terminator, not the whole
      // structure. With a 2-byte header, "/tmp/s" gives 2 + 6 + 1 = 9.
      EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + c.path.size() + 1);
    }
  }
}

TEST(SenderPath, ReadsThePathOrNothingFromARecvfromAddress) {
  // An address of exactly this length carries a family and no path, which is how an unbound sender
  // shows. A shorter one does not even hold the whole family.
  constexpr socklen_t kHeader = offsetof(sockaddr_un, sun_path);
  const size_t room = sizeof(sockaddr_un{}.sun_path);
  const struct {
    std::string name;
    std::string pathBytes;  // what the kernel put in sun_path
    socklen_t length;       // the address length it reported (0: header plus pathBytes)
    std::string expected;
  } cases[] = {
      {"no address at all", "", 1, ""},
      {"family only: unbound sender", "", kHeader, ""},
      {"abstract address", std::string("\0abc", 4), 0, ""},
      {"path with terminator", std::string("/tmp/c\0", 7), 0, "/tmp/c"},
      {"path without terminator", "/tmp/c", 0, "/tmp/c"},
      {"cut at the first NUL", std::string("/tmp/c\0junk", 11), 0, "/tmp/c"},
      {"full-size path, no terminator", std::string(room, 'q'), 0, std::string(room, 'q')},
      {"length claims more than the structure holds", "/x", 1000, "/x"},
      {"not UTF-8", "/tmp/\xFF", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroed for the row whose length is 1000: the bytes after "/x" are then NUL, so a reader that
    // limits itself to the structure stops after two characters.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copied by count because some rows hold NUL bytes, one of them in first place. A row may hold
    // at most `room` bytes, and the full-size row uses them all, leaving no terminator.
    std::memcpy(addr.sun_path, c.pathBytes.data(), c.pathBytes.size());
    const socklen_t len =
        c.length != 0 ? c.length : static_cast<socklen_t>(kHeader + c.pathBytes.size());
    EXPECT_EQ(sender_path(addr, len), c.expected);
  }
}

// A socket of `type` bound at path; listening when it is a stream socket. -1 on failure.
int bound_socket(const std::string& path, int type) {
  sockaddr_un addr;
  socklen_t len;
  std::string error;
  if (!make_unix_address(path, &addr, &len, &error)) return -1;
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  // Datagram sockets skip listen through the type test, as they have no connections to accept. The
  // caller owns the returned descriptor, and the path stays on disk after it is closed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ClearStaleSocket, RemovesOnlyTheLeftoversOfDeadSockets) {
  enum class Occupant { Nothing, RegularFile, Symlink, Directory, DeadSocket, LiveSocket };
  const std::string notSocket = "the path is taken by a file that is not a socket";
  const std::string live = "a live socket is already bound to the path";
  const struct {
    std::string name;
    Occupant occupant;
    int occupantType;  // socket type of a socket occupant
    int wanted;        // type of the socket about to be bound
    bool cleared;
    std::string error;
  } cases[] = {
      {"nothing there", Occupant::Nothing, 0, SOCK_STREAM, true, ""},
      {"regular file", Occupant::RegularFile, 0, SOCK_STREAM, false, notSocket},
      {"regular file, datagram", Occupant::RegularFile, 0, SOCK_DGRAM, false, notSocket},
      {"symbolic link to a socket", Occupant::Symlink, 0, SOCK_STREAM, false, notSocket},
      {"directory", Occupant::Directory, 0, SOCK_DGRAM, false, notSocket},
      {"dead stream socket", Occupant::DeadSocket, SOCK_STREAM, SOCK_STREAM, true, ""},
      {"dead datagram socket", Occupant::DeadSocket, SOCK_DGRAM, SOCK_DGRAM, true, ""},
      {"dead datagram socket, stream wanted", Occupant::DeadSocket, SOCK_DGRAM, SOCK_STREAM, true, ""},
      {"live stream server", Occupant::LiveSocket, SOCK_STREAM, SOCK_STREAM, false, live},
      {"live datagram socket", Occupant::LiveSocket, SOCK_DGRAM, SOCK_DGRAM, false, live},
      {"live stream server, datagram wanted", Occupant::LiveSocket, SOCK_STREAM, SOCK_DGRAM, false, live},
      {"live datagram socket, stream wanted", Occupant::LiveSocket, SOCK_DGRAM, SOCK_STREAM, false, live},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketDir dir;
    const std::string path = dir.file("s");
    // Stays -1 for occupants that keep no socket open, so the close at the end of the case is
    // skipped for them.
    int liveFd = -1;
    switch (c.occupant) {
      case Occupant::Nothing:
        break;
      case Occupant::RegularFile:
        // The temporary stream is destroyed at the end of the statement, so the file is written
        // and closed before the path is examined.
        std::ofstream(path) << "keep me";
        break;
      case Occupant::Symlink: {
        // The link points to a socket that is listening. If the link were followed, the refusal
        // would speak of a live socket; the expected message shows that the link itself is judged.
        liveFd = bound_socket(dir.file("target"), SOCK_STREAM);
        ASSERT_EQ(::symlink(dir.file("target").c_str(), path.c_str()), 0);
        break;
      }
      case Occupant::Directory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        break;
      // Closing a bound socket does not remove its file, so this leaves what a process that died
      // would leave: a socket file with nobody behind it.
      case Occupant::DeadSocket:
        ::close(bound_socket(path, c.occupantType));
        break;
      case Occupant::LiveSocket:
        liveFd = bound_socket(path, c.occupantType);
        break;
    }
    // Confirms the setup before the real check. path_exists uses lstat, so the symbolic link
    // counts as present in its own right.
    ASSERT_EQ(path_exists(path), c.occupant != Occupant::Nothing);

    std::string error;
    EXPECT_EQ(clear_stale_socket(path, c.wanted, &error), c.cleared);
    EXPECT_EQ(error, c.error);
    // The path must be free exactly when clearing succeeded; a refusal must leave the occupant in
    // place. With nothing there, success and absence agree as well.
    EXPECT_EQ(path_exists(path), !c.cleared);
    // Closed only after the checks, since closing earlier would turn a live occupant into a dead
    // one.
    if (liveFd >= 0) ::close(liveFd);
  }
}

// A socket of `type` bound owner-only at `path`; its address is left in *addr and *len.
int bound_at(const std::string& path, int type, sockaddr_un* addr, socklen_t* len) {
  std::string error;
  EXPECT_TRUE(make_unix_address(path, addr, len, &error)) << error;
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  // The result is 0 or an error number, not -1 with errno: the umask test below compares it with
  // EADDRINUSE directly.
  EXPECT_EQ(bind_owner_only(fd, *addr, *len), 0);
  return fd;
}

TEST(BindOwnerOnly, SocketFileIsOwnerOnlyEvenWithAnOpenUmask) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type);
    SocketDir dir;
    // With a umask of 0 nothing is masked from the mode of a new file, so the 0600 found below
    // must come from bind_owner_only and not from the environment of the test run.
    al_test::ScopedUmask openUmask(0);
    const std::string path = dir.file("s");
    sockaddr_un addr;
    socklen_t len;
    const int fd = bound_at(path, type, &addr, &len);
    // Checked before anyone calls chmod: this is the mode the file was created with.
    EXPECT_EQ(al_test::file_mode(path), 0600u);
    const int second = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind_owner_only(second, addr, len), EADDRINUSE);
    ::close(second);
    ::close(fd);
  }
}

TEST(SocketOwner, EachSocketBoundAtAPathIsAnotherOwnerAndSendsBeforeItsBindAreNotItsOwn) {
  SocketDir dir;
  const std::string path = dir.file("client");
  // 0 stands for no socket at the path, whether the path is absent, as here, or holds a plain
  // file, as at the end of the test.
  EXPECT_EQ(socket_owner(path), 0u) << "nothing there";
  sockaddr_un addr;
  socklen_t len;
  const auto bindAt = [&] { return bound_at(path, SOCK_DGRAM, &addr, &len); };
  int fd = bindAt();
  const uint64_t first = socket_owner(path);
  // Owners of real sockets lie above kEarlierSocket, so that value can mark a datagram whose
  // sender is no longer the one at the path.
  EXPECT_GT(first, kEarlierSocket);
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(socket_owner(path), first) << "a mode change is the same socket";
  // A touch, or a file time set an hour ahead (as a clock set back an hour leaves a file made
  // before), is the same socket too, and its sends are its own.
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "an hour ahead" : "touched");
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The first entry is the access time and the second the modification time, so only the latter
    // moves ahead, by 3600 seconds in the second round.
    const timespec times[2] = {now, timespec{now.tv_sec + (ahead ? 3600 : 0), now.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(socket_owner(path), first);
    EXPECT_EQ(datagram_owner(path, now), first);
  }
  ::close(fd);
  ::unlink(path.c_str());
  // The unlink before this is needed because the closed socket's file would make the bind fail. A
  // file system may give the new file the inode number just freed, so that number alone could not
  // tell the two sockets apart.
  fd = bindAt();
  const uint64_t second = socket_owner(path);
  EXPECT_NE(second, first);

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The next whole second is later than the bind whatever the nanoseconds: bound at 100.6 and read
  // at 100.7, it gives 101.0, whereas 100.0 would fall before the bind.
  EXPECT_EQ(datagram_owner(path, timespec{now.tv_sec + 1, 0}), second) << "sent after the bind";
  EXPECT_EQ(datagram_owner(path, timespec{now.tv_sec - 60, 0}), kEarlierSocket) << "sent before it";
  // With no file at the path, the answer for a datagram is kEarlierSocket, where socket_owner
  // gives 0: a sender did exist, but it cannot be reached there any more.
  EXPECT_EQ(datagram_owner(dir.file("none"), now), kEarlierSocket) << "its sender has gone";
  std::ofstream(dir.file("plain")) << "not a socket";
  EXPECT_EQ(socket_owner(dir.file("plain")), 0u);
  ::close(fd);
}

TEST(SocketOwner, AFileMadeAfterASendIsAnotherSocketsUnlessItsTimeIsStillToCome) {
  // The clock's time now, the socket file's and a send's, in seconds: a file time still to come
  // by the clock (the clock was set back since the bind) orders nothing.
  const struct {
    const char* what;
    time_t made, sent, now;
    bool later;
  } cases[] = {
      {"sent after the bind", 100, 101, 102, false},
      {"sent before the bind", 100, 99, 102, true},
      {"sent at the bind", 100, 100, 102, false},
      {"clock set back after the bind", 100, 50, 51, false},
      {"clock set back, then past the bind again", 100, 99, 100, true},
  };
  for (const auto& c : cases) {
    // True needs the file to be made strictly after the send and not after the present. Made 100,
    // sent 99, now 102 gives true; sent 100 is a tie and gives false; sent 50, now 51 gives false
    // because 100 is still to come. In the last row made and now are both 100, which already
    // counts as reached.
    EXPECT_EQ(made_after_send(timespec{c.made, 0}, timespec{c.sent, 0}, timespec{c.now, 0}), c.later) << c.what;
  }
}

}  // namespace
}  // namespace auralith_osc_net::uds
