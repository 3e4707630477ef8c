#!/usr/bin/python3 -I
"""The RPC door seen from outside: rpc_harness on loopback, reached over WSS by an independent
WebSocket client (Debian's python3-websockets), with the scripted stand-in of the agent CLI.

usage: rpc_wss_test.py RPC_HARNESS STAND_INS_DIR
"""
import asyncio
import ctypes
import hashlib
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import websockets

sys.dont_write_bytecode = True
HARNESS = STAND_INS = None
# A guard against hangs, not a measure: every wait of these tests ends long before.
PATIENCE = 30


def end_with_this_process():
    """Run in a child before its program: the child is killed when this process ends, however
    it ends (the harness ends with its standard input already, a server has no such tie)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


class Harness:
    """One rpc_harness process over a fresh configuration folder and one project; `models`
    (rows of the harness's model table) replaces the table that reaches nothing."""

    def __init__(self, models=None, extra=()):
        self.dir = tempfile.mkdtemp(prefix="pelko-rpc-")
        self.project = self.path("app")
        self.record = self.path("claude-record")
        bin_dir = self.path("bin")
        for d in (self.project, bin_dir, self.path("home")):
            os.makedirs(d)
        # Only the fake bubblewrap on PATH ahead of the system's, as the unit tests do.
        os.symlink(os.path.join(STAND_INS, "bwrap"), os.path.join(bin_dir, "bwrap"))
        # The server starts the core's watchers: no local model to fetch.
        os.makedirs(self.path("config"))
        with open(self.path("config/registry.json"), "w", encoding="utf-8") as f:
            json.dump({"accounts": [{"id": "personal", "name": "Personnel"}], "workspaces": [],
                       "preferences": {"language": "fr", "localModel": "off"}}, f)
        env = dict(os.environ,
                   HOME=self.path("home"),
                   PELKO_CONFIG_DIR=self.path("config"),
                   PELKO_CLAUDE_BIN=os.path.join(STAND_INS, "fake-claude"),
                   FAKE_CLAUDE_RECORD=self.record,
                   PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        table = []
        if models is not None:
            with open(self.path("models.json"), "w", encoding="utf-8") as f:
                json.dump(models, f)
            table = ["--models", self.path("models.json")]
        command = [HARNESS, "--port", "0"] + table + list(extra) + [self.project]
        self.proc = subprocess.Popen(command, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.link = self.proc.stdout.readline().strip()
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.link).query)
        self.token = query["token"][0]
        self.fingerprint = query["fp"][0]

    def path(self, name):
        return os.path.join(self.dir, name)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    async def receivers_become(self, count):
        """Waits until the core's notices have `count` subscribers (one per forwarder)."""
        async def poll():
            while int(self.command("receivers")) != count:
                await asyncio.sleep(0.01)
        await asyncio.wait_for(poll(), PATIENCE)

    def stdin_of_agent(self):
        """The messages the project manager's CLI has read so far."""
        try:
            with open(os.path.join(self.record, "1", "stdin"), encoding="utf-8") as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [line["message"]["content"] for line in lines if line.get("type") == "user"]

    async def agent_reads(self, text):
        async def poll():
            while text not in self.stdin_of_agent():
                await asyncio.sleep(0.01)
        await asyncio.wait_for(poll(), PATIENCE)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class ModelHub:
    """The loopback stand-in of the model hub (the skills server stand-in serving a file),
    with a deterministic tiny model whose every token is the word "STATUS"."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pelko-hub-")
        self.model = os.path.join(self.dir, "tiny.gguf")
        subprocess.run(["/usr/bin/python3", os.path.join(STAND_INS, "..", "fixtures",
                                                         "make_tiny_llama.py"),
                        self.model, "--predict", "\u2581STATUS"], check=True)
        with open(os.path.join(self.dir, "rules.json"), "w", encoding="utf-8") as f:
            json.dump([{"path": "/tiny.gguf", "file": self.model}], f)
        self.proc = subprocess.Popen([os.path.join(STAND_INS, "skills-server"), "--dir",
                                      self.dir, "--token", "unused"],
                                     preexec_fn=end_with_this_process)
        port = os.path.join(self.dir, "port")
        while not os.path.exists(port):
            if self.proc.poll() is not None:
                raise RuntimeError("the hub stand-in did not start")
            time.sleep(0.01)
        with open(port, encoding="ascii") as f:
            self.url = "http://127.0.0.1:%s/tiny.gguf" % f.read().strip()

    def row(self):
        return {"id": "tiny", "name": "Tiny", "url": self.url, "file": "tiny.gguf",
                "size": os.path.getsize(self.model)}

    def requests(self):
        with open(os.path.join(self.dir, "requests.jsonl"), encoding="utf-8") as f:
            return [json.loads(line)["path"] for line in f]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """One connection, pinned to the fingerprint of the pairing link as a phone pins it."""

    def __init__(self, ws):
        self.ws = ws
        self.notices = []
        self.next_id = 1

    @classmethod
    async def open(cls, harness, stalling=False):
        """`stalling`: a client that will stop reading, with small buffers, so that what the
        server writes to it soon stays with the server."""
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        options = {}
        if stalling:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", harness.port))
            options = {"sock": sock, "server_hostname": "127.0.0.1", "max_queue": 1,
                       "read_limit": 4096}
        ws = await websockets.connect("wss://127.0.0.1:%d/" % harness.port, ssl=tls,
                                      max_size=None, ping_interval=None, **options)
        der = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
        assert hashlib.sha256(der).hexdigest() == harness.fingerprint, "certificate not pinned"
        return cls(ws)

    async def text(self):
        return await asyncio.wait_for(self.ws.recv(), PATIENCE)

    async def call_raw(self, method, params=None):
        """The reply text of one request; notifications met on the way are kept."""
        rid = self.next_id
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            request["params"] = params
        await self.ws.send(json.dumps(request))
        while True:
            text = await self.text()
            frame = json.loads(text)
            if frame.get("id") == rid:
                return text
            self.notices.append(frame)

    async def call(self, method, params=None):
        return json.loads(await self.call_raw(method, params))

    async def result(self, method, params=None):
        reply = await self.call(method, params)
        assert "result" in reply, reply
        return reply["result"]

    async def notice(self, match):
        """The first notification, kept or to come, for which `match` holds."""
        for i, frame in enumerate(self.notices):
            if match(frame):
                return self.notices.pop(i)
        while True:
            frame = json.loads(await self.text())
            if match(frame):
                return frame
            self.notices.append(frame)

    async def close(self):
        await self.ws.close()


def error_of(reply):
    return reply["error"]["code"], reply["error"]["message"]


def chat_event(author_id, text=None):
    def match(frame):
        p = frame.get("params", {})
        return (frame.get("method") == "event" and p.get("kind") == "chat.message"
                and p.get("authorId") == author_id and (text is None or p.get("text") == text))
    return match


class RpcOverWss(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.harness = Harness()
        self.addCleanup(self.harness.close)

    async def client(self):
        c = await Client.open(self.harness)
        self.addAsyncCleanup(c.close)
        return c

    async def paired(self, name="Téléphone"):
        c = await self.client()
        token = self.harness.command("token")
        result = await c.result("auth.pair", {"token": token, "deviceName": name})
        return c, result

    async def test_ping_and_nothing_else_before_login(self):
        c = await self.client()
        self.assertEqual(await c.call_raw("ping"), '{"id":1,"jsonrpc":"2.0","result":"pong"}')
        await c.ws.send(b"\x00binary")  # ignored, as are pings (the layer answers them)
        await asyncio.wait_for(await c.ws.ping(), PATIENCE)
        self.assertEqual(error_of(await c.call("accounts.list")),
                         (-32001, "authentification requise"))
        self.assertEqual(error_of(await c.call("no.such.method")),
                         (-32001, "authentification requise"))
        await c.ws.send('{"id":9,"method":')
        reply = json.loads(await c.text())
        self.assertIsNone(reply["id"])
        self.assertEqual(reply["error"]["code"], -32700)
        self.assertEqual(await c.call_raw("ping"), '{"id":4,"jsonrpc":"2.0","result":"pong"}')

    async def test_pairing_then_login_on_a_new_connection(self):
        first, paired = await self.paired()
        self.assertEqual(sorted(paired), ["appVersion", "deviceId", "deviceToken",
                                          "protocolVersion", "serverName"])
        self.assertEqual((paired["appVersion"], paired["protocolVersion"]), ("2.0.0", 1))
        self.assertRegex(paired["deviceToken"], "^[0-9a-f]{64}$")
        self.assertTrue(await first.result("accounts.list"))

        second = await self.client()
        again = {"token": self.harness.token, "deviceName": "Autre"}
        self.assertEqual(error_of(await second.call("auth.pair", again)),
                         (-32001, "QR code expiré ou invalide"))
        shouting = {"deviceId": paired["deviceId"], "deviceToken": paired["deviceToken"].upper()}
        self.assertEqual(error_of(await second.call("auth.login", shouting)),
                         (-32001, "appareil inconnu ou révoqué"))
        login = {"deviceId": paired["deviceId"], "deviceToken": paired["deviceToken"]}
        reply = await second.call_raw("auth.login", login)
        self.assertEqual(json.loads(reply)["result"],
                         {"appVersion": "2.0.0", "protocolVersion": 1,
                          "serverName": paired["serverName"]})
        self.assertLess(reply.index('"appVersion"'), reply.index('"serverName"'))
        workspaces = (await second.result("accounts.list"))["workspaces"]
        self.assertEqual([w["path"] for w in workspaces], [self.harness.project])

    async def test_two_hellos_give_one_forwarder(self):
        c, _ = await self.paired()
        first = await c.result("session.hello", {})
        await c.result("session.hello", {"lastEventId": 0})
        await self.harness.receivers_become(1)
        workspace = first["workspaces"][0]["id"]
        sent = await c.result("chat.send", {"workspaceId": workspace, "text": "Salut"})
        mine = lambda f: f.get("method") == "event" and f["params"]["id"] == sent["eventId"]
        await c.notice(mine)
        await c.result("ping")  # a second forwarder's copy would be queued by now
        self.assertFalse([n for n in c.notices if mine(n)])

    async def test_chat_send_reaches_the_project_manager(self):
        c, _ = await self.paired("Mon téléphone")
        hello = await c.result("session.hello", {"clientName": "Pixel"})
        workspace = hello["workspaces"][0]["id"]
        sent = await c.result("chat.send", {"workspaceId": workspace, "text": "  Bonjour  "})

        user = await c.notice(chat_event("user"))
        self.assertEqual(user["params"]["id"], sent["eventId"])
        self.assertEqual((user["params"]["text"], user["params"]["authorName"]),
                         ("Bonjour", "Pixel"))
        working = await c.notice(lambda f: f.get("method") == "live"
                                 and f["params"]["kind"] == "agent.status"
                                 and f["params"]["status"]["state"] == "working")
        self.assertEqual(working["params"]["agentId"], "chef")
        await c.notice(chat_event("chef", "OK"))
        # The project's onboarding brief may have reached the project manager first.
        await self.harness.agent_reads("Bonjour")
        self.assertEqual(self.harness.stdin_of_agent().count("Bonjour"), 1)

    async def test_a_read_error_stops_the_forwarder(self):
        c, _ = await self.paired()
        await c.result("session.hello", {})
        await self.harness.receivers_become(1)
        # A masked text frame whose payload is not UTF-8: the connection's read fails.
        mask = b"\x01\x02\x03\x04"
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"\xff\xfe"))
        c.ws.transport.write(b"\x81\x82" + mask + payload)
        with self.assertRaises(websockets.ConnectionClosed):
            while True:
                await c.text()
        await self.harness.receivers_become(0)

    async def test_a_revoked_device_that_only_listens_hears_nothing_more(self):
        listening, paired = await self.paired()
        await listening.result("session.hello", {})
        other, _ = await self.paired("Autre")
        hello = await other.result("session.hello", {})
        await self.harness.receivers_become(2)
        await listening.result("ping")
        listening.notices.clear()

        # No request of its own: the revocation alone stops what it hears.
        self.assertEqual(self.harness.command("revoke " + paired["deviceId"]), "true")
        await self.harness.receivers_become(1)
        # What was on its way before the revocation (the project manager's answer to its
        # onboarding brief, say) is ahead of this pong; nothing may follow it.
        await listening.result("ping")
        listening.notices.clear()
        workspace = hello["workspaces"][0]["id"]
        sent = await other.result("chat.send", {"workspaceId": workspace, "text": "Après"})
        await other.notice(lambda f: f.get("method") == "event"
                           and f["params"]["id"] == sent["eventId"])
        self.assertEqual(await listening.result("ping"), "pong")
        self.assertEqual(listening.notices, [])
        self.assertEqual(error_of(await listening.call("accounts.list")),
                         (-32001, "authentification requise"))

    async def test_a_failed_save_answers_with_its_cause(self):
        os.makedirs(self.harness.path("config/devices.json/in the way"))
        c = await self.client()
        reply = await c.call("auth.pair", {"token": self.harness.token, "deviceName": "T"})
        self.assertEqual(error_of(reply),
                         (-32603, self.harness.path("config/devices.json") + ": Is a directory"))

    async def test_revoking_a_device_cuts_its_session(self):
        c, paired = await self.paired()
        await c.result("session.hello", {})
        await self.harness.receivers_become(1)
        self.assertEqual(self.harness.command("revoke " + paired["deviceId"]), "true")
        self.assertEqual(error_of(await c.call("accounts.list")),
                         (-32001, "authentification requise"))
        await self.harness.receivers_become(0)
        self.assertEqual(await c.result("ping"), "pong")
        login = {"deviceId": paired["deviceId"], "deviceToken": paired["deviceToken"]}
        self.assertEqual(error_of(await c.call("auth.login", login)),
                         (-32001, "appareil inconnu ou révoqué"))


class BoundedOutputOverWss(unittest.IsolatedAsyncioTestCase):
    """The harness with a lowered bound on the output that may wait for one connection."""

    BOUND = 256 * 1024

    def setUp(self):
        self.harness = Harness(extra=["--output-bound", str(self.BOUND)])
        self.addCleanup(self.harness.close)

    async def test_a_client_that_stops_reading_is_cut_off_while_another_is_served(self):
        stalled = await Client.open(self.harness, stalling=True)
        self.addAsyncCleanup(stalled.close)
        served = await Client.open(self.harness)
        self.addAsyncCleanup(served.close)

        # Each reply repeats its id: far more than the bound and the socket buffers hold.
        long_id = "x" * (64 * 1024)
        sent = 0
        with self.assertRaises(websockets.ConnectionClosed):
            while sent < 250:
                await stalled.ws.send(json.dumps({"id": long_id, "method": "ping"}))
                sent += 1
                await asyncio.sleep(0.001)
        self.assertEqual(await served.call_raw("ping"), '{"id":1,"jsonrpc":"2.0","result":"pong"}')

        # What reached the stalled client before the end, then the end itself.
        replies = 0
        with self.assertRaises(websockets.ConnectionClosed):
            while True:
                await stalled.text()
                replies += 1
        self.assertLess(replies, sent)


class LocalModelOverWss(unittest.IsolatedAsyncioTestCase):
    """The harness with a table of its test's: the model chosen over RPC is fetched from the
    loopback hub, loaded, and then answers completions."""

    async def test_choose_then_complete(self):
        hub = ModelHub()
        self.addCleanup(hub.close)
        harness = Harness(models=[hub.row()])
        self.addCleanup(harness.close)
        c = await Client.open(harness)
        self.addAsyncCleanup(c.close)
        await c.result("auth.pair", {"token": harness.token, "deviceName": "Téléphone"})
        self.assertEqual(error_of(await c.call("local.set", {"model": "gemma-3-1b"})),
                         (-32603, "modèle inconnu : gemma-3-1b"))
        self.assertEqual(await c.result("local.set", {"model": "tiny"}), True)

        async def ready():
            while True:
                reply = await c.call("local.complete", {"text": "x", "maxTokens": 3})
                if "result" in reply:
                    return reply["result"]["text"]
                self.assertEqual(error_of(reply), (-32002, "le modèle local n'est pas prêt"))
                await asyncio.sleep(0.01)
        text = await asyncio.wait_for(ready(), PATIENCE)
        self.assertEqual(text, "STATUS STATUS STATUS")
        self.assertEqual(hub.requests(), ["/tiny.gguf"])


def isolate_network():
    """Runs this script again on a network that has only loopback, as the C++ tests do (see
    tests/support/netns.*); where no such namespace can be made it goes on as it is."""
    with open("/proc/self/net/dev", encoding="ascii") as f:
        names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    if names == ["lo"] or os.environ.get("PELKO_TEST_NETNS"):
        return
    unshare = ["unshare", "--net"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    shell = ["/bin/sh", "-c", "PATH=$PATH:/usr/sbin:/sbin; ip link set lo up"]
    if subprocess.run(unshare + ["--"] + shell, capture_output=True).returncode != 0:
        return
    os.environ["PELKO_TEST_NETNS"] = "1"
    shell[2] += ' && exec "$0" "$@"'
    os.execvp("unshare", unshare + ["--"] + shell + [sys.executable, "-I",
                                                     os.path.abspath(__file__)] + sys.argv[1:])


if __name__ == "__main__":
    isolate_network()
    HARNESS, STAND_INS = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1], verbosity=2)
