// The PC's notices as the shell hands them over: which are dropped, what each changes and
// redraws, handlers whose answer comes back after a new connection, and the update banner.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, hold, ok, seq, useBrowser } from './support/harness.mjs';
import {
  agent, approval, chatMessage, devicePaired, directory, expert, hello, live, notice, point, rateLimit, registryChanged, snapshot, space, task, taskUpdated,
  toolEvent, workspace,
} from './support/records.mjs';

const web = useBrowser();

const TEAM = [agent(), expert('dev', { name: 'Hugo' })];
const twoProjects = (fields = {}) => [workspace('ws-1', { team: TEAM, ...fields }), workspace('ws-2', { team: TEAM })];

function shellWith(workspaces, events = [], rpc = {}) {
  return { rpc: { '*': { 'session.hello': ok(hello({ workspaces }, events)), ...rpc } } };
}

const sendEvent = (pelko, event, spaceId = 'local') => pelko.emit('pelko://notice', notice(spaceId, 'event', event));
const sendLive = (pelko, kind, fields) => pelko.emit('pelko://notice', live(kind, fields));

const projects = (pelko) => pelko.page.$$eval('#projects .project', (items) => items.map((item) => ({
  name: item.querySelector('.name').textContent,
  badge: item.querySelector('.badge')?.textContent ?? null,
  working: item.querySelector('.dot').classList.contains('working'),
  lock: item.textContent.includes('🔐'),
})));
const badges = async (pelko) => (await projects(pelko)).map((p) => p.badge);

test('the page listens to both window events, once', async () => {
  const pelko = await web.open();
  assert.deepEqual((await pelko.calls('event.listen')).map((c) => c.args.name), ['pelko://notice', 'pelko://update']);
});

test('notices of another space, before the directory, not JSON or of another method are dropped', async () => {
  const message = chatMessage('ws-2', 'dev', 'Bonjour');
  const text = (method, params) => JSON.stringify({ jsonrpc: '2.0', method, params });
  const dropped = [
    { space: 'pc-2', text: text('event', message) },
    { space: 'local', text: '{"jsonrpc": "2.0", "method": "event"' },
    { space: 'local', text: text('events', message) },
    { space: 'local', text: text('event', null) },
    { space: 'local', text: 'null' },
  ];
  const pelko = await web.open({ shell: shellWith(twoProjects()) });
  for (const payload of dropped) assert.equal(await pelko.emit('pelko://notice', payload), 1);
  assert.deepEqual(await badges(pelko), [null, null]);
  assert.deepEqual(await pelko.page.evaluate(() => logs.get('ws-2') || []), []);

  const early = await web.open({ shell: { rpc: { '*': { 'session.hello': hold('hello') } } } });
  await early.waitHeld('hello');
  await sendEvent(early, message);
  await early.release('hello', ok(hello({ workspaces: twoProjects() })));
  assert.deepEqual(await badges(early), [null, null], 'a notice before the directory is dropped');
});

test('"channel.closed" of the current space shows the banner; of another space nothing', async () => {
  const pelko = await web.open({ shell: shellWith(twoProjects()) });
  await pelko.emit('pelko://notice', notice('pc-2', 'channel.closed'));
  assert.equal(await pelko.shown('offline-banner'), false);
  await pelko.emit('pelko://notice', notice('local', 'channel.closed'));
  assert.equal(await pelko.shown('offline-banner'), true);
  assert.equal(await pelko.text('offline-text'), 'Le PC s\'est déconnecté du serveur.');
});

test('unread badges: messages of others count in projects not selected; select and reconnect clear', async () => {
  const pelko = await web.open({ shell: shellWith(twoProjects()) });
  for (const author of ['dev', 'user', 'system', 'system-one', 'chef']) await sendEvent(pelko, chatMessage('ws-2', author, `de ${author}`));
  await sendEvent(pelko, chatMessage('ws-1', 'dev', 'dans le projet ouvert'));
  await sendEvent(pelko, toolEvent('ws-2', 'dev', 'Edit', 'a.txt'));
  assert.deepEqual(await badges(pelko), [null, '4']);

  await pelko.click('#projects .project:nth-child(2)');
  assert.deepEqual(await badges(pelko), [null, null]);
  await sendEvent(pelko, chatMessage('ws-1', 'dev', 'ailleurs'));
  assert.deepEqual(await badges(pelko), ['1', null]);
  await pelko.page.evaluate(() => connect());
  await pelko.settle();
  assert.deepEqual(await badges(pelko), [null, null]);
});

test('an event of the backlog repeated live is shown and logged once; the log stays in id order', async () => {
  const first = chatMessage('ws-1', 'chef', 'Déjà reçu');
  const pelko = await web.open({ shell: shellWith(twoProjects(), [first]), storage: { tab: 'chat' } });
  await sendEvent(pelko, first);
  const later = chatMessage('ws-1', 'chef', 'Nouveau');
  await sendEvent(pelko, later);
  await sendEvent(pelko, first);
  assert.deepEqual(await pelko.page.evaluate(() => logs.get('ws-1').map((e) => e.text)), ['Déjà reçu', 'Nouveau']);
  assert.deepEqual(await pelko.page.$$eval('#messages .body', (bodies) => bodies.map((b) => b.textContent)), ['Déjà reçu', 'Nouveau']);
});

test('"task.updated" replaces a listed ticket or adds a new one, sorted oldest first, and redraws', async () => {
  const tasks = [task('T-1', { createdAt: 1000 }), task('T-3', { createdAt: 3000 })];
  const pelko = await web.open({ shell: shellWith(twoProjects({ tasks })) });
  await sendEvent(pelko, taskUpdated('ws-1', task('T-2', { createdAt: 2000, status: 'inProgress', assignee: 'dev' })));
  await sendEvent(pelko, taskUpdated('ws-1', task('T-3', { createdAt: 3000, title: 'Renommé', status: 'done' })));
  await sendEvent(pelko, taskUpdated('ws-2', task('T-9', { createdAt: 1 })));
  const listed = await pelko.page.evaluate(() => dir.workspaces.map((ws) => ws.tasks.map((t) => `${t.id} ${t.title}`)));
  assert.deepEqual(listed, [['T-1 Ticket T-1', 'T-2 Ticket T-2', 'T-3 Renommé'], ['T-9 Ticket T-9']]);
  assert.deepEqual(await pelko.page.$$eval('#point .stat b', (counts) => counts.map((b) => b.textContent)), ['1', '1', '0', '0', '1']);
});

test('a re-reading answered before a ticket event that overtook it keeps the ticket', async () => {
  const older = task('T-1', { createdAt: 1000, updatedAt: 1000 });
  const pelko = await web.open({
    shell: shellWith(twoProjects({ tasks: [older] }), [], { 'accounts.list': hold('listing') }),
  });
  await sendEvent(pelko, registryChanged());
  await pelko.waitHeld('listing');
  await sendEvent(pelko, taskUpdated('ws-1', task('T-1', { createdAt: 1000, updatedAt: 2000, status: 'inProgress' })));
  await sendEvent(pelko, taskUpdated('ws-1', task('T-2', { createdAt: 2000, updatedAt: 2000 })));
  // The listing was made before both events: T-1 still to do, no T-2.
  await pelko.release('listing', ok({ workspaces: twoProjects({ tasks: [older] }) }));
  const listed = await pelko.page.evaluate(() => dir.workspaces[0].tasks.map((t) => `${t.id} ${t.status}`));
  assert.deepEqual(listed, ['T-1 inProgress', 'T-2 todo']);
  assert.deepEqual(await pelko.page.$$eval('#point .stat b', (counts) => counts.map((b) => b.textContent)), ['1', '1', '0', '0', '0']);
});

test('a re-reading answered late keeps the quotas, workers, usage, approvals and page version that came meanwhile', async () => {
  const quota = (utilization) => ({ personal: [rateLimit('five_hour', utilization)] });
  const start = { limits: quota(0.1), approvals: [approval('ap-0', { agentId: 'dev', agentName: 'Hugo' })] };
  // Made before the notices, or after the request came (it holds it then): the same window.
  const listings = [
    directory({ workspaces: twoProjects(), ...start }),
    directory({ workspaces: twoProjects(), limits: quota(0.1), approvals: [approval('ap-1')] }),
  ];
  for (const listing of listings) {
    const pelko = await web.open({
      shell: { rpc: { '*': { 'session.hello': ok(hello({ workspaces: twoProjects(), ...start })), 'accounts.list': hold('listing') } } },
    });
    await sendEvent(pelko, registryChanged());
    await pelko.waitHeld('listing');
    await sendLive(pelko, 'limits.updated', { accountId: 'personal', limits: [rateLimit('five_hour', 0.5)] });
    await sendLive(pelko, 'agent.status', { workspaceId: 'ws-1', agentId: 'dev', status: { state: 'working', detail: 'Edit a.kt' } });
    await sendLive(pelko, 'usage.updated', { workspaceId: 'ws-1', agentId: 'dev', usage: { inputTokens: 1500, outputTokens: 200, cacheReadTokens: 0, cacheCreationTokens: 0, turns: 2 } });
    await sendLive(pelko, 'approval.requested', { approval: approval('ap-1') });
    await sendLive(pelko, 'approval.resolved', { workspaceId: 'ws-1', id: 'ap-0', allowed: true });
    await sendLive(pelko, 'ui.updated', { workspaceId: 'ws-1', version: 4 });
    await pelko.release('listing', ok(listing));

    assert.equal(await pelko.text('budget'), 'Claude restant50 %sur 5 h');
    assert.equal(await pelko.text('ws-activity'), 'Hugo au travail');
    assert.equal(await pelko.shown('ws-stop'), true);
    assert.equal(await pelko.text('#usage .spend'), 'Hugo · 2 échanges1.5 k ↑ 200 ↓');
    assert.deepEqual(await pelko.page.$$eval('#approvals .approval b', (rows) => rows.map((r) => r.textContent)), ['Maëlle demande l\'autorisation']);
    assert.deepEqual(await pelko.page.$$eval('#now .now-item .name', (names) => names.map((n) => n.textContent)), ['Maëlle attend votre accord', 'Hugo']);
    assert.deepEqual(await pelko.page.evaluate(() => [dir.approvals.map((a) => a.id), dir.workspaces[0].uiVersion]), [['ap-1'], 4]);
    await pelko.close();
  }
});

test('a board read for the extras and answered late keeps the board pushed meanwhile', async () => {
  const said = { text: 'Poussé pendant la lecture.', at: Date.now() };
  const pelko = await web.open({
    shell: shellWith(twoProjects(), [], { 'accounts.list': ok(directory({ workspaces: twoProjects() })), 'point.get': seq(ok(point()), hold('board')) }),
    storage: { tab: 'point' },
  });
  await sendEvent(pelko, registryChanged());
  await pelko.waitHeld('board');
  await sendLive(pelko, 'point.updated', { workspaceId: 'ws-1', point: point({ summary: said }) });
  await pelko.release('board', ok(point()));
  assert.equal(await pelko.text('#point .said'), said.text);
});

test('a memory tool event reloads the memory view and redraws the reports; other tools do not', async () => {
  const memory = (decision) => ok({ decisions: [decision], reports: [] });
  const pelko = await web.open({
    shell: shellWith(twoProjects(), [], { 'memory.get': seq(memory('2026-10-01 — Avant'), memory('2026-10-14 — Après')) }),
    storage: { tab: 'reports' },
  });
  await sendEvent(pelko, toolEvent('ws-1', 'chef', 'Edit', 'notes.md'));
  await sendEvent(pelko, toolEvent('ws-2', 'chef', 'record_decision', 'ailleurs'));
  assert.equal((await pelko.rpcCalls('memory.get')).length, 2, 'the extras, then the other project\'s decision');
  assert.equal(await pelko.text('#reports .why, #reports .card:last-child .text'), 'Avant');

  await sendEvent(pelko, toolEvent('ws-1', 'chef', 'write_report', 'compte rendu'));
  assert.deepEqual((await pelko.rpcCalls('memory.get')).map((c) => c.params.workspaceId), ['ws-1', 'ws-2', 'ws-1']);
  assert.equal(await pelko.text('#reports .card:last-child .text'), 'Après');
});

test('a failed memory read ends the handling: the event is logged, the feed waits for a redraw', async () => {
  const pelko = await web.open({
    shell: shellWith(twoProjects(), [], { 'memory.get': seq(ok({ decisions: [], reports: [] }), err('workspace inconnu')) }),
    storage: { tab: 'activity' },
  });
  await sendEvent(pelko, toolEvent('ws-1', 'chef', 'record_decision', 'choix'));
  assert.equal(await pelko.page.evaluate(() => logs.get('ws-1').length), 1);
  assert.equal(await pelko.page.locator('#activity .tool-line').count(), 0);
  await pelko.click('.tab[data-tab="activity"]');
  assert.equal(await pelko.text('#activity .tool-line'), 'record_decision choix');
});

test('live notices change the directory and redraw what they touch, selected project or not', async () => {
  const pelko = await web.open({ shell: shellWith(twoProjects()), storage: { tab: 'point' } });
  await sendLive(pelko, 'agent.status', { workspaceId: 'ws-2', agentId: 'dev', status: { state: 'working' } });
  assert.deepEqual((await projects(pelko)).map((p) => p.working), [false, true]);
  assert.equal(await pelko.text('ws-activity'), '', 'the view of the selected project is not redrawn');

  await sendLive(pelko, 'agent.status', { workspaceId: 'ws-1', agentId: 'dev', status: { state: 'working', detail: 'Edit a.kt' } });
  assert.equal(await pelko.text('ws-activity'), 'Hugo au travail');
  assert.equal(await pelko.shown('ws-stop'), true);
  assert.equal(await pelko.text('#now .now-item .detail'), 'Edit a.kt');

  await sendLive(pelko, 'usage.updated', { workspaceId: 'ws-1', agentId: 'dev', usage: { inputTokens: 1500, outputTokens: 200, cacheReadTokens: 0, cacheCreationTokens: 0, turns: 2 } });
  assert.equal(await pelko.text('#usage .spend'), 'Hugo · 2 échanges1.5 k ↑ 200 ↓');

  await sendLive(pelko, 'point.updated', { workspaceId: 'ws-1', point: point({ summary: { text: 'Tout avance.', at: Date.now() } }) });
  assert.equal(await pelko.text('#point .said'), 'Tout avance.');

  await sendLive(pelko, 'ui.updated', { workspaceId: 'ws-2', version: 4 });
  await sendLive(pelko, 'agent.status', { workspaceId: 'ws-gone', agentId: 'dev', status: { state: 'working' } });
  assert.deepEqual(await pelko.page.evaluate(() => dir.workspaces.map((ws) => ws.uiVersion)), [null, 4]);
});

test('"limits.updated" redraws the top bar budget even with no project', async () => {
  const pelko = await web.open();
  assert.equal(await pelko.text('budget'), 'Budget Claude : inconnu');
  await sendLive(pelko, 'limits.updated', { accountId: 'personal', limits: [rateLimit('five_hour', 0.42)] });
  assert.equal(await pelko.text('budget'), 'Claude restant58 %sur 5 h');
  assert.equal(await pelko.text('#usage .quota .row'), 'Fenêtre 5 h58 % restant');
});

test('approvals requested and resolved: rows, "🔐" and the rail; a clicked row stays until resolved', async () => {
  const pelko = await web.open({ shell: shellWith(twoProjects(), [], { 'approval.answer': ok(true) }) });
  await sendLive(pelko, 'approval.requested', { approval: approval('ap-1', { agentId: 'dev', agentName: 'Hugo' }) });
  await sendLive(pelko, 'approval.requested', { approval: approval('ap-2', { workspaceId: 'ws-2' }) });
  assert.deepEqual((await projects(pelko)).map((p) => p.lock), [true, true]);
  assert.deepEqual(await pelko.page.$$eval('#approvals .approval', (rows) => rows.map((r) => r.textContent)),
    ['Hugo demande l\'autorisationgit push origin mainRefuserAutoriser']);
  assert.equal(await pelko.text('#now .now-item.approval .name'), 'Hugo attend votre accord');

  await pelko.click('#approvals .approval button.primary');
  await pelko.click('#approvals .approval button:not(.primary)');
  assert.deepEqual((await pelko.rpcCalls('approval.answer')).map((c) => c.params), [{ id: 'ap-1', allow: true }, { id: 'ap-1', allow: false }]);
  assert.equal(await pelko.page.locator('#approvals .approval').count(), 1, 'the row waits for the PC');

  await sendLive(pelko, 'approval.resolved', { workspaceId: 'ws-1', id: 'ap-1', allowed: true });
  assert.equal(await pelko.page.locator('#approvals .approval').count(), 0);
  assert.deepEqual((await projects(pelko)).map((p) => p.lock), [false, true]);
  assert.equal(await pelko.text('#now'), 'Personne ne travaille en ce moment.');
});

test('a second answer to an approval shows the PC\'s refusal', async () => {
  const pelko = await web.open({
    shell: shellWith(twoProjects(), [], { 'approval.answer': seq(ok(true), err('demande inconnue ou déjà traitée')) }),
  });
  await sendLive(pelko, 'approval.requested', { approval: approval('ap-1') });
  await pelko.click('#approvals .approval button.primary');
  await pelko.click('#approvals .approval button.primary');
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['demande inconnue ou déjà traitée']);
});

test('the update banner: notes or none, "Plus tard", a new announcement, whatever the space', async () => {
  const cases = [
    [{ version: '2.1.0', notes: 'Corrige la synchronisation' }, 'Pelko 2.1.0 est disponible — Corrige la synchronisation.'],
    [{ version: '2.1.0', notes: null }, 'Pelko 2.1.0 est disponible.'],
    [{ version: '2.0.0+1', notes: '' }, 'Pelko 2.0.0+1 est disponible.'],
  ];
  const pelko = await web.open({
    storage: { space: 'pc-2' },
    shell: { commands: { spaces_list: ok([space('local', 'Atelier'), space('pc-2', 'Portable')]) } },
  });
  for (const [update, text] of cases) {
    await pelko.emit('pelko://update', update);
    assert.equal(await pelko.shown('update-banner'), true);
    assert.equal(await pelko.text('update-text'), text);
    await pelko.click('update-later');
    assert.equal(await pelko.shown('update-banner'), false);
  }
});

test('"Installer et relancer" waits disabled, and a failure shows in the banner and frees the button', async () => {
  const pelko = await web.open({ shell: { commands: { install_update: seq(hold('install'), err('aucune mise à jour en attente')) } } });
  await pelko.emit('pelko://update', { version: '2.1.0', notes: null });
  await pelko.click('update-install');
  assert.equal(await pelko.page.isDisabled('#update-install'), true);
  assert.equal(await pelko.text('update-text'), 'Téléchargement… Pelko va redémarrer.');
  await pelko.release('install', err('Download request failed with status: 404 Not Found'));
  assert.equal(await pelko.text('update-text'), 'Mise à jour impossible : Download request failed with status: 404 Not Found');
  assert.equal(await pelko.page.isDisabled('#update-install'), false);
  await pelko.click('update-install');
  assert.equal(await pelko.text('update-text'), 'Mise à jour impossible : aucune mise à jour en attente');
  assert.equal((await pelko.calls('install_update')).length, 2);
});

test('answers that come back after a new connection apply nothing: the memory view, the pairing code', async () => {
  const qr = (fill) => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1" fill="${fill}"/></svg>`;
  const memory = (decision) => ok({ decisions: [decision], reports: [] });
  const pelko = await web.open({
    shell: {
      ...shellWith(twoProjects(), [], { 'memory.get': seq(memory('Premier'), hold('memory'), memory('Nouvelle connexion')) }),
      commands: { get_state: ok(snapshot()), get_qr: seq(ok(qr('#000')), hold('qr'), ok(qr('#111'))) },
    },
    storage: { tab: 'reports' },
  });
  await pelko.click('show-pairing');
  await sendEvent(pelko, toolEvent('ws-1', 'chef', 'record_decision', 'choix'));
  await sendEvent(pelko, devicePaired());
  await pelko.waitHeld('memory');
  await pelko.waitHeld('qr');
  await pelko.page.evaluate(() => connect());
  await pelko.settle();
  await pelko.release('memory', memory('Trop tard'));
  await pelko.release('qr', ok(qr('#f00')));
  assert.equal(await pelko.text('#reports .card .text'), 'Nouvelle connexion');
  assert.equal(await pelko.page.getAttribute('#qr rect', 'fill'), '#000');
});

test('after a pairing the open dialog gets a fresh code; a failed code keeps the one shown', async () => {
  const qr = (fill) => `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1" fill="${fill}"/></svg>`;
  const pelko = await web.open({ shell: { commands: { get_state: ok(snapshot()), get_qr: seq(ok(qr('#000')), ok(qr('#111')), err('trop long')) } } });
  await sendEvent(pelko, devicePaired());
  assert.equal((await pelko.calls('get_qr')).length, 0, 'no code while the dialog is closed');
  assert.equal((await pelko.rpcCalls('accounts.list')).length, 1);
  await pelko.click('show-pairing');
  await sendEvent(pelko, devicePaired());
  assert.equal(await pelko.page.getAttribute('#qr rect', 'fill'), '#111');
  await sendEvent(pelko, devicePaired());
  assert.equal(await pelko.page.getAttribute('#qr rect', 'fill'), '#111');
  assert.equal((await pelko.rpcCalls('accounts.list')).length, 3);
});
