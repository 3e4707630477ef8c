// The space menu: the PCs it lists, switching between them, refreshing the list, and
// connections overtaken by later ones.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, hold, ok, seq, useBrowser } from './support/harness.mjs';
import { directory, hello, space, workspace } from './support/records.mjs';

const web = useBrowser();

const LOCAL = space('local', 'Atelier');
const PC2 = space('pc-2', 'Portable');

// Two PCs, each with its own projects.
function twoPcs(extra = {}) {
  return {
    ...extra,
    commands: { spaces_list: ok([LOCAL, PC2]), ...extra.commands },
    rpc: {
      local: { 'session.hello': ok(hello({ workspaces: [workspace('ws-l')] })), ...(extra.rpc || {}).local },
      'pc-2': {
        'session.hello': ok(hello({ serverName: 'Portable', workspaces: [workspace('ws-p1'), workspace('ws-l')] })),
        'accounts.list': ok(directory({ serverName: 'Portable', workspaces: [workspace('ws-p1')] })),
        ...(extra.rpc || {})['pc-2'],
      },
    },
  };
}

const menuOpen = (pelko) => pelko.page.evaluate(() => document.getElementById('space-menu').open);
const remote = (pelko) => pelko.page.evaluate(() => document.body.classList.contains('remote'));
const hellos = async (pelko) => (await pelko.rpcCalls('session.hello')).map((c) => c.space);
const titles = async (pelko) => (await pelko.calls('window.setTitle')).map((c) => c.args.title);
const portraitsAsked = async (pelko) => (await pelko.rpcCalls('team.portraits')).map((c) => `${c.space}/${c.params.workspaceId}`);

async function chooseSpace(pelko, name) {
  await pelko.click('space-button');
  await pelko.page.locator('#space-list .space-item', { hasText: name }).click();
  await pelko.settle();
}

test('the menu lists every space with its tag, the current one marked, then "Actualiser la liste"', async () => {
  const pelko = await web.open({ shell: twoPcs() });
  await pelko.click('space-button');
  const items = await pelko.page.$$eval('#space-list > *', (nodes) => nodes.map((n) => [
    n.className, n.querySelector('.dot') !== null, n.querySelector('.name')?.textContent, n.querySelector('.tag')?.textContent, n.textContent,
  ]));
  assert.deepEqual(items, [
    ['space-item active', true, 'Atelier', 'ce PC', 'Atelierce PC'],
    ['space-item', true, 'Portable', 'par le serveur', 'Portablepar le serveur'],
    ['ghost', false, undefined, undefined, 'Actualiser la liste'],
  ]);
});

test('when the space list fails, the menu offers this PC alone', async () => {
  const pelko = await web.open({ shell: { commands: { spaces_list: err('boom') } } });
  assert.deepEqual(await pelko.page.$$eval('#space-list .space-item', (n) => n.map((i) => i.textContent)), ['Ce PCce PC']);
  assert.equal(await pelko.text('space-name'), 'Ce PC');
});

test('choosing another space stores it, connects to it and picks its first project', async () => {
  const pelko = await web.open({ shell: twoPcs(), storage: { selectedWorkspace: 'ws-l' } });
  await chooseSpace(pelko, 'Portable');
  assert.equal(await menuOpen(pelko), false);
  assert.deepEqual(await hellos(pelko), ['local', 'pc-2']);
  assert.equal(await remote(pelko), true);
  assert.equal(await pelko.text('space-name'), 'Portable');
  assert.deepEqual(await portraitsAsked(pelko), ['local/ws-l', 'pc-2/ws-p1'], 'the selection starts over on the new PC');
  assert.deepEqual(await pelko.storage(), { selectedWorkspace: 'ws-l', space: 'pc-2' });
  assert.deepEqual(await titles(pelko), ['Pelko — Atelier', 'Pelko — Portable']);

  await chooseSpace(pelko, 'Portable');
  assert.equal(await menuOpen(pelko), false);
  assert.deepEqual(await hellos(pelko), ['local', 'pc-2'], 'the current space connects nothing');
});

test('"Actualiser la liste" falls back to this PC only when the driven PC left the list', async () => {
  for (const [later, expected] of [[[LOCAL, PC2], ['pc-2']], [[LOCAL], ['pc-2', 'local']]]) {
    const pelko = await web.open({
      shell: twoPcs({ commands: { spaces_list: seq(ok([LOCAL, PC2]), ok(later)) } }),
      storage: { space: 'pc-2' },
    });
    await pelko.click('space-button');
    await pelko.click('#space-list > button.ghost');
    assert.equal(await menuOpen(pelko), true, 'the menu stays open');
    assert.equal((await pelko.calls('spaces_list')).length, 2);
    assert.deepEqual(await hellos(pelko), expected);
    assert.equal(await remote(pelko), expected.at(-1) !== 'local');
    assert.equal(await pelko.page.locator('#space-list .space-item').count(), later.length);
    assert.deepEqual(await pelko.storage(), { space: 'pc-2' }, 'the remembered PC stays remembered');
    await pelko.close();
  }
});

// Connections overtaken by later ones: whatever their answers bring, late, changes nothing.

test('a connection overtaken by a change of space applies nothing when its answer comes late', async () => {
  for (const late of [ok(hello({ serverName: 'Atelier', workspaces: [workspace('ws-late')] })), err('trop tard')]) {
    const pelko = await web.open({ shell: twoPcs({ rpc: { local: { 'session.hello': hold('local') } } }) });
    await pelko.waitHeld('local');
    await chooseSpace(pelko, 'Portable');
    await pelko.release('local', late);
    assert.equal(await pelko.shown('offline-banner'), false);
    assert.equal(await pelko.text('space-name'), 'Portable');
    assert.equal(await remote(pelko), true);
    assert.deepEqual(await titles(pelko), ['Pelko — Portable']);
    assert.deepEqual(await portraitsAsked(pelko), ['pc-2/ws-p1']);
    assert.deepEqual(await pelko.calls('get_state'), [], 'the overtaken connection asks nothing more');
    await pelko.close();
  }
});

test('a connection overtaken while it loads the project extras applies nothing', async () => {
  const face = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>';
  const pelko = await web.open({ shell: twoPcs({ rpc: { local: { 'team.portraits': hold('extras') } } }) });
  await pelko.waitHeld('extras');
  await chooseSpace(pelko, 'Portable');
  await pelko.release('extras', ok({ chef: face }));
  const shown = await pelko.page.evaluate(() => portrait({ id: 'ws-l', team: [] }, 'chef').textContent);
  assert.equal(shown, '?', 'the late portraits of the former PC are not kept');
  assert.equal(await pelko.text('space-name'), 'Portable');
});

test('a re-reading overtaken by a connection or a later re-reading applies nothing', async () => {
  const lateDirectory = ok(directory({ workspaces: [workspace('ws-late')] }));
  for (const late of [lateDirectory, err('trop tard')]) {
    // Overtaken by a change of space.
    let pelko = await web.open({ shell: twoPcs({ rpc: { local: { 'accounts.list': hold('reread') } } }) });
    await pelko.page.evaluate(() => { refresh(); });
    await pelko.waitHeld('reread');
    await chooseSpace(pelko, 'Portable');
    await pelko.release('reread', late);
    assert.equal(await pelko.shown('offline-banner'), false);
    assert.deepEqual(await portraitsAsked(pelko), ['local/ws-l', 'pc-2/ws-p1']);
    await pelko.close();

    // Overtaken by a later re-reading on the same PC.
    pelko = await web.open({
      shell: twoPcs({ rpc: { local: { 'accounts.list': seq(hold('first'), ok(directory({ workspaces: [workspace('ws-new')] }))) } } }),
    });
    await pelko.page.evaluate(() => { refresh(); });
    await pelko.waitHeld('first');
    await pelko.page.evaluate(() => refresh());
    await pelko.release('first', late);
    assert.equal(await pelko.shown('offline-banner'), false);
    assert.deepEqual(await portraitsAsked(pelko), ['local/ws-l', 'local/ws-new']);
    await pelko.close();
  }
});

test('a re-reading does not overtake the connection it runs beside', async () => {
  const pelko = await web.open({ shell: twoPcs({ rpc: { local: { 'session.hello': hold('hello') } } }) });
  await pelko.waitHeld('hello');
  await pelko.page.evaluate(() => refresh());
  await pelko.release('hello', ok(hello({ serverName: 'Atelier', workspaces: [workspace('ws-l')] })));
  assert.deepEqual(await titles(pelko), ['Pelko — Atelier']);
  assert.ok((await portraitsAsked(pelko)).includes('local/ws-l'));
});
