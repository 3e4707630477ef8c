// Connecting to the current space and re-reading its directory: what is asked, what is chosen,
// what shows when the PC cannot be reached, and the window title.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, ok, seq, useBrowser } from './support/harness.mjs';
import { agent, directory, hello, snapshot, space, workspace } from './support/records.mjs';

const web = useBrowser();

const TWO_SPACES = ok([space('local', 'Atelier'), space('pc-2', 'Portable')]);

// The workspace ids whose portraits, memory and board were asked for, in order.
async function extrasAsked(pelko) {
  const calls = await pelko.rpcCalls();
  const asked = (method) => calls.filter((c) => c.method === method).map((c) => c.params.workspaceId);
  const portraits = asked('team.portraits');
  assert.deepEqual(asked('memory.get'), portraits);
  assert.deepEqual(asked('point.get'), portraits);
  return portraits;
}

const helloWith = (...workspaces) => ({ rpc: { '*': { 'session.hello': ok(hello({ workspaces })) } } });

test('a first start with nothing stored drives this PC and selects its first available project', async () => {
  const pelko = await web.open({
    shell: helloWith(workspace('ws-a', { available: false }), workspace('ws-b'), workspace('ws-c')),
  });
  const calls = (await pelko.calls()).filter((c) => c.command !== 'event.listen');
  assert.deepEqual(calls.slice(0, 3).map((c) => [c.command, c.args]), [
    ['spaces_list', {}],
    ['rpc', { space: 'local', method: 'session.hello', params: { lastEventId: 0, clientName: 'Desktop' } }],
    ['get_state', {}],
  ]);
  assert.deepEqual(await extrasAsked(pelko), ['ws-b']);
  assert.deepEqual(await pelko.storage(), {});
  assert.equal(await pelko.page.evaluate(() => document.body.classList.contains('remote')), false);
  assert.equal(await pelko.page.getAttribute('.tab.active', 'data-tab'), 'point');
});

test('a first start without any project selects nothing and invites to add a folder', async () => {
  const pelko = await web.open();
  assert.deepEqual(await extrasAsked(pelko), []);
  assert.equal(await pelko.shown('no-workspace'), true);
  assert.equal(await pelko.text('no-workspace-hint'), 'Ajoutez un dossier de projet avec « + Dossier ».');
  assert.equal(await pelko.shown('offline-banner'), false);
});

test('a stored project is kept while listed, even unavailable, and replaced (not in storage) when gone', async () => {
  const cases = [
    { stored: 'ws-gone', workspaces: [workspace('ws-a'), workspace('ws-b')], extras: ['ws-a'] },
    { stored: 'ws-b', workspaces: [workspace('ws-a'), workspace('ws-b')], extras: ['ws-b'] },
    { stored: 'ws-b', workspaces: [workspace('ws-a'), workspace('ws-b', { available: false })], extras: [] },
    { stored: 'ws-gone', workspaces: [workspace('ws-a', { available: false })], extras: [] },
  ];
  for (const { stored, workspaces, extras } of cases) {
    const pelko = await web.open({ shell: helloWith(...workspaces), storage: { selectedWorkspace: stored } });
    assert.deepEqual(await extrasAsked(pelko), extras, stored);
    assert.deepEqual(await pelko.storage(), { selectedWorkspace: stored });
    await pelko.close();
  }
});

test('a stored space whose PC is offline: this PC is driven and the key still names the other', async () => {
  const pelko = await web.open({ storage: { space: 'pc-2' } });
  assert.deepEqual((await pelko.rpcCalls('session.hello')).map((c) => c.space), ['local']);
  assert.equal(await pelko.text('space-name'), 'Atelier');
  assert.deepEqual(await pelko.storage(), { space: 'pc-2' });
});

test('a stored space whose PC is online is driven as a remote PC', async () => {
  const pelko = await web.open({
    storage: { space: 'pc-2' },
    shell: { commands: { spaces_list: TWO_SPACES }, rpc: { 'pc-2': { 'session.hello': ok(hello({ serverName: 'Portable' })) } } },
  });
  assert.deepEqual((await pelko.rpcCalls('session.hello')).map((c) => c.space), ['pc-2']);
  assert.equal(await pelko.page.evaluate(() => document.body.classList.contains('remote')), true);
  assert.deepEqual(await pelko.calls('get_state'), []);
  assert.deepEqual((await pelko.calls('window.setTitle')).map((c) => c.args.title), ['Pelko — Portable']);
  assert.equal(await pelko.text('space-name'), 'Portable');
});

test('a failed hello shows the banner, an empty directory and "Réessayer" connects again', async () => {
  const pelko = await web.open({
    storage: { space: 'pc-2' },
    shell: {
      commands: { spaces_list: TWO_SPACES },
      rpc: { 'pc-2': { 'session.hello': seq(err('le PC ne répond pas'), ok(hello({ serverName: 'Portable', workspaces: [workspace('ws-1')] }))) } },
    },
  });
  assert.equal(await pelko.shown('offline-banner'), true);
  assert.equal(await pelko.text('offline-text'), 'Impossible de joindre ce PC : le PC ne répond pas');
  assert.equal(await pelko.text('space-name'), 'Portable');
  assert.deepEqual(await pelko.calls('window.setTitle'), []);
  assert.deepEqual(await extrasAsked(pelko), []);

  await pelko.click('offline-retry');
  assert.equal(await pelko.shown('offline-banner'), false);
  assert.deepEqual((await pelko.calls('window.setTitle')).map((c) => c.args.title), ['Pelko — Portable']);
  assert.deepEqual(await extrasAsked(pelko), ['ws-1']);
});

test('a failed re-reading shows the banner and keeps the directory; a later one does not hide it', async () => {
  for (const failing of ['rpc:accounts.list', 'get_state']) {
    const pelko = await web.open({ shell: helloWith(workspace('ws-1')) });
    await pelko.answer(failing, err('connexion au PC perdue'));
    await pelko.page.evaluate(() => refresh());
    assert.equal(await pelko.shown('offline-banner'), true, failing);
    assert.equal(await pelko.text('offline-text'), 'Connexion au PC perdue : connexion au PC perdue');
    assert.deepEqual(await extrasAsked(pelko), ['ws-1'], 'nothing more is loaded');

    await pelko.answer(failing, ok(failing === 'get_state' ? snapshot() : directory({ workspaces: [workspace('ws-2')] })));
    await pelko.answer('rpc:accounts.list', ok(directory({ workspaces: [workspace('ws-2')] })));
    await pelko.page.evaluate(() => refresh());
    assert.equal(await pelko.shown('offline-banner'), true, 'only a new connection hides it');
    assert.deepEqual(await extrasAsked(pelko), ['ws-1', 'ws-2'], 'the gone project is replaced');
    assert.deepEqual(await pelko.calls('window.setTitle').then((c) => c.length), 1, 'a re-reading sets no title');
    await pelko.close();
  }
});

test('the window title is set only when the shell has a window part, and its failure is ignored', async () => {
  const cases = [
    { shell: {}, titles: ['Pelko — Atelier'] },
    { shell: { windowPart: false }, titles: [] },
    { shell: { commands: { 'window.setTitle': err('Command plugin:window|set_title not allowed by ACL') } }, titles: ['Pelko — Atelier'] },
  ];
  for (const { shell, titles } of cases) {
    const pelko = await web.open({ shell: { ...shell, ...helloWith(workspace('ws-1')) } });
    assert.deepEqual((await pelko.calls('window.setTitle')).map((c) => c.args.title), titles);
    assert.deepEqual(await extrasAsked(pelko), ['ws-1'], 'the connection goes on');
    await pelko.close();
  }
});

test('names with markup stay text', async () => {
  const name = '<b>Atelier</b><img src=x>';
  const pelko = await web.open({
    shell: {
      commands: { spaces_list: ok([space('local', name), space('pc-2', '<i>Portable</i>')]) },
      rpc: { '*': { 'session.hello': ok(hello({ serverName: name })) } },
    },
  });
  assert.equal(await pelko.text('space-name'), name);
  assert.deepEqual(await pelko.page.$$eval('#space-list .name', (names) => names.map((n) => n.textContent)), [name, '<i>Portable</i>']);
  assert.equal(await pelko.page.$$eval('.topbar b, .topbar i, .topbar img', (found) => found.length), 0);
  assert.deepEqual((await pelko.calls('window.setTitle')).map((c) => c.args.title), [`Pelko — ${name}`]);
});

test('a portrait shows the PC\'s SVG, else the avatar, "⚡" for the local model, or "?"', async () => {
  const team = [agent(), agent({ id: 'ui', avatar: '<img src=x>' }), agent({ id: 'dev', avatar: '🛠️' })];
  const face = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><circle cx="5" cy="5" r="4" fill="#7c3aed"/></svg>';
  const pelko = await web.open({
    shell: {
      rpc: {
        '*': {
          'session.hello': ok(hello({ workspaces: [workspace('ws-1', { team })] })),
          'team.portraits': ok({ chef: face, ui: '<b>not svg</b>', dev: '<svg><unclosed' }),
        },
      },
    },
  });
  const boxes = await pelko.page.evaluate((members) => {
    const ws = { id: 'ws-1', team: members };
    return [['chef', ''], ['ui', 'small'], ['dev', 'big'], ['system-one', ''], ['nobody', '']].map(([id, size]) => {
      const box = portrait(ws, id, size);
      return [box.className, box.firstElementChild ? box.firstElementChild.localName : box.textContent];
    });
  }, team);
  assert.deepEqual(boxes, [
    ['portrait', 'svg'],
    ['portrait small', '<img src=x>'],
    ['portrait big', '🛠️'],
    ['portrait', '⚡'],
    ['portrait', '?'],
  ]);
});
