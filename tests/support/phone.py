#!/usr/bin/python3 -I
"""A phone beside the window: the independent WSS client of the RPC door's checks, paired with
the token of a pairing link, pinned to its fingerprint. It says "session.hello" and writes every
notification it receives, one JSON text a line, to OUT; it runs until killed.

usage: phone.py LINK PORT DEVICE_NAME OUT
"""
import asyncio
import json
import os
import sys
import types
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "blackbox"))
from rpc_wss_test import Client  # noqa: E402


async def connected(pc):
    """The connection, once the window's server listens (a guard against a hang, not a measure)."""
    for _ in range(300):
        try:
            return await Client.open(pc)
        except OSError:
            await asyncio.sleep(0.1)
    return await Client.open(pc)


async def main(link, port, name, out):
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)
    pc = types.SimpleNamespace(port=port, fingerprint=query["fp"][0])
    client = await connected(pc)
    paired = await client.result("auth.pair", {"token": query["token"][0], "deviceName": name})
    hello = await client.result("session.hello", {"clientName": name})
    with open(out, "a", encoding="utf-8") as f:
        f.write(json.dumps({"paired": paired["deviceId"], "hello": sorted(hello)}) + "\n")
        f.flush()
        pending = client.notices
        while True:
            for frame in pending:
                f.write(json.dumps(frame, ensure_ascii=False) + "\n")
            f.flush()
            pending = [json.loads(await client.ws.recv())]


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]))
