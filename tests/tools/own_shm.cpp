// Runs a test program in a /dev/shm of its own: `own_shm <program> <args>`. CTest starts every
// test program through it.
//
// libjack keeps state for the whole machine in /dev/shm: its registry of servers, and the
// metadata database that every jack_client_open opens first, with or without a server running
// (the engine's MIDI bridge opens a client at every start). That database's lock is a plain
// process-shared mutex: a JACK process killed while it holds it (a test killing its server to see
// the program survive, a test stopped on its time-out) leaves every later jack_client_open on the
// machine waiting for good, and with it every engine start of every test after it. In a /dev/shm
// of its own (a mount namespace with a fresh tmpfs), a test sees only what it and the processes
// it starts make there, and leaves nothing behind for the next.
//
// That needs the right to make a mount namespace (root; CI runs as root); without it the program
// runs as it is, on the machine's /dev/shm.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool ownShm() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here may reach the machine's mounts.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("al-test-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_shm <program> [args...]\n");
    return 2;
  }
  ownShm();
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
