#!/usr/bin/python3
"""A TCP relay on loopback that holds every byte back for a fixed delay in each direction.

  delay_relay.py --target PORT --delay-ms MS --port-file FILE [--seconds N]

Listens on 127.0.0.1 (a free port, written to FILE once it listens) and forwards each
connection to 127.0.0.1:PORT. What one side sends reaches the other DELAY later, in order, so
that one exchange costs two delays: a network whose round trip is 2 x DELAY. The connection to
the target is made at once, and the client's own connect is answered by the kernel: the TCP
handshake costs nothing here, every later exchange a full round trip.

Bounded: it exits after --seconds (default 900), when its standard input reaches EOF, and it
holds at most 64 connections and 4 MiB in flight per direction.
"""

import argparse
import asyncio
import collections
import os
import sys

MAX_CONNECTIONS = 64
MAX_IN_FLIGHT = 4 * 1024 * 1024
CHUNK = 65536


class Direction:
    """One direction of one connection: chunks stamped with the time they may leave."""

    def __init__(self, loop, delay):
        self.loop = loop
        self.delay = delay
        self.queue = collections.deque()
        self.bytes = 0
        self.wake = asyncio.Event()
        self.room = asyncio.Event()
        self.room.set()
        self.closed = False

    async def pump_in(self, reader):
        try:
            while True:
                await self.room.wait()
                data = await reader.read(CHUNK)
                self.queue.append((self.loop.time() + self.delay, data))
                self.bytes += len(data)
                if self.bytes >= MAX_IN_FLIGHT:
                    self.room.clear()
                self.wake.set()
                if not data:
                    return
        except (ConnectionError, OSError):
            self.queue.append((self.loop.time() + self.delay, b""))
            self.wake.set()

    async def pump_out(self, writer):
        try:
            while True:
                while not self.queue:
                    self.wake.clear()
                    await self.wake.wait()
                due, data = self.queue[0]
                wait = due - self.loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                self.queue.popleft()
                self.bytes -= len(data)
                if self.bytes < MAX_IN_FLIGHT:
                    self.room.set()
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            return


class Relay:
    def __init__(self, target, delay):
        self.target = target
        self.delay = delay
        self.active = 0

    async def serve(self, client_reader, client_writer):
        if self.active >= MAX_CONNECTIONS:
            client_writer.close()
            return
        self.active += 1
        try:
            try:
                server_reader, server_writer = await asyncio.wait_for(
                    asyncio.open_connection("127.0.0.1", self.target), 5
                )
            except (OSError, asyncio.TimeoutError):
                client_writer.close()
                return
            loop = asyncio.get_running_loop()
            up = Direction(loop, self.delay)
            down = Direction(loop, self.delay)
            await asyncio.gather(
                up.pump_in(client_reader),
                up.pump_out(server_writer),
                down.pump_in(server_reader),
                down.pump_out(client_writer),
            )
            for writer in (client_writer, server_writer):
                writer.close()
        finally:
            self.active -= 1


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--seconds", type=float, default=900)
    args = parser.parse_args()
    if not 0 <= args.delay_ms <= 1000:
        sys.exit("delay_relay: --delay-ms must lie between 0 and 1000")

    relay = Relay(args.target, args.delay_ms / 1000.0)
    server = await asyncio.start_server(relay.serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    temporary = args.port_file + ".tmp"
    with open(temporary, "w", encoding="ascii") as out:
        out.write(f"{port}\n")
    os.replace(temporary, args.port_file)

    loop = asyncio.get_running_loop()
    stdin_closed = loop.create_future()

    def on_stdin():
        if not os.read(sys.stdin.fileno(), 4096) and not stdin_closed.done():
            stdin_closed.set_result(None)

    loop.add_reader(sys.stdin.fileno(), on_stdin)
    try:
        await asyncio.wait_for(stdin_closed, args.seconds)
    except asyncio.TimeoutError:
        pass
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
