#!/usr/bin/env python3
"""Stress of the audio device's reopens against a JACK dummy server of the script's own.

Starts `jackd -n NAME -r -d dummy -r 48000 -p 128` and the program on it (inputs off, Link left
off), sends a control command every millisecond from one client, and from another asks for
reopens (`/auralith/devices/reopen`) and switches one after the other. Between them, at random, it
disconnects the program's outputs (a device that plays no channel), connects them again, halts the
JACK server for a moment (SIGSTOP/SIGCONT: the stand-in takes over and hands back), has it refuse
clients for a moment (a client whose synchronisation file is gone: the server cannot introduce a
new client to it), or kills it and starts it again; each run begins with a connection change
followed 0 to 40 ms later by a stall of the server (the program looks at its device list as it
hears of the change, and that look asks the stalled server). All through every run a third client
asks for "/status" every 0.2 s, and each must be answered within a second (--status-within).
It stops at the first run in which the program ended by itself, left a "/status" unanswered for
longer, or did not end within 30 s of SIGTERM (--term-within; its threads' stacks, read with gdb,
go into its log, and SIGQUIT then has it dump core), and prints the end of its log.
--scenario late has servers come late and vanish while the program opens them; term stops
servers with SIGTERM while the program reopens or recovers on them, under random commands (MIDI
ones among them, with a MIDI source and destination of other clients on each server); headless and
nojack send random control commands with no server; --endings brings the program into the state
SIGTERM finds, and the time each state took to end is summed up.

    ulimit -c unlimited   # see /proc/sys/kernel/core_pattern for where the core goes
    unshare -n sh -c 'ip link set lo up && scripts/jack-device-stress.py --binary build/auralith'
    unshare -nm --propagation private sh -c 'mount -t tmpfs tmpfs /dev/shm && ip link set lo up && \
        scripts/jack-device-stress.py --binary build/auralith --scenario late --fresh-shm --runs 100'

Run it where Link cannot multicast (`unshare -n` with `ip link set lo up`), as root or as the user
whose JACK servers these are. Exit status 0 when every run answered every "/status" in time and
ended by the script's SIGTERM with 0.
"""

import argparse
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time


def osc_string(text):
    raw = text.encode() + b"\0"
    return raw + b"\0" * (-len(raw) % 4)


def osc_message(address, *args):
    tags = ","
    payload = b""
    for a in args:
        if isinstance(a, int):
            tags += "i"
            payload += struct.pack(">i", a)
        elif isinstance(a, float):
            tags += "f"
            payload += struct.pack(">f", a)
        else:
            tags += "s"
            payload += osc_string(str(a))
    return osc_string(address) + osc_string(tags) + payload


def osc_address(packet):
    end = packet.find(b"\0")
    return packet[:end].decode(errors="replace") if end > 0 else ""


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Jack:
    def __init__(self, name, log, midi_peers=False):
        self.name = name
        self.log = log
        self.process = None
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=name)
        # Other clients with MIDI ports, started with every server that is waited for: a MIDI
        # source that plays notes and a destination, for the program's MIDI commands to open.
        self.midi_peers = midi_peers
        self.peers = []

    def start(self, wait=True):
        self.process = subprocess.Popen(
            ["jackd", "-n", self.name, "-r", "-t", "2000", "-d", "dummy", "-r", "48000", "-p", "128"],
            stdout=self.log, stderr=self.log, env=self.env)
        if not wait:
            return True
        if not self.start_wait():
            return False
        if self.midi_peers:
            self.start_midi_peers()
        return True

    def start_midi_peers(self):
        for argv in (["jack_midiseq", "keys", "24000", "0", "60", "8000"], ["jack_midi_dump", "pads"]):
            self.peers.append(subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=self.log, env=self.env))

    def stop_midi_peers(self):
        for peer in self.peers:
            try:
                peer.send_signal(signal.SIGCONT)
                peer.kill()
                peer.wait(5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                pass
        self.peers = []

    def start_wait(self):
        """Whether the server started answers clients (within 30 s)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if self.tool("jack_lsp").returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def stop(self, sig=signal.SIGTERM):
        if self.process is None:
            return
        try:
            self.process.send_signal(signal.SIGCONT)
            self.process.send_signal(sig)
            self.process.wait(10)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            self.process.kill()
            self.process.wait()
        self.process = None
        # After the server: its MIDI ports go with it, as they do when a server stops.
        self.stop_midi_peers()

    def halt(self, seconds):
        self.process.send_signal(signal.SIGSTOP)
        time.sleep(seconds)
        self.process.send_signal(signal.SIGCONT)

    def pause(self):
        """Stops the server (SIGSTOP) until stop() or resume(): it answers nothing meanwhile."""
        if self.process is not None:
            self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGCONT)

    def tool(self, *argv, timeout=5):
        try:
            return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(argv, 1, "", "timed out")

    def connections(self, client):
        """The connections of `client`'s output ports: (output, input) pairs."""
        listing = self.tool("jack_lsp", "-c").stdout.splitlines()
        found, port = [], None
        for line in listing:
            if not line.startswith(" "):
                port = line.strip()
            elif port is not None and port.split(":")[0].startswith(client) and ":out_" in port:
                found.append((port, line.strip()))
        return found

    def disconnect_outputs(self, client):
        for source, destination in self.connections(client):
            self.tool("jack_disconnect", source, destination)

    def connect_outputs(self, client):
        for port in self.tool("jack_lsp").stdout.split():
            owner, _, channel = port.partition(":")
            if owner.startswith(client) and channel in ("out_1", "out_2"):
                self.tool("jack_connect", port, "system:playback_" + channel[-1])

    def patch_first_output(self, client, connect):
        """Connects the first output of `client` to the first playback port, or disconnects it."""
        for port in self.tool("jack_lsp").stdout.split():
            owner, _, channel = port.partition(":")
            if owner.startswith(client) and channel == "out_1":
                self.tool("jack_connect" if connect else "jack_disconnect", port, "system:playback_1")

    def refuse_clients(self, seconds):
        """A client of the server whose synchronisation file is removed: while it is there the
        server cannot introduce a new client to it, and refuses every opening."""
        helper = subprocess.Popen(
            [sys.executable, "-c",
             "import ctypes,time,sys\n"
             "j=ctypes.CDLL('libjack.so.0')\n"
             "j.jack_client_open.restype=ctypes.c_void_p\n"
             "s=ctypes.c_int(0)\n"
             "c=j.jack_client_open(b'broken',1,ctypes.byref(s))\n"
             "print('open' if c else 'none',flush=True)\n"
             "time.sleep(float(sys.argv[1]))\n", str(seconds)],
            env=self.env, stdout=subprocess.PIPE, text=True)
        first = helper.stdout.readline().strip()
        if first == "open":
            path = f"/dev/shm/jack_sem.{os.getuid()}_{self.name}_broken"
            try:
                os.remove(path)
            except OSError:
                pass
        try:
            helper.wait(seconds + 10)
        except subprocess.TimeoutExpired:
            helper.kill()
            helper.wait()


class StatusProbe:
    """A client of its own that asks for "/status" every 0.2 s from start() until finish(), and
    notes each one not answered within `limit` seconds: the program answers every command within
    a second whatever its devices do. A "/fail" for "/status" (no World while a cold switch builds
    it again) is an answer. Answers are taken in the order asked."""

    def __init__(self, port, limit):
        self.port = port
        self.limit = limit
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(0.02)
        self.started = time.monotonic()
        self.asked = []     # monotonic times of the "/status" not answered yet
        self.late = []      # (seconds into the run asked, seconds it waited, or None: never)
        self.lock = threading.Lock()
        self.asking = threading.Event()
        self.thread = None

    def start(self):
        self.started = time.monotonic()
        self.asking.set()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        message = osc_message("/status")
        next_ask = time.monotonic()
        while self.asking.is_set():
            now = time.monotonic()
            if now >= next_ask:
                with self.lock:
                    self.asked.append(now)
                try:
                    self.sock.sendto(message, ("127.0.0.1", self.port))
                except OSError:
                    pass
                next_ask = now + 0.2
            self.receive()

    def receive(self):
        try:
            packet = self.sock.recv(65536)
        except (socket.timeout, OSError):
            return
        address = osc_address(packet)
        if address != "/status.reply" and not (address == "/fail" and b"/status\0" in packet[8:]):
            return
        now = time.monotonic()
        with self.lock:
            if not self.asked:
                return
            asked = self.asked.pop(0)
            if now - asked > self.limit:
                self.late.append((asked - self.started, now - asked))

    def finish(self):
        """Stops asking, and waits for the answers still owed, each at most its time: those not
        answered by then are late."""
        if self.thread is None:
            return
        self.asking.clear()
        self.thread.join()
        self.thread = None
        while True:
            with self.lock:
                if not self.asked:
                    break
                oldest = self.asked[0]
            if time.monotonic() - oldest > self.limit:
                break
            self.receive()
        with self.lock:
            self.late.extend((asked - self.started, None) for asked in self.asked)
            self.asked = []

    def verdict(self):
        """Empty when every "/status" was answered in time, else what was not."""
        if not self.late:
            return ""
        shown = ", ".join(f"{at:.1f} s in: " + (f"{waited:.2f} s" if waited is not None else "never")
                          for at, waited in self.late[:5])
        return f"{len(self.late)} \"/status\" not answered within {self.limit:g} s ({shown})"


class Program:
    def __init__(self, binary, jack, log, extra=(), status_within=1.0):
        self.port = free_udp_port()
        self.log = log
        env = dict(jack.env)
        # A sanitized build names the leaks of the libraries it calls as the tests do (libjack's
        # metadata store keeps what a failed join allocated): only the program's own fail a run.
        suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lsan.supp")
        env.setdefault("LSAN_OPTIONS", f"suppressions={os.path.normpath(suppressions)}")
        self.started = time.monotonic()
        self.log_lock = threading.Lock()
        self.process = subprocess.Popen(
            [binary, "-u", str(self.port), "-i", "0", "-m", "4096", "-n", "256", "-b", "64", *extra],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        # Each line of the log carries the seconds since the start, so that the time a stop took
        # can be read between its lines.
        self.relay = threading.Thread(target=self.relay_log, daemon=True)
        self.relay.start()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(0.2)
        self.stop_flood = threading.Event()
        self.flood = None
        self.lost_to_sanitizer = False
        self.status = StatusProbe(self.port, status_within)

    def relay_log(self):
        for raw in iter(self.process.stderr.readline, b""):
            self.note(raw.decode(errors="replace").rstrip("\n"))

    def note(self, line):
        with self.log_lock:
            self.log.write(f"{time.monotonic() - self.started:9.3f} {line}\n")
            self.log.flush()

    def send(self, address, *args):
        try:
            self.sock.sendto(osc_message(address, *args), ("127.0.0.1", self.port))
        except OSError:
            pass

    def wait_for(self, address, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return None
            try:
                packet = self.sock.recv(65536)
            except socket.timeout:
                continue
            if osc_address(packet) == address:
                return packet
        return None

    def reopen(self, seconds=15):
        """Asks for a reopen until one is taken; whether one was."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.send("/auralith/devices/reopen")
            reply = self.wait_for("/auralith/devices/reopen.reply", 2)
            if reply is None:
                return False
            if b"started" in reply:
                return True
            time.sleep(0.2)
        return False

    def wait_started(self, seconds=60):
        """Whether the program came up (it answered); from then on "/status" is asked all through
        the run."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.send("/auralith/notify")
            if self.wait_for("/auralith/notify.reply", 1) is not None:
                self.status.start()
                return True
            if self.process.poll() is not None:
                return False
        return False

    def start_flood(self):
        """A control command every millisecond from a client of its own."""
        def run():
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            message = osc_message("/clock/tempo/get")
            while not self.stop_flood.is_set():
                try:
                    s.sendto(message, ("127.0.0.1", self.port))
                    while True:
                        s.recv(65536)
                except (BlockingIOError, OSError):
                    pass
                time.sleep(0.001)
            s.close()
        self.flood = threading.Thread(target=run, daemon=True)
        self.flood.start()

    def start_random_commands(self, rng):
        """Control commands drawn at random, one every millisecond or so, from a client of its
        own: the device, MIDI and clock commands that reach libjack among them (opening and
        closing every MIDI port registers and unregisters the program's JACK MIDI ports)."""
        commands = [
            ("/midi/refresh",), ("/auralith/devices/list",), ("/auralith/devices/current",),
            ("/midi/in/enable", "*", 1), ("/midi/in/enable", "*", 0), ("/midi/out/enable", "*", 1),
            ("/midi/out/enable", "*", 0), ("/midi/ports/get",), ("/midi/out/note_on", "*", 0, 60, 100),
            ("/midi/in/enable", "keys_out", 1), ("/midi/out/enable", "nowhere", 1),
            ("/auralith/drivers/list",), ("/clock/tempo/get",), ("/status",),
        ]
        seed = rng.randrange(1 << 30)

        def run():
            pick = random.Random(seed)
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            while not self.stop_flood.is_set():
                try:
                    s.sendto(osc_message(*pick.choice(commands)), ("127.0.0.1", self.port))
                    while True:
                        s.recv(65536)
                except (BlockingIOError, OSError):
                    pass
                time.sleep(pick.uniform(0.0005, 0.003))
            s.close()
        self.flood = threading.Thread(target=run, daemon=True)
        self.flood.start()

    def end(self, limit=30.0):
        """SIGTERM; the exit status (negative: the signal that ended it) and how long the program
        took to end (None: not within `limit` seconds, or it had ended before)."""
        self.stop_flood.set()
        self.status.finish()
        if self.status.late:
            self.note(f"[stress] {self.status.verdict()}")
        if self.process.poll() is not None:
            return self.process.returncode, None
        started = time.monotonic()
        self.note("[stress] SIGTERM")
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(limit)
            self.relay.join(5)
            return status, time.monotonic() - started
        except subprocess.TimeoutExpired:
            # Where every thread waits, for the log, before it is made to end.
            stacks = subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-ex", "thread apply all bt"],
                                    capture_output=True, text=True)
            self.note(f"[stress] the program did not end within {limit:.0f} s of SIGTERM; its threads:")
            with self.log_lock:
                self.log.write(stacks.stdout)
                self.log.flush()
            if ends_on_sanitizers_lost_lock(stacks.stdout):
                self.lost_to_sanitizer = True
                self.note("[stress] the thread that ends the program waits on a lock of ThreadSanitizer's own "
                          "runtime: libjack cancels its threads asynchronously, wherever they are, and one "
                          "cancelled inside the runtime took the lock with it")
            self.process.send_signal(signal.SIGQUIT)
            try:
                return self.process.wait(30), None
            except subprocess.TimeoutExpired:
                # SIGQUIT reaches a sanitized program through the runtime, which waits on its lock.
                self.process.kill()
                return self.process.wait(), None


def ends_on_sanitizers_lost_lock(stacks):
    """Whether, in gdb's stacks of a program that did not end, its main thread waits on a lock of
    ThreadSanitizer's runtime (the registry of threads every join, start and end takes), not on
    anything of the program's."""
    main_thread = stacks.split("\nThread 1 (", 1)
    if len(main_thread) < 2:
        return False
    frames = [line for line in main_thread[1].splitlines() if line.startswith("#")][:6]
    return any("__sanitizer::ThreadRegistry::Lock" in frame or "__sanitizer::Mutex::Lock" in frame
               for frame in frames)


def device_actions(args, rng, jack, program, run):
    """The reopens, switches and server troubles of the device scenario, the first of them a stall
    just after a connection change; False when the program ended by itself."""
    program.start_flood()
    jack.disconnect_outputs(args.client)
    for cycle in range(args.cycles):
        if program.process.poll() is not None:
            return False
        what = rng.choice(args.actions) if cycle > 0 else "patch-halt"
        if what == "patch-halt":
            # The device plays its outputs (a moment for it to take the rendering back, and for
            # the quiet second after the device-list change that connecting them made). Then a
            # patchbay disconnects the first output, or connects it again, and the server stalls
            # 0 to 40 ms later, as the program hears of the change: the look at the device list
            # that the change asks for waits on the stalled server. The stall is longer than the
            # second within which "/status" is answered, short of the watchdog's 2.5 s.
            jack.connect_outputs(args.client)
            time.sleep(rng.uniform(1.2, 1.6))
            jack.patch_first_output(args.client, False)
            if rng.random() < 0.5:
                time.sleep(1.2)
                jack.patch_first_output(args.client, True)
            time.sleep(rng.uniform(0.0, 0.04))
            jack.halt(rng.uniform(1.2, 2.0))
            jack.disconnect_outputs(args.client)
        if what == "reopen":
            # Asked again while it is refused (a recovery runs, or its 3 s cooldown); the
            # outputs are disconnected as the device opens, often while it still opens.
            program.reopen()
            time.sleep(rng.uniform(0.0, 0.4))
            jack.disconnect_outputs(args.client)
            program.wait_for("/auralith/devices/reopen.done", 10)
        elif what == "switch":
            program.send("/auralith/devices/switch", "system", 48000, 128)
            time.sleep(rng.uniform(0.0, 0.8))
            jack.disconnect_outputs(args.client)
        elif what == "connect":
            jack.connect_outputs(args.client)
            time.sleep(rng.uniform(0.0, 0.3))
            jack.disconnect_outputs(args.client)
        elif what == "halt":
            jack.halt(rng.uniform(0.05, 0.6))
        elif what == "halt-reopen":
            program.reopen()
            time.sleep(rng.uniform(0.0, 0.3))
            jack.halt(rng.uniform(0.1, 0.5))
            jack.disconnect_outputs(args.client)
        elif what == "refuse":
            program.reopen()
            jack.refuse_clients(rng.uniform(0.5, 3.0))
        elif what == "restart":
            jack.stop(rng.choice([signal.SIGTERM, signal.SIGKILL]))
            time.sleep(rng.uniform(0.1, 1.0))
            if not jack.start():
                print(f"run {run}: the JACK server did not start again", flush=True)
                break
            time.sleep(rng.uniform(0.0, 2.0))
            jack.disconnect_outputs(args.client)
        if args.verbose:
            print(f"run {run} cycle {cycle}: {what}", flush=True)
    return program.process.poll() is None


def late_actions(args, rng, jack, program, run):
    """A server that comes late and vanishes while the program opens it: started 0.2 to 4 s after
    the last one went, and killed (or stopped with SIGTERM) 0.05 to 0.8 s after it starts; now and
    then one is left running long enough to be taken, and then vanishes under the device."""
    program.start_flood()
    for cycle in range(args.cycles):
        if program.process.poll() is not None:
            return False
        time.sleep(rng.uniform(0.2, 4.0))
        jack.start(wait=False)
        if rng.random() < 0.2:
            jack.start_wait()
            time.sleep(rng.uniform(0.0, 4.0))
        else:
            time.sleep(rng.uniform(0.05, 0.8))
        jack.stop(rng.choice([signal.SIGKILL, signal.SIGKILL, signal.SIGTERM]))
        if args.verbose:
            print(f"run {run} cycle {cycle}: late", flush=True)
    # The ending finds a server running, as the other scenarios do.
    jack.start()
    time.sleep(rng.uniform(0.0, 3.0))
    return program.process.poll() is None


def term_actions(args, rng, jack, program, run):
    """A server that stops cleanly (SIGTERM) while the program opens or reopens on it: its clients
    hear of the shutdown one by one, each on a thread of its own, while random control commands
    (MIDI and device listings among them) open clients of their own. Each cycle stops the server
    during a reopen, or as a recovery opens a server started again, or while the device plays."""
    program.start_random_commands(rng)
    for cycle in range(args.cycles):
        if program.process.poll() is not None:
            return False
        what = rng.choice(["reopen", "recovery", "playing"])
        if what == "reopen":
            program.send("/auralith/devices/reopen")
            time.sleep(rng.uniform(0.0, 0.4))
        elif what == "recovery":
            # The watchdog looks for a server about every second and opens it as it comes.
            time.sleep(rng.uniform(0.0, 1.5))
        else:
            time.sleep(rng.uniform(0.0, 1.0))
        jack.stop(signal.SIGTERM)
        time.sleep(rng.uniform(0.1, 1.5))
        if not jack.start(wait=what != "recovery"):
            print(f"run {run}: the JACK server did not start again", flush=True)
            break
        if what == "recovery":
            # Stopped again while the recovery opens it.
            time.sleep(rng.uniform(0.05, 1.2))
            jack.stop(signal.SIGTERM)
            time.sleep(rng.uniform(0.1, 1.0))
            if not jack.start():
                print(f"run {run}: the JACK server did not start again", flush=True)
                break
        time.sleep(rng.uniform(0.5, 2.5))
        if args.verbose:
            print(f"run {run} cycle {cycle}: term {what}", flush=True)
    return program.process.poll() is None


def random_command_actions(args, rng, jack, program, run):
    """Random control commands, those that reach libjack among them, with no JACK server."""
    program.start_random_commands(rng)
    deadline = time.monotonic() + args.seconds
    while time.monotonic() < deadline:
        if program.process.poll() is not None:
            return False
        time.sleep(0.1)
    return True


def end_in_state(args, rng, jack, program, ending):
    """Brings the server and the program into the state the ending names, then SIGTERM: the exit
    status and the seconds the program took to end."""
    if ending == "stopped":
        jack.pause()
        time.sleep(rng.uniform(0.0, 3.0))
    elif ending == "reopen":
        program.reopen(seconds=4)
        time.sleep(rng.uniform(0.0, 0.3))
        jack.pause()
        time.sleep(rng.uniform(0.0, 0.6))
    elif ending == "switch":
        program.send("/auralith/devices/switch", "system", 48000, 128)
        time.sleep(rng.uniform(0.3, 0.8))
        jack.pause()
        time.sleep(rng.uniform(0.0, 0.6))
    elif ending == "probe":
        # A port connection changes the device list: the listing that follows asks the server,
        # which stops while it does.
        jack.connect_outputs(args.client)
        time.sleep(rng.uniform(0.0, 1.2))
        jack.pause()
        time.sleep(rng.uniform(0.0, 1.5))
    elif ending == "callback":
        # The device plays its outputs: the stop closes it under a running callback.
        jack.connect_outputs(args.client)
        time.sleep(rng.uniform(0.0, 0.5))
    return program.end(args.term_within)


def one_run(args, run, rng, workdir):
    name = f"stress{os.getpid()}_{run}"
    jack_log = open(os.path.join(workdir, f"jackd-{run}.log"), "w")
    program_log_path = os.path.join(workdir, f"program-{run}.log")
    program_log = open(program_log_path, "w")
    scenario = args.scenario
    jack = Jack(name, jack_log, midi_peers=scenario == "term")
    if scenario in ("devices", "term") and not jack.start():
        print(f"run {run}: the JACK server did not start", flush=True)
        return True, program_log_path, None, False
    extra = ["--headless"] if scenario == "headless" else ["-H", "jack"] if scenario == "late" else []
    program = Program(args.binary, jack, program_log, extra, args.status_within)
    ending = rng.choice(args.endings)
    still_running = False
    status, took = None, None
    try:
        if not program.wait_started():
            print(f"run {run}: the program did not answer", flush=True)
            return program.process.poll() is None, program_log_path, None, False
        if scenario == "devices":
            still_running = device_actions(args, rng, jack, program, run)
        elif scenario == "late":
            still_running = late_actions(args, rng, jack, program, run)
        elif scenario == "term":
            still_running = term_actions(args, rng, jack, program, run)
        else:
            still_running = random_command_actions(args, rng, jack, program, run)
        if still_running:
            status, took = end_in_state(args, rng, jack, program, ending)
    finally:
        if status is None:
            status, took = program.end(args.term_within)
        jack.stop()
        program_log.close()
        jack_log.close()
        if args.fresh_shm:
            # A program left without its clean-up may have ended inside libjack, holding the lock
            # of JACK's metadata store for good, and a server killed leaves its segments behind.
            for entry in os.listdir("/dev/shm"):
                if entry.startswith("jack"):
                    path = os.path.join("/dev/shm", entry)
                    shutil.rmtree(path, ignore_errors=True) if os.path.isdir(path) else os.remove(path)
    answered = program.status.verdict()
    ok = still_running and status == 0 and took is not None and not answered
    timing = f"{took:.2f} s" if took is not None else "not within the limit" if still_running else "ended before"
    verdict = "ok" if ok else "lost to the sanitizer's runtime" if program.lost_to_sanitizer else "FAILED"
    late = f"; {answered}" if answered else ""
    print(f"run {run}: {verdict} (ending {ending}, exit status {status}, SIGTERM to end {timing}{late})", flush=True)
    return ok, program_log_path, (ending, took), program.lost_to_sanitizer


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default="build-asan/auralith")
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--cycles", type=int, default=100, help="actions per run")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--actions",
                        default="reopen,reopen,reopen,switch,connect,halt,halt-reopen,patch-halt,refuse,restart",
                        help="comma-separated, repeated for weight: " +
                             "reopen switch connect halt halt-reopen patch-halt refuse restart " +
                             "(a devices run begins with patch-halt whatever is drawn)")
    parser.add_argument("--scenario", default="devices", choices=["devices", "late", "term", "headless", "nojack"],
                        help="devices: reopens, switches and server troubles on a running server; "
                             "late: -H jack started with no server, servers that come late and are "
                             "killed while it opens them; term: servers stopped with SIGTERM during "
                             "reopens and recoveries, under random control commands (MIDI ones "
                             "among them, with other clients' MIDI ports to open); headless, "
                             "nojack: random control commands "
                             "(device, MIDI, clock) with no JACK server, with --headless or without")
    parser.add_argument("--endings", default="plain",
                        help="comma-separated, repeated for weight, the state SIGTERM finds: plain "
                             "stopped (the server stopped) reopen switch (either, then the server "
                             "stopped) probe (a device listing, then the server stopped) callback "
                             "(the outputs playing)")
    parser.add_argument("--term-within", type=float, default=30.0,
                        help="seconds SIGTERM has to end the program before the run fails")
    parser.add_argument("--status-within", type=float, default=1.0,
                        help="seconds within which every \"/status\" asked during a run must be answered")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of a random-command run")
    parser.add_argument("--fresh-shm", action="store_true",
                        help="after each run, remove every JACK file of /dev/shm (the metadata store, "
                             "whose lock a program that ended inside libjack may leave held, and what "
                             "a killed server left): only with a /dev/shm of the script's own "
                             "(unshare -m and a tmpfs), never beside other JACK programs")
    parser.add_argument("--sanitizer-reruns", type=int, default=0,
                        help="for a ThreadSanitizer build: how many runs whose end waited on a lock "
                             "of the sanitizer's own runtime (see ends_on_sanitizers_lost_lock) are "
                             "made again instead of failing")
    parser.add_argument("--client", default="JUCEJack", help="the start of the program's JACK client names")
    parser.add_argument("--workdir", default=None, help="where the logs go (a new temporary folder)")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    args.actions = [a for a in args.actions.split(",") if a]
    args.endings = [e for e in args.endings.split(",") if e]
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    workdir = args.workdir or tempfile.mkdtemp(prefix="jack-device-stress-")
    os.makedirs(workdir, exist_ok=True)
    print(f"seed {seed}, logs in {workdir}", flush=True)
    times = {}
    failed = False
    run = 0
    runs = args.runs
    while run < runs:
        ok, log_path, ended, lost = one_run(args, run, rng, workdir)
        run += 1
        if ended is not None and ended[1] is not None:
            times.setdefault(ended[0], []).append(ended[1])
        if lost and args.sanitizer_reruns > 0:
            # Not the program's doing: the run is made again, with what the generator draws next.
            args.sanitizer_reruns -= 1
            runs += 1
            print(f"run {run - 1} is made again ({args.sanitizer_reruns} more such runs allowed)", flush=True)
            continue
        if not ok:
            with open(log_path, errors="replace") as log:
                print("".join(log.readlines()[-60:]))
            failed = True
            break
    for ending, took in sorted(times.items()):
        took.sort()
        print(f"SIGTERM to end, {ending}: {len(took)} runs, median {took[len(took) // 2]:.2f} s, "
              f"longest {took[-1]:.2f} s", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
