#!/usr/bin/env python3
"""First sound: talks to a running Auralith server over OSC (UDP) and records what it plays.

    python3 examples/first_sound.py                      # server on 127.0.0.1:57110
    python3 examples/first_sound.py --port 57120 --out /tmp/first.wav

It loads the example SynthDefs (examples/synthdefs/*.scsyndef), fills a buffer with a tone,
starts a recording, plays a C major chord (three "sine-env" synths started by one time-tagged
bundle), then a filtered saw ("saw-filter-pan") through an echo ("echo", a bus effect) beside a
buffer player ("buffer-player"), opens the saw's filter while it plays, stops the recording after
about two seconds, frees everything and prints where the WAV file is. Every step prints what it
sent and what the server answered, so a failure shows where it happened.

Python 3 standard library only; the OSC encoder and decoder are the two small classes below.
"""

import argparse
import os
import socket
import struct
import sys
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SYNTHDEFS = os.path.join(HERE, "synthdefs")
NTP_EPOCH_OFFSET = 2208988800  # seconds from 1900-01-01 (OSC time tags) to 1970-01-01

# The chord: C4, E4, G4. The e2e test of this script looks for these in the recording.
CHORD = [(261.63, -0.5), (329.63, 0.0), (392.00, 0.5)]
ECHO_BUS = 16  # a private audio bus: the saw plays into it, the echo reads it
WAIT_FOR_SERVER_S = 30  # how long the first question waits for a server that is still starting


# ---- OSC ------------------------------------------------------------------------------------


class Blob(bytes):
    """An OSC blob argument (type tag 'b')."""


def _pad(data):
    return data + b"\0" * (-len(data) % 4)


def _osc_string(text):
    return _pad(text.encode("utf-8") + b"\0")


def encode_message(address, *args):
    tags, payload = ",", b""
    for arg in args:
        if isinstance(arg, bool):
            tags += "T" if arg else "F"
        elif isinstance(arg, int):
            tags += "i"
            payload += struct.pack(">i", arg)
        elif isinstance(arg, float):
            tags += "f"
            payload += struct.pack(">f", arg)
        elif isinstance(arg, str):
            tags += "s"
            payload += _osc_string(arg)
        elif isinstance(arg, bytes):
            tags += "b"
            payload += struct.pack(">i", len(arg)) + _pad(arg)
        else:
            raise TypeError("no OSC type for %r" % (arg,))
    return _osc_string(address) + _osc_string(tags) + payload


def ntp_time(seconds_from_now=0.0):
    """An OSC time tag (NTP, 32.32 fixed point) `seconds_from_now` seconds ahead of the clock."""
    t = time.time() + NTP_EPOCH_OFFSET + seconds_from_now
    return int(t * (1 << 32))


def encode_bundle(timetag, *messages):
    """A bundle of encoded messages; time tag 1 means 'now'."""
    out = _osc_string("#bundle") + struct.pack(">Q", timetag)
    for m in messages:
        out += struct.pack(">i", len(m)) + m
    return out


def _read_string(data, at):
    end = data.index(b"\0", at)
    return data[at:end].decode("utf-8", "replace"), (end + 4) & ~3


def decode_packet(data):
    """Every message in a packet, as (address, [arguments]); bundles are flattened."""
    if data.startswith(b"#bundle\0"):
        messages, at = [], 16
        while at + 4 <= len(data):
            (size,) = struct.unpack_from(">i", data, at)
            messages += decode_packet(data[at + 4 : at + 4 + size])
            at += 4 + size
        return messages
    address, at = _read_string(data, 0)
    if at >= len(data):
        return [(address, [])]
    tags, at = _read_string(data, at)
    args = []
    for tag in tags[1:]:
        if tag == "i":
            args.append(struct.unpack_from(">i", data, at)[0])
            at += 4
        elif tag == "f":
            args.append(round(struct.unpack_from(">f", data, at)[0], 6))
            at += 4
        elif tag == "s" or tag == "S":
            text, at = _read_string(data, at)
            args.append(text)
        elif tag == "b":
            (size,) = struct.unpack_from(">i", data, at)
            args.append(Blob(data[at + 4 : at + 4 + size]))
            at += 4 + ((size + 3) & ~3)
        elif tag == "h" or tag == "t":
            args.append(struct.unpack_from(">q" if tag == "h" else ">Q", data, at)[0])
            at += 8
        elif tag == "d":
            args.append(struct.unpack_from(">d", data, at)[0])
            at += 8
        elif tag in "TFNI":
            args.append({"T": True, "F": False}.get(tag))
    return [(address, args)]


def show(address, args):
    def one(a):
        if isinstance(a, Blob):
            return "<blob %d bytes>" % len(a)
        if isinstance(a, str):
            return '"%s"' % a.strip()
        return str(a)

    return " ".join([address] + [one(a) for a in args])


# ---- talking to the server ------------------------------------------------------------------


class StepFailed(Exception):
    pass


class Server:
    def __init__(self, host, port):
        self.address = (host, port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("", 0))
        self.pending = []  # messages received but not yet asked for

    def send(self, packet, label):
        print("->", label)
        self.sock.sendto(packet, self.address)

    def message(self, address, *args):
        self.send(encode_message(address, *args), show(address, list(args)))

    def wait(self, what, matches, timeout=5.0):
        """The first message for which `matches` is true; fails naming `what` after `timeout` s.
        "/fail" answers fail the step at once."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (address, args) in enumerate(self.pending):
                if matches(address, args):
                    del self.pending[i]
                    return args
                if address == "/fail":
                    del self.pending[i]
                    raise StepFailed("the server answered " + show(address, args))
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepFailed("no %s from %s:%d within %.0f s" % (what, self.address[0], self.address[1], timeout))
            self.sock.settimeout(left)
            try:
                data, _ = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except ConnectionRefusedError:
                raise StepFailed("nothing listens on %s:%d (is the server running?)" % self.address)
            for address, args in decode_packet(data):
                print("   <-", show(address, args))  # everything the server says, as it arrives
                self.pending.append((address, args))

    def reply(self, address, *first_args, timeout=5.0):
        """The next `address` message whose first arguments are `first_args`."""
        n = len(first_args)
        label = show(address, list(first_args))
        return self.wait(label, lambda a, args: a == address and tuple(args[:n]) == first_args, timeout)

    def done(self, command, *more, timeout=5.0):
        """"/done" for `command` (and, for buffer commands, its buffer number)."""
        return self.reply("/done", command, *more, timeout=timeout)

    def node_event(self, event, node, timeout=5.0):
        """"/n_go" or "/n_end" of `node`: node notifications go to every "/notify" client."""
        return self.wait("%s %d" % (event, node), lambda a, args: a == event and args[:1] == [node], timeout)


def sleep(seconds, why):
    print("   ... %.1f s: %s" % (seconds, why))
    time.sleep(seconds)


# ---- the piece ------------------------------------------------------------------------------


def first_sound(server, out_path):
    print("== who answers")
    # The server may still be starting (`make run` builds it first): ask again every second for
    # a while before giving up.
    for attempt in range(WAIT_FOR_SERVER_S):
        asked = time.monotonic()
        server.message("/auralith/notify")  # the program's own notifications and its version
        try:
            program = server.reply("/auralith/notify.reply", timeout=1.0)
            break
        except StepFailed as failure:
            if attempt + 1 == WAIT_FOR_SERVER_S:
                raise StepFailed("%s, asked for %d s: is the server running there? (make run, or build/auralith "
                                 "--headless -u PORT)" % (failure, WAIT_FOR_SERVER_S))
            if attempt == 0:
                print("   ... no answer yet (%s); asking every second for %d s" % (failure, WAIT_FOR_SERVER_S))
            time.sleep(max(0.0, 1.0 - (time.monotonic() - asked)))  # nothing listening fails at once
    server.message("/version")  # the synthesis core's version
    core = server.reply("/version.reply")
    print("   program %s; synthesis core %s %d.%d%s" % (program[1], core[0], core[1], core[2], core[3]))
    server.message("/notify", 1)  # node notifications ("/n_go", "/n_end") to this client
    server.done("/notify")
    server.message("/status")
    status = server.reply("/status.reply")
    sample_rate = status[7]

    print("== SynthDefs from %s" % SYNTHDEFS)
    names = sorted(f for f in os.listdir(SYNTHDEFS) if f.endswith(".scsyndef"))
    if not names:
        raise StepFailed("no .scsyndef files in " + SYNTHDEFS)
    for name in names:
        with open(os.path.join(SYNTHDEFS, name), "rb") as f:
            server.send(encode_message("/d_recv", Blob(f.read())), "/d_recv <%s>" % name)
        server.done("/d_recv")

    print("== buffer 0: one cycle of a tone with three harmonics, for the buffer player")
    frames = 1024
    server.message("/b_alloc", 0, frames, 1)
    server.done("/b_alloc", 0)
    # sine1, flags 1 (normalise) + 4 (clear first), then the harmonics' amplitudes
    server.message("/b_gen", 0, "sine1", 5, 1.0, 0.5, 0.25)
    server.done("/b_gen", 0)
    player_rate = 523.25 * frames / sample_rate  # one cycle per buffer: C5

    print("== recording to %s" % out_path)
    server.message("/auralith/record/start", out_path, "wav", 24)
    started = server.reply("/auralith/record/start.reply")
    if started[0] != 1:
        raise StepFailed("the recording did not start: " + show("", started[1:]))

    print("== a C major chord, three synths started together by one time-tagged bundle")
    chord = []
    notes = []
    for k, (freq, pan) in enumerate(CHORD):
        node = 1001 + k
        chord.append(node)
        notes.append(encode_message("/s_new", "sine-env", node, 0, 0, "freq", freq, "pan", pan, "amp", 0.15, "release", 0.3))
    server.send(encode_bundle(ntp_time(0.05), *notes), "bundle in 50 ms: /s_new sine-env %s" % chord)
    for node in chord:
        server.node_event("/n_go", node)
    sleep(0.8, "the chord sounds")
    server.send(
        encode_bundle(1, *[encode_message("/n_set", node, "gate", 0) for node in chord]),
        "bundle now: /n_set <node> gate 0 for each note: the envelopes release, then free their synths",
    )

    print("== a filtered saw through an echo, and the buffer player")
    server.message("/s_new", "echo", 1000, 1, 0, "in", ECHO_BUS, "out", 0)  # tail of group 0: after the sources
    server.node_event("/n_go", 1000)
    server.message("/s_new", "saw-filter-pan", 1004, 0, 0, "freq", 65.41, "cutoff", 300.0, "out", ECHO_BUS, "amp", 0.2, "release", 0.3)
    server.node_event("/n_go", 1004)
    server.message("/s_new", "buffer-player", 1005, 0, 0, "buf", 0, "rate", player_rate, "amp", 0.06, "pan", 0.4)
    server.node_event("/n_go", 1005)
    sleep(0.35, "the saw plays with its filter nearly closed")
    server.message("/n_set", 1004, "cutoff", 3000.0)  # glides there over 0.2 s
    server.message("/s_get", 1004, "cutoff")
    server.reply("/n_set", 1004, "cutoff")
    sleep(0.45, "the filter is open")
    server.send(
        encode_bundle(1, encode_message("/n_set", 1004, "gate", 0), encode_message("/n_set", 1005, "gate", 0)),
        "bundle now: /n_set 1004 gate 0, /n_set 1005 gate 0",
    )
    for node in chord + [1004, 1005]:
        server.node_event("/n_end", node)
    sleep(0.15, "the echo dies away")

    print("== stop and clean up")
    server.message("/auralith/record/stop")
    stopped = server.reply("/auralith/record/stop.reply")
    if stopped[0] != 1:
        raise StepFailed("the recording did not stop: " + show("", stopped[1:]))
    server.message("/n_free", 1000)
    server.node_event("/n_end", 1000)
    server.message("/b_free", 0)
    server.done("/b_free", 0)
    server.message("/notify", 0)
    server.done("/notify")
    server.message("/auralith/notify/unregister")

    with wave.open(out_path, "rb") as w:
        seconds = w.getnframes() / w.getframerate()
        print(
            "\nRecorded %.2f s, %d channel(s), %d Hz, %d bit: %s"
            % (seconds, w.getnchannels(), w.getframerate(), 8 * w.getsampwidth(), out_path)
        )
    print("Listen to it with any player, e.g.: aplay %s" % out_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1", help="server address (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=57110, help="server UDP port (default 57110)")
    parser.add_argument("--out", default="first_sound.wav", help="WAV file to record (default ./first_sound.wav)")
    options = parser.parse_args()
    # The server writes the file, and its working directory is not ours: give it a full path.
    out_path = os.path.abspath(options.out)
    try:
        first_sound(Server(options.host, options.port), out_path)
    except StepFailed as failure:
        print("\nFAILED:", failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
