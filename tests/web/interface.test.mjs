// The Interface tab: the project's web application and stored pages in the frame, and the
// bridge messages between the frame and the window.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';

import { err, hold, ok, seq, useBrowser } from './support/harness.mjs';
import { hello, live, NOW, space, workspace } from './support/records.mjs';

const web = useBrowser();

// A small web application: it records what its parent posts and posts what a test asks.
const APP = `<!doctype html><meta charset="utf-8"><title>app</title><script>
window.got = [];
addEventListener('message', (e) => { if (e.source === parent) got.push(e.data); });
window.ask = (m) => parent.postMessage(m, '*');
</script>`;

// An application that carries the workspace pages' own bridge script, at /bridge.
const BRIDGE = readFileSync(new URL('../../core/ui_bridge.js', import.meta.url), 'utf8');
const BRIDGED = `<!doctype html><meta charset="utf-8"><title>bridged</title><script>${BRIDGE}</script><script>window.got = [];</script>`;

function appServer() {
  const server = createServer((request, response) => response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
    .end(request.url.startsWith('/bridge') ? BRIDGED : APP));
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done({
    url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((c) => server.close(c)),
  })));
}

let app;
let other;
before(async () => { [app, other] = await Promise.all([appServer(), appServer()]); });
after(() => Promise.all([app.close(), other.close()]));

const VERSIONS = [1, 2, 3].map((version) => ({ version, hash: 'h', bytes: 10, publishedAt: Date.UTC(2026, 9, version, 8, 30) }));
const page = (version) => ok({ version, html: `<p>v${version}</p>` });
const STATE = { workspace: { name: 'Projet ws-1' }, language: 'fr', team: [] };

function openUi({ workspaces, spaceId = 'local', rpc = {}, time } = {}) {
  const table = { 'session.hello': ok(hello({ workspaces })), 'accounts.list': ok(hello({ workspaces })), ...rpc };
  return web.open({
    time,
    storage: { tab: 'ui', space: spaceId },
    shell: {
      commands: { spaces_list: ok([space('local', 'Atelier'), space('pc-2', 'Portable', false)]) },
      rpc: { '*': table },
    },
  });
}

const frameAttrs = (pelko) => pelko.page.$eval('#ui-frame', (f) => [f.getAttribute('sandbox'), f.getAttribute('src'), f.hasAttribute('srcdoc')]);

async function appFrame(pelko, url = app.url) {
  let frame;
  for (let i = 0; i < 100 && !frame; i += 1) {
    frame = pelko.page.frames().find((f) => f.url().startsWith(url) && f !== pelko.page.mainFrame());
    if (!frame) await pelko.page.waitForTimeout(20);
  }
  await frame.waitForFunction(() => Array.isArray(window.got));
  return frame;
}

// This harness has no page scheme: Chromium refuses those addresses, which is expected here.
const dropSchemeRefusals = (pelko) => {
  pelko.problems = pelko.problems.filter((p) => !p.includes('external protocol'));
};

// Polls with node's timers, which a paused page clock does not stop.
async function until(frame, count) {
  for (let i = 0; i < 200; i += 1) {
    if ((await frame.evaluate(() => got.length)) >= count) return;
    await new Promise((r) => setTimeout(r, 10));
  }
}

// Posts requests from the application and waits for the number of messages it expects back.
async function exchange(pelko, frame, messages, expected) {
  const before = await frame.evaluate(() => got.length);
  await frame.evaluate((ms) => ms.forEach((m) => ask(m)), messages);
  if (expected > 0) await frame.waitForFunction((n) => got.length >= n, before + expected);
  await pelko.settle();
  await frame.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  return frame.evaluate((b) => got.slice(b), before);
}

test('a web application gets three sandbox flags; another PC shows the stored pages instead', async () => {
  const ws = workspace('ws-1', { uiUrl: `${app.url}/app`, uiVersion: 3 });
  let pelko = await openUi({ workspaces: [ws], rpc: { 'ui.versions': ok(VERSIONS), 'ui.get': page(3) } });
  assert.deepEqual(await frameAttrs(pelko), ['allow-scripts allow-same-origin allow-forms', `${app.url}/app`, false]);
  assert.deepEqual([await pelko.shown('.ui-bar'), await pelko.shown('ui-empty'), await pelko.shown('.ui-stage')], [false, false, true]);
  assert.deepEqual(await pelko.rpcCalls('ui.get'), []);
  await pelko.close();
  dropSchemeRefusals(pelko);
  pelko = await openUi({ workspaces: [ws], spaceId: 'pc-2', rpc: { 'ui.versions': ok(VERSIONS), 'ui.get': page(3) } });
  assert.deepEqual(await frameAttrs(pelko), ['allow-scripts', 'bgui://localhost/remote/pc-2/ws-1/3', false]);
  assert.equal(await pelko.shown('.ui-bar'), true);
  dropSchemeRefusals(pelko);
});

test('stored pages: picker order, an older version with "Rétablir", "Version précédente" and "Écran natif"', async () => {
  const ws = workspace('ws-1', { uiVersion: 3 });
  const pelko = await openUi({ workspaces: [ws], rpc: {
    'ui.versions': ok(VERSIONS),
    'ui.get': seq(page(3), page(1), page(3), page(2)),
    'ui.restore': seq(err('version 1 introuvable'), ok(true)),
  } });
  assert.deepEqual(await frameAttrs(pelko), ['allow-scripts', 'bgui://localhost/ws-1%2F3', false]);
  assert.deepEqual(await pelko.page.$$eval('#ui-version option', (os) => os.map((o) => [o.value, o.textContent, o.selected])), [
    ['3', 'v3 — 03/10/2026 10:30', true], ['2', 'v2 — 02/10/2026 10:30', false], ['1', 'v1 — 01/10/2026 10:30', false],
  ]);
  assert.equal(await pelko.shown('ui-restore'), false);
  await pelko.page.selectOption('#ui-version', '1');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('ui.get')).map((c) => c.params), [{ workspaceId: 'ws-1', version: null }, { workspaceId: 'ws-1', version: 1 }]);
  assert.deepEqual([(await frameAttrs(pelko))[1], await pelko.shown('ui-restore')], ['bgui://localhost/ws-1%2F1', true]);
  await pelko.click('ui-restore');
  await pelko.click('ui-restore');
  assert.deepEqual((await pelko.rpcCalls('ui.restore')).map((c) => c.params), [{ workspaceId: 'ws-1', version: 1 }, { workspaceId: 'ws-1', version: 1 }]);
  assert.deepEqual(pelko.alerts, [{ type: 'alert', message: 'version 1 introuvable' }]);
  // The error bar's buttons, as a page's error report would show them.
  await pelko.page.$eval('#ui-previous', (b) => b.click());
  await pelko.settle();
  assert.equal(await pelko.shown('point'), true);
  assert.equal((await pelko.storage()).tab, 'ui');
  await pelko.click('.tab[data-tab="ui"]');
  await pelko.settle();
  assert.equal((await frameAttrs(pelko))[1], 'bgui://localhost/ws-1%2F3');
  await pelko.page.$eval('#ui-previous', (b) => b.click());
  await pelko.settle();
  assert.equal((await frameAttrs(pelko))[1], 'bgui://localhost/ws-1%2F2');
  assert.deepEqual((await pelko.rpcCalls('ui.get')).at(-1).params, { workspaceId: 'ws-1', version: 2 });
  await pelko.page.$eval('#ui-native', (b) => b.click());
  assert.equal(await pelko.shown('point'), true);
  dropSchemeRefusals(pelko);
});

test('no stored page: the placeholder, a blank frame, and "Demander une interface"', async () => {
  const ws = workspace('ws-1');
  const pelko = await openUi({ workspaces: [ws], rpc: { 'ui.versions': err('workspace inconnu'), 'ui.get': ok({ version: null, html: null }), 'chat.send': ok(7) } });
  assert.deepEqual([await pelko.shown('ui-empty'), await pelko.shown('.ui-stage'), await pelko.shown('.ui-bar')], [true, false, false]);
  assert.deepEqual((await frameAttrs(pelko)).slice(1), ['about:blank', false]);
  assert.equal(await pelko.page.locator('#ui-version option').count(), 0);
  await pelko.click('ui-ask');
  assert.deepEqual((await pelko.rpcCalls('chat.send')).map((c) => c.params), [{ workspaceId: 'ws-1', attachments: [],
    text: "Je voudrais une interface personnalisée pour ce projet sur mon téléphone : un tableau de bord clair de l'avancement, de l'équipe et des tâches, avec des boutons pour faire le point et arrêter le travail." }]);
  assert.equal(await pelko.shown('ui-empty'), true);
});

test('every bridge method answered from the application; foreign messages ignored', async () => {
  const ws = workspace('ws-1', { uiUrl: `${app.url}/app` });
  const pelko = await openUi({ workspaces: [ws], rpc: {
    'ui.state': seq(ok(STATE), err('workspace inconnu')),
    'chat.send': ok(42),
    'point.get': ok({ summary: 'ok' }),
    'agent.interrupt': ok(true),
  } });
  const frame = await appFrame(pelko);
  const req = (id, method, params = {}) => ({ pelko: 1, id, method, params });
  const replies = await exchange(pelko, frame, [
    req(1, 'state'), req(2, 'send', { text: 'Bonjour' }), req(3, 'point'), req(4, 'stop'), req(5, 'speak', { text: 'Salut' }),
    req(6, 'listen'), req(7, 'fetch'), req(8, 'state'), { pelko: 1, id: 9, method: 'send' },
  ], 9);
  const byId = Object.fromEntries(replies.map((r) => [r.id, r]));
  assert.deepEqual(byId, {
    1: { pelko: 1, id: 1, result: STATE },
    2: { pelko: 1, id: 2, result: true },
    3: { pelko: 1, id: 3, result: { summary: 'ok' } },
    4: { pelko: 1, id: 4, result: true },
    5: { pelko: 1, id: 5, result: true },
    6: { pelko: 1, id: 6, result: null, error: 'La dictée vocale est disponible sur le téléphone.' },
    7: { pelko: 1, id: 7, result: null, error: 'méthode inconnue : fetch' },
    8: { pelko: 1, id: 8, result: null, error: 'workspace inconnu' },
    9: byId[9],
  });
  assert.equal(byId[9].result, null);
  assert.match(byId[9].error, /text/);
  assert.deepEqual((await pelko.rpcCalls('chat.send')).map((c) => c.params), [{ workspaceId: 'ws-1', text: 'Bonjour', attachments: [] }]);
  assert.deepEqual((await pelko.rpcCalls('agent.interrupt')).map((c) => c.params), [{ workspaceId: 'ws-1', agentId: null }]);
  assert.deepEqual((await pelko.rpcCalls('point.get')).at(-1).params, { workspaceId: 'ws-1' });

  // No id: served, no reply. A false marker: ignored.
  assert.deepEqual(await exchange(pelko, frame, [{ pelko: 1, method: 'send', params: { text: 'sans id' } },
    { pelko: 0, id: 10, method: 'stop', params: {} }, { id: 11, method: 'stop', params: {} }], 0), []);
  assert.deepEqual((await pelko.rpcCalls('chat.send')).map((c) => c.params.text), ['Bonjour', 'sans id']);
  assert.equal((await pelko.rpcCalls('agent.interrupt')).length, 1);

  // The window itself is another window than the frame's.
  await pelko.page.evaluate(() => window.postMessage({ pelko: 1, id: 12, method: 'stop', params: {} }, '*'));
  await pelko.settle();
  assert.equal((await pelko.rpcCalls('agent.interrupt')).length, 1);

  await exchange(pelko, frame, [{ pelko: 1, method: 'error', params: { message: '<b>boom</b>' } }], 0);
  assert.equal(await pelko.text('ui-error-text'), "L'interface a rencontré une erreur : <b>boom</b>");
  assert.equal(await pelko.shown('ui-error'), true);

  // The application navigates elsewhere: that page is not the application and gets nothing.
  await frame.evaluate((u) => { location.href = u; }, `${other.url}/elsewhere`);
  const stranger = await appFrame(pelko, other.url);
  assert.deepEqual(await exchange(pelko, stranger, [req(13, 'stop'), req(14, 'state')], 0), []);
  assert.equal((await pelko.rpcCalls('agent.interrupt')).length, 1);
  await pelko.emit('pelko://notice', live('chat.delta', { workspaceId: 'ws-1', agentId: 'chef', agentName: 'Maëlle', streamId: 's-1', text: 'x' }));
  await stranger.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.deepEqual(await stranger.evaluate(() => got), []);
});

test('pushes: one state 400 ms after three quick notices, the whole streamed text of the lead', async () => {
  const ws = workspace('ws-1', { uiUrl: `${app.url}/app` });
  const pelko = await openUi({ workspaces: [ws], time: NOW, rpc: { 'ui.state': ok(STATE) } });
  await pelko.pauseClock(NOW + 1000);
  const frame = await appFrame(pelko);
  const status = live('agent.status', { workspaceId: 'ws-1', agentId: 'chef', status: { state: 'working' } });
  for (let i = 0; i < 3; i += 1) {
    await pelko.emit('pelko://notice', status);
    await pelko.context.clock.fastForward(100);
  }
  await pelko.context.clock.fastForward(299);
  await pelko.settle();
  assert.deepEqual(await pelko.rpcCalls('ui.state'), []);
  await pelko.context.clock.fastForward(1);
  await until(frame, 1);
  assert.deepEqual(await frame.evaluate(() => got), [{ pelko: 1, event: 'state', data: STATE }]);
  assert.equal((await pelko.rpcCalls('ui.state')).length, 1);

  const delta = (text, agentId = 'chef') => live('chat.delta', { workspaceId: 'ws-1', agentId, agentName: 'Maëlle', streamId: `s-${agentId}`, text });
  await pelko.emit('pelko://notice', delta('Bon'));
  await pelko.emit('pelko://notice', delta('jour'));
  await pelko.emit('pelko://notice', delta('autre', 'dev'));
  await until(frame, 3);
  await pelko.emit('pelko://notice', status);
  await pelko.context.clock.fastForward(400);
  await until(frame, 4);
  assert.deepEqual((await frame.evaluate(() => got)).slice(1), [
    { pelko: 1, event: 'delta', data: { author: 'Maëlle', text: 'Bon' } },
    { pelko: 1, event: 'delta', data: { author: 'Maëlle', text: 'Bonjour' } },
    { pelko: 1, event: 'state', data: STATE },
  ]);
});

test('an overtaken load applies nothing: the frame keeps the workspace selected last', async () => {
  const slow = workspace('ws-1', { name: 'Lent' });
  const fast = workspace('ws-2', { name: 'Appli', uiUrl: `${app.url}/app` });
  const pelko = await openUi({ workspaces: [slow, fast], rpc: { 'ui.versions': ok(VERSIONS), 'ui.get': seq(hold('get'), page(3)) } });
  await pelko.waitHeld('get');
  await pelko.click('.project:has-text("Appli")');
  const frame = await appFrame(pelko);
  await pelko.release('get', page(2));
  await pelko.settle();
  assert.deepEqual(await frameAttrs(pelko), ['allow-scripts allow-same-origin allow-forms', `${app.url}/app`, false]);
  assert.deepEqual([await pelko.shown('.ui-bar'), await pelko.shown('ui-empty')], [false, false]);
  const replies = await exchange(pelko, frame, [{ pelko: 1, id: 1, method: 'listen', params: {} }], 1);
  assert.equal(replies.length, 1);
});

test("the pages' own bridge script talks with the window", async () => {
  const ws = workspace('ws-1', { uiUrl: `${app.url}/bridge` });
  const pelko = await openUi({ workspaces: [ws], rpc: { 'ui.state': ok(STATE), 'point.get': ok({ summary: 'ok' }), 'chat.send': ok(3), 'agent.interrupt': ok(true) } });
  const frame = await appFrame(pelko);
  const results = await frame.evaluate(async () => {
    const deltas = [];
    window.pelko.on('delta', (d) => deltas.push(d));
    const out = [await pelko.state(), await pelko.point(), await pelko.send('Salut'), await pelko.stop(), await pelko.speak('Bonjour')];
    out.push(await pelko.listen().then(() => 'resolved', (e) => e.message));
    window.deltas = deltas;
    return out;
  });
  assert.deepEqual(results, [STATE, { summary: 'ok' }, true, true, true, 'La dictée vocale est disponible sur le téléphone.']);
  assert.deepEqual((await pelko.rpcCalls('chat.send')).map((c) => c.params), [{ workspaceId: 'ws-1', text: 'Salut', attachments: [] }]);
  await pelko.emit('pelko://notice', live('chat.delta', { workspaceId: 'ws-1', agentId: 'chef', agentName: 'Maëlle', streamId: 's-1', text: 'Bon' }));
  await frame.waitForFunction(() => window.deltas.length === 1);
  assert.deepEqual(await frame.evaluate(() => window.deltas), [{ author: 'Maëlle', text: 'Bon' }]);
  await frame.evaluate(() => { setTimeout(() => { throw new Error('panne'); }); });
  await pelko.page.waitForFunction(() => !document.getElementById('ui-error').classList.contains('hidden'));
  assert.equal(await pelko.text('ui-error-text'), "L'interface a rencontré une erreur : Uncaught Error: panne");
  assert.deepEqual(pelko.takeProblems(), ['page error: panne']);
});
