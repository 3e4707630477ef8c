// The pages' bridge script (core/ui_bridge.js) in chromium: a workspace page in a frame of a
// host page talks to the host through `window.pelko`, a sibling frame cannot speak for the host,
// and in remote mode the page's own requests travel through the host.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { useBrowser } from './support/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const BRIDGE = readFileSync(join(here, '../../core/ui_bridge.js'), 'utf8');
// The head of a page as the core renders it, for a stored page and for a project application.
const STATIC_POLICY = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
  + 'img-src data: blob:; font-src data:; media-src data: blob:';
const REMOTE_POLICY = "default-src 'self' data: blob:; script-src 'self' 'unsafe-inline'; "
  + "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; "
  + "media-src 'self' data: blob:; connect-src 'self'";
const rendered = (body) => '<!doctype html><html><head><meta charset="utf-8">'
  + `<meta http-equiv="Content-Security-Policy" content="${STATIC_POLICY}"><script>${BRIDGE}</script>`
  + `<title>page</title></head><body>${body}</body></html>`;
const renderedRemote = (body) => '<!doctype html><html><head>'
  + `<meta http-equiv="Content-Security-Policy" content="${REMOTE_POLICY}">`
  + `<script>window.__pelkoRemote=true;</script><script>${BRIDGE}</script>`
  + `</head><body>${body}</body></html>`;

// The host keeps what the page frame sent and answers from `__answers` (method → {result} or
// {error}); a method without an answer stays pending.
function host(frames) {
  return `<!doctype html><html><head><script>
window.__seen = [];
window.__answers = {};
const pageWindow = () => document.getElementById('page').contentWindow;
window.addEventListener('message', (event) => {
  if (event.source !== pageWindow()) return;
  const message = event.data;
  window.__seen.push(typeof message === 'object' ? JSON.stringify(message) : message);
  const answer = window.__answers[message.method];
  if (message.id === undefined || !answer) return;
  pageWindow().postMessage({ pelko: 1, id: message.id, ...answer }, '*');
});
window.__push = (message) => pageWindow().postMessage(message, '*');
</script></head><body>${frames}</body></html>`;
}

const root = mkdtempSync(join(tmpdir(), 'pelko-bridge-'));
const files = {
  'index.html': host('<iframe id="page" src="/page.html"></iframe><iframe id="other" src="/other.html"></iframe>'),
  'page.html': rendered('<div>page</div>'),
  'twice.html': rendered(`<script>${BRIDGE}</script><div>deux fois</div>`),
  'other.html': '<!doctype html><html><head><script>'
    + "window.forge = (message) => parent.document.getElementById('page').contentWindow.postMessage(message, '*');"
    + '</script></head><body>autre</body></html>',
  'twice-host.html': host('<iframe id="page" src="/twice.html"></iframe>'),
  'remote-host.html': host('<iframe id="page" src="/app/remote.html"></iframe>'),
  'app/remote.html': renderedRemote('<div>application</div>'),
  'plain.html': rendered('<div>seule</div>'),
};
for (const [name, text] of Object.entries(files)) {
  mkdirSync(dirname(join(root, name)), { recursive: true });
  writeFileSync(join(root, name), text);
}

const web = useBrowser({ root });

// The host page, and its page frame once its bridge is there.
async function openHost(path = '/index.html') {
  const pelko = await web.open({ shell: false, path });
  await pelko.page.waitForFunction(() => document.getElementById('page').contentWindow?.pelko);
  const frame = pelko.page.frames().find((f) => f.parentFrame() && /page|twice|remote/.test(f.url()));
  return { pelko, host: pelko.page, frame };
}

const seen = (host) => host.evaluate(() => window.__seen.map((m) => (m.startsWith('{') ? JSON.parse(m) : m)));
const answer = (host, answers) => host.evaluate((a) => Object.assign(window.__answers, a), answers);

test('calls go to the host frame in order and get its answers', async () => {
  const { host, frame } = await openHost();
  await answer(host, {
    state: { result: { workspace: { name: 'app' } } },
    send: { result: true },
    listen: { error: 'La dictée vocale est disponible sur le téléphone.' },
  });
  const outcome = await frame.evaluate(async () => {
    const got = [];
    got.push(await window.pelko.state());
    got.push(await window.pelko.send(42));
    try {
      await window.pelko.listen();
    } catch (e) {
      got.push(`${e.constructor.name}: ${e.message}`);
    }
    return got;
  });
  assert.deepEqual(outcome, [
    { workspace: { name: 'app' } },
    true,
    'Error: La dictée vocale est disponible sur le téléphone.',
  ]);
  // Each message with its keys in this order; the params of a method without argument are {}.
  const raw = await host.evaluate(() => window.__seen);
  assert.deepEqual(raw, [
    '{"pelko":1,"id":1,"method":"state","params":{}}',
    '{"pelko":1,"id":2,"method":"send","params":{"text":"42"}}',
    '{"pelko":1,"id":3,"method":"listen","params":{}}',
  ]);
  // The other members send their own methods.
  await frame.evaluate(() => {
    window.pelko.point();
    window.pelko.stop();
    window.pelko.speak('bonjour');
  });
  await host.waitForFunction(() => window.__seen.length === 6);
  assert.deepEqual((await seen(host)).slice(3).map((m) => [m.id, m.method, m.params]), [
    [4, 'point', {}], [5, 'stop', {}], [6, 'speak', { text: 'bonjour' }],
  ]);
});

test('pushes reach their listeners in order, past a callback that throws', async () => {
  const { pelko, host, frame } = await openHost();
  await frame.evaluate(() => {
    window.__got = [];
    window.pelko.on('state', (data) => window.__got.push(['first', data]));
    window.pelko.on('state', () => { throw new Error('callback cassé'); });
    window.pelko.on('state', (data) => window.__got.push(['third', data]));
    window.pelko.on('message', (data) => window.__got.push(['message', data]));
  });
  await host.evaluate(() => {
    window.__push({ pelko: 1, event: 'state', data: { n: 1 } });
    window.__push({ pelko: 1, event: 'message', data: { author: 'Léa', text: 'salut', fromUser: false } });
    // A reply to no pending request, carrying an event, is a push.
    window.__push({ pelko: 1, id: 99, result: 'x', event: 'state', data: { n: 2 } });
    window.__push({ pelko: 1, id: 98, result: 'ignored' });
    window.__push({ event: 'state', data: { n: 'sans pelko' } });
  });
  await frame.waitForFunction(() => window.__got.length === 5);
  assert.deepEqual(await frame.evaluate(() => window.__got), [
    ['first', { n: 1 }], ['third', { n: 1 }],
    ['message', { author: 'Léa', text: 'salut', fromUser: false }],
    ['first', { n: 2 }], ['third', { n: 2 }],
  ]);
  const problems = pelko.takeProblems();
  assert.equal(problems.length, 2);
  assert.ok(problems.every((p) => p.includes('callback cassé')), problems.join('\n'));
});

test('a sibling frame can neither answer nor push for the host', async () => {
  const { pelko, host, frame } = await openHost();
  const other = pelko.page.frames().find((f) => f.url().endsWith('/other.html'));
  await frame.evaluate(() => {
    window.__got = [];
    window.pelko.on('state', (data) => window.__got.push(data));
    window.__answer = window.pelko.state();
  });
  await host.waitForFunction(() => window.__seen.length === 1);
  await other.evaluate(() => {
    window.forge({ pelko: 1, id: 1, result: 'forged' });
    window.forge({ pelko: 1, id: 1, error: 'forged' });
    window.forge({ pelko: 1, event: 'state', data: 'forged' });
  });
  // Messages are delivered in order: the host's, sent after the forged ones, arrive last.
  await host.evaluate(() => {
    window.__push({ pelko: 1, event: 'state', data: 'host' });
    window.__push({ pelko: 1, id: 1, result: 'from the host' });
  });
  assert.equal(await frame.evaluate(() => window.__answer), 'from the host');
  assert.deepEqual(await frame.evaluate(() => window.__got), ['host']);
});

test('a page given the bridge twice keeps one', async () => {
  const { host, frame } = await openHost('/twice-host.html');
  await frame.evaluate(() => {
    window.__got = [];
    window.pelko.on('state', (data) => window.__got.push(data));
  });
  await host.evaluate(() => window.__push({ pelko: 1, event: 'state', data: 1 }));
  await answer(host, { point: { result: 'board' } });
  assert.equal(await frame.evaluate(() => window.pelko.point()), 'board');
  assert.deepEqual(await frame.evaluate(() => window.__got), [1]);
  assert.equal((await seen(host)).length, 1);
});

test('broken pages are reported to the host, without an id', async () => {
  const { pelko, host, frame } = await openHost();
  await frame.evaluate(() => {
    setTimeout(() => { throw new Error('boum'); });
    Promise.reject(new Error('refus'));
  });
  await host.waitForFunction(() => window.__seen.length === 2);
  const reports = await seen(host);
  assert.deepEqual(reports.map((m) => Object.keys(m)), [['pelko', 'method', 'params'], ['pelko', 'method', 'params']]);
  assert.deepEqual(reports.map((m) => m.method), ['error', 'error']);
  assert.deepEqual(reports.map((m) => m.params.message).sort(), ['Error: refus', 'Uncaught Error: boum']);
  pelko.takeProblems();
});

test('with a native host object, messages go to it as JSON and replies come through _receive', async () => {
  const pelko = await web.open({ shell: false, path: '/plain.html' });
  await pelko.page.addInitScript(() => {
    window.__native = [];
    window.PelkoNative = { postMessage: (text) => window.__native.push(text) };
  });
  await pelko.page.reload();
  const outcome = await pelko.page.evaluate(async () => {
    const asked = window.pelko.state();
    window.pelko._receive({ id: 1, result: { ok: true } });
    return { result: await asked, sent: window.__native };
  });
  assert.deepEqual(outcome, { result: { ok: true }, sent: ['{"pelko":1,"id":1,"method":"state","params":{}}'] });
});

test('a page shown as the top document takes none of its own requests as replies', async () => {
  const pelko = await web.open({ shell: false, path: '/plain.html' });
  const outcome = await pelko.page.evaluate(async () => {
    const got = [];
    window.pelko.on('state', (data) => got.push(data));
    let settled = 'pending';
    window.pelko.state().then((v) => { settled = `resolved: ${v}`; }, (e) => { settled = `rejected: ${e.message}`; });
    // Window messages arrive in order: once this one is in, the request's own copy was seen.
    const mark = (data) => new Promise((resolve) => {
      window.addEventListener('message', (e) => { if (e.data === data) resolve(); });
      window.postMessage(data, '*');
    });
    await mark('after the request');
    const early = settled;
    // Its parent being itself, what it gets from itself still counts as the host's.
    window.postMessage({ pelko: 1, event: 'state', data: 'push' }, '*');
    window.postMessage({ pelko: 1, id: 1, result: 'reply' }, '*');
    await mark('after the reply');
    return { early, late: settled, got };
  });
  assert.deepEqual(outcome, { early: 'pending', late: 'resolved: reply', got: ['push'] });
});

test('outside remote mode the page keeps its own fetch', async () => {
  const { frame } = await openHost();
  assert.equal(await frame.evaluate(() => window.fetch.toString().includes('[native code]')), true);
});

test('in remote mode the page requests its own application through the host', async () => {
  const { host, frame } = await openHost('/remote-host.html');
  const body = Buffer.from('{"ok":"été"}').toString('base64');
  await answer(host, { fetch: { result: { status: 201, contentType: 'application/json', body } } });
  const created = await frame.evaluate(async () => {
    const r = await fetch('/api/items?x=1#partie', { method: 'post', body: 'hé', headers: { 'Content-Type': 'text/plain' } });
    return { status: r.status, type: r.headers.get('content-type'), json: await r.json() };
  });
  assert.deepEqual(created, { status: 201, type: 'application/json', json: { ok: 'été' } });
  assert.deepEqual((await seen(host))[0].params, {
    method: 'POST', path: '/api/items?x=1', contentType: 'text/plain', body: Buffer.from('hé').toString('base64'),
  });

  // A body larger than one slice of the encoder comes through whole.
  await frame.evaluate(async () => {
    const bytes = new Uint8Array(70000).map((_, i) => i % 251);
    await fetch(new Request('/upload', { method: 'PUT', body: bytes }));
  });
  const upload = (await seen(host))[1].params;
  assert.equal(upload.method, 'PUT');
  assert.equal(upload.contentType, null);
  assert.deepEqual(Buffer.from(upload.body, 'base64'), Buffer.from(Array.from({ length: 70000 }, (_, i) => i % 251)));

  await answer(host, { fetch: { result: { status: 204, contentType: 'text/plain', body: '' } } });
  const empty = await frame.evaluate(async () => {
    const r = await fetch('page');
    return { status: r.status, body: r.body, text: await r.text() };
  });
  assert.deepEqual(empty, { status: 204, body: null, text: '' });
  const get = (await seen(host))[2].params;
  assert.deepEqual(get, { method: 'GET', path: '/app/page', contentType: null, body: null });

  await answer(host, { fetch: { error: "l'application du projet ne répond pas" } });
  const failed = await frame.evaluate(() => fetch('/lent').then(() => 'resolved', (e) => e.message));
  assert.equal(failed, "l'application du projet ne répond pas");

  // Another origin is refused before anything is sent.
  const count = (await seen(host)).length;
  const refused = await frame.evaluate(() => fetch('http://127.0.0.2:9/x').then(() => 'sent', (e) => `${e.name}: ${e.message}`));
  assert.equal(refused, "TypeError: Pelko: requête hors de l'application refusée (http://127.0.0.2:9/x)");
  assert.equal((await seen(host)).length, count);

  const worker = await frame.evaluate(() => navigator.serviceWorker.register('/sw.js').then(() => 'installed', (e) => e.message));
  assert.equal(worker, 'Pelko: pas de service worker');
});
