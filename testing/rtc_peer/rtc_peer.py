#!/usr/bin/python3
"""A WebRTC peer of another make than the engine's (Debian's aiortc), for interop tests.

By default it plays the remote-desktop viewer: it offers a receive-only video and audio section
and opens the three channels "input_fast" (unordered, no retransmission), "input_reliable" and
"ctrl". Given an offer instead, it answers and adopts the channels the offerer opens.
ICE runs on 127.0.0.1 alone, with no STUN or TURN server.

Standard input, one command a line:
  ready G I L B            offer (the engine's command line; only the kind is read)
  answer G I L HEX         the answer's SDP in hexadecimal
  offer G I L HEX          an offer's SDP: answered with "rtc\tanswer\tG\t0\t\tHEX"
  candidate G I MIDHEX HEX a remote candidate ("candidate:..." line), its sdpMid and index
  text HEX                 sends a text on ctrl ("test_text_sent 1|0"), or on the one channel the
                           offerer opened when it opened no "ctrl"
  fill N                   the same with an N-byte text: byte i is 'a' + i % 26
  fill_binary N            an N-byte binary message there, every byte 1
  input HEX                sends an input record (12 bytes on input_fast, else input_reliable)
  close_channel LABEL      closes one channel
  close_pc                 closes the whole peer connection ("test_closing", then "test_closed")
  restart                  closes the peer connection and starts a fresh one ("test_restarted"), so
                           that sessions in a row need no new process
  end | bye                closes and exits
Standard output: the signalling lines "rtc\\toffer\\t1\\t0\\t\\tHEX" and, for the tests,
  test_text HEX | test_binary LABEL HEX   a message received (whole, in hexadecimal)
  test_channel_open LABEL | test_channel_close LABEL
  test_channel_closing LABEL             the other side closed the channel (its stream reset came)
  test_control_ready                     ctrl is open
  test_state STATE                       the connection state
  test_frame N                           a decoded video picture (the first three, then every 30th)
  test_sctp_order LABEL first=ack|data ssn=N  on a channel this peer opened, what the other side
                                         sent first: its DCEP ACK, or data ahead of it (a fault)
"""

import argparse
import asyncio
import sys
import threading
import weakref

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc import rtcsctptransport
from aiortc.sdp import candidate_from_sdp

# Loopback only: the agent gathers on 127.0.0.1 and nowhere else.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

LABELS = ("input_fast", "input_reliable", "ctrl")

# The channels this peer opened: on each, the other side's first message must be its DCEP ACK.
OPENED_HERE = weakref.WeakSet()
_receive_data_chunk = rtcsctptransport.RTCSctpTransport._receive_data_chunk


async def _watch_first_chunk(self, chunk):
    # Looked at as the chunk arrives, before reassembly: on an ordered stream the first message
    # is the one of stream sequence 0, whenever it comes; on an unordered one the first to arrive.
    sctp = rtcsctptransport
    decided = self.__dict__.setdefault("_first_decided", set())
    channel = self._data_channels.get(chunk.stream_id)
    first_piece = chunk.flags & sctp.SCTP_DATA_FIRST_FRAG
    if channel in OPENED_HERE and chunk.stream_id not in decided and first_piece:
        ordered = not chunk.flags & sctp.SCTP_DATA_UNORDERED
        ack = chunk.protocol == sctp.WEBRTC_DCEP and chunk.user_data[:1] == bytes([sctp.DATA_CHANNEL_ACK])
        if ack or not ordered or chunk.stream_seq == 0:
            decided.add(chunk.stream_id)
            first = "ack" if ack else "data"
            out("test_sctp_order %s first=%s ssn=%d" % (channel.label, first, chunk.stream_seq))
    await _receive_data_chunk(self, chunk)


rtcsctptransport.RTCSctpTransport._receive_data_chunk = _watch_first_chunk


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def fill_text(size):
    return "".join(chr(ord("a") + i % 26) for i in range(size))


class Viewer:
    def __init__(self, ping):
        configuration = RTCConfiguration(iceServers=[])
        self.pc = RTCPeerConnection(configuration=configuration)
        self.channels = {}
        self.ping = ping
        self.frames = 0
        self.closed = False

        @self.pc.on("connectionstatechange")
        def on_state():
            out("test_state " + self.pc.connectionState)

        @self.pc.on("datachannel")
        def on_channel(channel):
            self.channels[channel.label] = channel
            self.watch(channel.label, channel)
            out("test_channel_open " + channel.label)
            if channel.label == "ctrl":
                out("test_control_ready")

        @self.pc.on("track")
        def on_track(track):
            if track.kind == "video":
                asyncio.ensure_future(self.consume(track))

    async def consume(self, track):
        while True:
            try:
                await track.recv()
            except Exception:
                return
            self.frames += 1
            if self.frames <= 3 or self.frames % 30 == 0:
                out("test_frame %d" % self.frames)

    def watch(self, label, channel):
        @channel.on("open")
        def on_open():
            out("test_channel_open " + label)
            if label == "ctrl":
                out("test_control_ready")
                if self.ping:
                    asyncio.ensure_future(self.pinger(channel))

        @channel.on("close")
        def on_close():
            out("test_channel_close " + label)

        asyncio.ensure_future(self.watch_closing(label, channel))

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                data = message.encode("utf-8")
                if label == self.control_label():
                    out("test_text " + data.hex())
                else:
                    out("test_text_on %s %s" % (label, data.hex()))
            else:
                out("test_binary %s %s" % (label, bytes(message).hex()))

    async def watch_closing(self, label, channel):
        # aiortc tells of a channel's end only once both directions are reset; the other side's
        # reset shows as the state "closing" first.
        while channel.readyState in ("connecting", "open"):
            await asyncio.sleep(0.02)
        if channel.readyState == "closing":
            out("test_channel_closing " + label)

    async def pinger(self, channel):
        while channel.readyState == "open":
            channel.send("ping")
            await asyncio.sleep(1)

    async def offer(self):
        self.pc.addTransceiver("video", direction="recvonly")
        self.pc.addTransceiver("audio", direction="recvonly")
        settings = {"input_fast": dict(ordered=False, maxRetransmits=0), "input_reliable": {}, "ctrl": {}}
        for label in LABELS:
            channel = self.pc.createDataChannel(label, **settings[label])
            OPENED_HERE.add(channel)
            self.channels[label] = channel
            self.watch(label, channel)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        out("rtc\toffer\t1\t0\t\t" + self.pc.localDescription.sdp.encode().hex())

    async def command(self, words):
        kind = words[0]
        if kind == "ready":
            await self.offer()
        elif kind == "offer":
            sdp = bytes.fromhex(words[4]).decode()
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="offer"))
            await self.pc.setLocalDescription(await self.pc.createAnswer())
            out("rtc\tanswer\t%s\t0\t\t%s" % (words[1], self.pc.localDescription.sdp.encode().hex()))
        elif kind == "answer":
            sdp = bytes.fromhex(words[4]).decode()
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        elif kind == "candidate":
            line = bytes.fromhex(words[4]).decode()
            if line.startswith("a="):
                line = line[2:]
            if not line.startswith("candidate:"):
                return
            candidate = candidate_from_sdp(line.split(":", 1)[1])
            candidate.sdpMid = bytes.fromhex(words[3]).decode() if words[3] != "-" else None
            candidate.sdpMLineIndex = int(words[2])
            await self.pc.addIceCandidate(candidate)
        elif kind in ("text", "fill"):
            text = bytes.fromhex(words[1]).decode() if kind == "text" else fill_text(int(words[1]))
            out("test_text_sent %d" % self.send(self.control_label(), text))
        elif kind == "fill_binary":
            out("test_sent %d" % self.send(self.control_label(), bytes([1]) * int(words[1])))
        elif kind == "input":
            record = bytes.fromhex(words[1])
            out("test_sent %d" % self.send("input_fast" if len(record) == 12 else "input_reliable", record))
        elif kind == "close_channel":
            self.channels[words[1]].close()
        elif kind == "close_pc":
            out("test_closing")
            await self.pc.close()
            out("test_closed")

    def control_label(self):
        if "ctrl" in self.channels or not self.channels:
            return "ctrl"
        return next(iter(self.channels))

    def send(self, label, data):
        channel = self.channels.get(label)
        if channel is None or channel.readyState != "open":
            return 0
        channel.send(data)
        return 1


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-ping", action="store_true", help="send no heartbeat pings on ctrl")
    args = parser.parse_args()
    viewer = Viewer(ping=not args.no_ping)
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    threading.Thread(target=read, daemon=True).start()
    while True:
        line = await lines.get()
        if line is None:
            break
        words = line.split()
        if not words:
            continue
        if words[0] in ("end", "bye"):
            break
        if words[0] == "restart":
            await viewer.pc.close()
            viewer = Viewer(ping=not args.no_ping)
            out("test_restarted")
            continue
        try:
            await viewer.command(words)
        except Exception as error:  # a bad command is reported, not fatal
            out("test_command_error %s %s" % (words[0], type(error).__name__))
    await viewer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
