// The sidebar, the settings menu, both budgets and the pairing dialog.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, hold, ok, seq, useBrowser } from './support/harness.mjs';
import {
  agent, directory, expert, hello, live, notice, rateLimit, registryChanged, snapshot, space, usage, workspace,
} from './support/records.mjs';

const web = useBrowser();

const TWO = [workspace('ws-1'), workspace('ws-2')];
const helloWith = (fields) => ok(hello(fields));

async function openWith({ fields = {}, rpc = {}, commands = {}, ...rest } = {}) {
  return web.open({
    ...rest,
    shell: { ...rest.shell, commands: { get_state: ok(snapshot()), ...commands }, rpc: { '*': { 'session.hello': helloWith(fields), ...rpc } } },
  });
}

test('the identity line of this PC\'s account, by case', async () => {
  const cases = [
    [undefined, 'Claude : vérification…'],
    [{ loggedIn: false, email: 'a@b.fr' }, 'Claude : non connecté'],
    [{ loggedIn: true }, 'Claude : ?'],
    [{ loggedIn: true, email: 'camille@exemple.fr', subscriptionType: 'max' }, 'Claude : camille@exemple.fr · Max'],
    [{ loggedIn: true, email: 'c@e.fr', subscriptionType: 'enterprise' }, 'Claude : c@e.fr · Enterprise'],
    [{ loggedIn: true, email: 'c@e.fr', subscriptionType: 'ultra' }, 'Claude : c@e.fr · ultra'],
  ];
  const pelko = await openWith();
  const texts = await pelko.page.evaluate((identities) => identities.map((identity) => {
    dir.identities = identity ? { personal: identity } : {};
    return identityText('personal');
  }), cases.map(([identity]) => identity ?? null));
  assert.deepEqual(texts, cases.map(([, text]) => text));

  // The line names this PC's account even when the selected project belongs to another.
  const other = await openWith({
    fields: {
      accounts: [{ id: 'work', name: 'Travail' }, { id: 'personal', name: 'Personnel' }],
      identities: { personal: { loggedIn: true, email: 'moi@exemple.fr' }, work: { loggedIn: false } },
      workspaces: [workspace('ws-1', { accountId: 'work' })],
    },
  });
  assert.equal(await other.text('identity'), 'Claude : moi@exemple.fr');
});

test('the local model line follows this PC\'s snapshot', async () => {
  const cases = [
    [null, 'ridad local-only off', 'Ridad : désactivée'],
    [{ state: 'downloading', model: 'm', percent: 37 }, 'ridad local-only downloading', 'Ridad arrive : 37 %'],
    [{ state: 'downloading', model: 'm' }, 'ridad local-only downloading', 'Ridad arrive : 0 %'],
    [{ state: 'loading', model: 'm' }, 'ridad local-only loading', 'Ridad se réveille…'],
    [{ state: 'ready', model: 'm' }, 'ridad local-only ready', 'Ridad est là'],
    [{ state: 'error', message: 'fichier abîmé' }, 'ridad local-only error', 'Ridad : fichier abîmé'],
    [{ state: 'sleeping' }, 'ridad local-only sleeping', ''],
  ];
  const pelko = await openWith();
  const shown = await pelko.page.evaluate((states) => states.map((state) => {
    admin = state ? { ...admin, localModel: state } : null;
    renderRidad();
    return [$('ridad').className, $('ridad').textContent];
  }), cases.map(([state]) => state));
  assert.deepEqual(shown, cases.map(([, cls, text]) => [cls, text]));
});

test('token counts in short form', async () => {
  const pelko = await openWith();
  const shown = await pelko.page.evaluate(() => [0, 999, 1000, 64_530, 999_949, 1_396_949].map(fmt));
  assert.deepEqual(shown, ['0', '999', '1.0 k', '64.5 k', '999.9 k', '1.4 M']);
});

test('both budgets by utilization: share, colour class, and the tightest quota naming the window', async () => {
  const cases = [
    [[0.42], '58', 'budget', '58', 'quota'],
    [[0.76], '24', 'budget warn', '24', 'quota warn'],
    [[0.95], '5', 'budget full', '5', 'quota full'],
    [[1.3], '0', 'budget full', '0', 'quota full'],
    [[0.125], '88', 'budget', '87', 'quota'],
  ];
  const pelko = await openWith();
  const shown = await pelko.page.evaluate((rows) => rows.map(([utilizations]) => {
    dir.limits = { personal: utilizations.map((u) => ({ kind: 'five_hour', status: 'allowed', utilization: u, resetsAt: null })) };
    renderBudget();
    renderUsage(null);
    const quota = document.querySelector('#usage .quota');
    return [$('budget').querySelector('b').textContent, $('budget').className, quota.querySelector('b').textContent, quota.className,
      quota.querySelector('.meter').className, $('budget').querySelector('.bar > div').style.width];
  }), cases);
  assert.deepEqual(shown, cases.map(([, top, topClass, rail, railClass]) => [
    top, topClass, `${rail} % restant`, railClass, railClass.replace('quota', 'meter'), `${top}%`,
  ]));

  await pelko.page.evaluate((limits) => {
    dir.limits = { personal: limits };
    renderBudget();
    renderUsage(null);
  }, [rateLimit('seven_day', 0.5), rateLimit('five_hour', 0.8), rateLimit('seven_day_opus', 0.8), rateLimit('seven_day_sonnet', null)]);
  assert.equal(await pelko.text('budget'), 'Claude restant20 %sur 5 h');
  assert.deepEqual(await pelko.page.$$eval('#usage .quota .row span', (s) => s.map((n) => n.textContent)),
    ['Fenêtre 7 jours', 'Fenêtre 5 h', 'Fenêtre Opus 7 j'], 'the unknown quota is left out');
});

test('no known quota: both budgets say so; a reset time shows in French', async () => {
  const resetsAt = Math.floor(Date.UTC(2026, 9, 14, 13, 5) / 1000); // Wednesday 15:05 in Paris
  const pelko = await openWith({ fields: { limits: { personal: [rateLimit('five_hour', null)] } } });
  assert.equal(await pelko.text('budget'), 'Budget Claude : inconnu');
  assert.equal(await pelko.page.getAttribute('#budget', 'class'), 'budget');
  assert.equal(await pelko.text('usage'), 'Quotas inconnus : Claude n\'a pas encore répondu.');
  await pelko.page.evaluate((at) => {
    dir.limits = { personal: [{ kind: 'weekly_new', status: 'allowed', utilization: 0.3, resetsAt: at }] };
    renderBudget();
    renderUsage(null);
  }, resetsAt);
  assert.equal(await pelko.text('#usage .reset'), 'se renouvelle mer. 15:05');
  assert.equal(await pelko.text('#budget .label:last-child'), 'sur weekly_new');
});

test('spending rows: the six biggest spenders with a usage, turns in words', async () => {
  const team = [agent(), ...['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'].map((id) => expert(id, { name: id.toUpperCase() }))];
  const spends = { chef: usage({ inputTokens: 10, turns: 1 }), a: usage({ outputTokens: 5000, turns: 2 }), b: usage({ cacheReadTokens: 2_000_000, turns: 9 }),
    c: usage({ inputTokens: 300, turns: 3 }), d: usage({ inputTokens: 300, turns: 0 }), e: usage({ cacheCreationTokens: 40 }), f: usage({ inputTokens: 1 }) };
  const pelko = await openWith({ fields: { workspaces: [workspace('ws-1', { team, usage: spends })] } });
  assert.deepEqual(await pelko.page.$$eval('#usage .spend', (rows) => rows.map((r) => [r.firstChild.textContent, r.querySelector('b').textContent])), [
    ['B · 9 échanges', '2.0 M ↑ 0 ↓'],
    ['A · 2 échanges', '0 ↑ 5.0 k ↓'],
    ['C · 3 échanges', '300 ↑ 0 ↓'],
    ['D · 0 échange', '300 ↑ 0 ↓'],
    ['E · 0 échange', '40 ↑ 0 ↓'],
    ['Maëlle · 1 échange', '10 ↑ 0 ↓'],
  ]);
});

// ---- Settings ----

const menu = (pelko) => pelko.page.locator('summary[title="Réglages de ce PC"]');
const fields = (pelko) => pelko.page.evaluate(() => ['language', 'pc-name', 'claude-profile', 'server-url', 'server-token'].map((id) => $(id).value));

test('the settings fields are filled from the directory and this PC\'s snapshot', async () => {
  const pelko = await openWith({
    fields: { serverName: 'Atelier', preferences: { language: 'de' }, accounts: [{ id: 'personal', name: 'P', claudeConfigDir: '/home/c/.claude-pro' }] },
    commands: { get_state: ok(snapshot({ skillsServer: 'https://relais.exemple.fr' })) },
  });
  assert.deepEqual(await fields(pelko), ['de', 'Atelier', '/home/c/.claude-pro', 'https://relais.exemple.fr', '']);
});

test('"Enregistrer" for this PC: each change in order, the server answer shown, the token emptied', async () => {
  const pelko = await openWith({
    rpc: { 'preferences.setLanguage': ok(true), 'pc.rename': ok({ serverName: 'Bureau' }) },
    commands: { set_claude_profile: ok(null), set_skills_server: ok('reçu web-dev v2'), spaces_list: ok([space('local', 'Atelier')]) },
  });
  await menu(pelko).click();
  await pelko.page.selectOption('#language', 'en');
  await pelko.page.fill('#pc-name', '  Bureau ');
  await pelko.page.fill('#claude-profile', ' ~/.claude-pro ');
  await pelko.page.fill('#server-url', ' https://relais.exemple.fr ');
  await pelko.page.fill('#server-token', ' jeton ');
  const before = (await pelko.calls()).length;
  await pelko.click('settings-save');
  const calls = (await pelko.calls()).slice(before).map((c) => (c.command === 'rpc' ? [c.args.method, c.args.params] : [c.command, c.args]));
  assert.deepEqual(calls, [
    ['preferences.setLanguage', { language: 'en' }],
    ['pc.rename', { name: 'Bureau' }],
    ['set_claude_profile', { accountId: 'personal', dir: '~/.claude-pro' }],
    ['set_skills_server', { url: 'https://relais.exemple.fr', token: ' jeton ' }],
    ['spaces_list', {}],
    ['accounts.list', {}],
    ['get_state', {}],
  ]);
  assert.equal(await pelko.text('server-state'), 'reçu web-dev v2');
  assert.equal(await pelko.page.inputValue('#server-token'), '');
  assert.equal(await pelko.page.evaluate(() => settingsMenu.open), true, 'the menu stays open');
});

test('a new name of the driven PC shows in the space menu at the re-reading after "Enregistrer"', async () => {
  const pelko = await openWith({
    rpc: { 'pc.rename': ok({ serverName: 'Bureau' }), 'accounts.list': ok(directory({ serverName: 'Bureau' })) },
    commands: { spaces_list: ok([space('local', 'Atelier'), space('pc-2', 'Portable')]) },
  });
  await menu(pelko).click();
  await pelko.page.fill('#pc-name', 'Bureau');
  await pelko.click('settings-save');
  assert.equal(await pelko.text('space-name'), 'Bureau');
  assert.deepEqual(await pelko.page.$$eval('#space-list .space-item .name', (names) => names.map((n) => n.textContent)), ['Bureau', 'Portable']);
  assert.equal(await pelko.page.inputValue('#pc-name'), 'Bureau');
});

test('a failing step of "Enregistrer" shows in the status line and skips the later steps', async () => {
  const pelko = await openWith({ rpc: { 'preferences.setLanguage': ok(true), 'pc.rename': err('nom vide') } });
  await menu(pelko).click();
  await pelko.page.selectOption('#language', 'it');
  await pelko.page.fill('#pc-name', 'Nouveau');
  await pelko.page.fill('#server-url', 'https://relais.exemple.fr');
  await pelko.click('settings-save');
  assert.equal(await pelko.text('server-state'), 'nom vide');
  assert.deepEqual((await pelko.rpcCalls()).map((c) => c.method).slice(-2), ['preferences.setLanguage', 'pc.rename']);
  assert.deepEqual(await pelko.calls('set_skills_server'), []);
  assert.deepEqual(await pelko.rpcCalls('accounts.list'), [], 'no re-reading either');
  assert.deepEqual(pelko.alerts, []);
});

test('the server is touched only for a new address or a typed token; an empty token goes as typed', async () => {
  const cases = [
    { url: '', token: '', sent: [] },
    { url: 'https://relais.exemple.fr', token: '', sent: [{ url: 'https://relais.exemple.fr', token: '' }] },
    { url: '', token: 'nouveau', sent: [{ url: '', token: 'nouveau' }] },
  ];
  for (const { url, token, sent } of cases) {
    const pelko = await openWith({ commands: { set_skills_server: ok('synchronisation désactivée'), spaces_list: ok([space('local', 'Atelier')]) } });
    await menu(pelko).click();
    await pelko.page.fill('#server-url', url);
    await pelko.page.fill('#server-token', token);
    await pelko.click('settings-save');
    assert.deepEqual((await pelko.calls('set_skills_server')).map((c) => c.args), sent, JSON.stringify({ url, token }));
    assert.deepEqual(await pelko.calls('set_claude_profile'), [], 'an unchanged profile is not sent');
    await pelko.close();
  }
});

test('"Enregistrer" for another PC sends its language and name only; a failure goes to the alert box', async () => {
  const pc2 = { commands: { spaces_list: ok([space('local', 'Atelier'), space('pc-2', 'Portable')]) } };
  const pelko = await web.open({
    storage: { space: 'pc-2' },
    shell: { ...pc2, rpc: { 'pc-2': { 'session.hello': ok(hello({ serverName: 'Portable' })), 'preferences.setLanguage': ok(true), 'pc.rename': err('nom vide') } } },
  });
  assert.equal(await pelko.text('no-workspace-hint'), 'Ce PC n\'a pas encore de projet.');
  await menu(pelko).click();
  await pelko.page.selectOption('#language', 'es');
  await pelko.page.fill('#pc-name', 'Portable 2');
  await pelko.page.evaluate(() => { $('server-url').value = 'https://ailleurs.fr'; });
  await pelko.click('settings-save');
  assert.deepEqual((await pelko.rpcCalls()).slice(-2).map((c) => [c.space, c.method, c.params]), [
    ['pc-2', 'preferences.setLanguage', { language: 'es' }],
    ['pc-2', 'pc.rename', { name: 'Portable 2' }],
  ]);
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['nom vide']);
  assert.equal(await pelko.text('server-state'), '');
  assert.deepEqual([...await pelko.calls('set_claude_profile'), ...await pelko.calls('set_skills_server')], []);
});

test('a redraw leaves a focused or changed settings field alone, until "Enregistrer" or the menu closes', async () => {
  const downloading = (percent) => snapshot({ localModel: { state: 'downloading', model: 'm', percent } });
  const pelko = await openWith({
    commands: { get_state: seq(ok(snapshot()), ok(downloading(10)), ok(downloading(11)), ok(downloading(12))) },
    rpc: { 'accounts.list': ok(directory({ serverName: 'Atelier' })), 'pc.rename': ok({ serverName: 'Atelier' }) },
  });
  await menu(pelko).click();
  await pelko.page.fill('#pc-name', 'Bureau');
  await pelko.page.fill('#claude-profile', '/autre/profil');
  await pelko.page.focus('#server-url');
  await pelko.page.keyboard.type('https://rel');
  const redraw = () => pelko.emit('pelko://notice', notice('local', 'event', registryChanged()));
  await redraw();
  assert.equal(await pelko.text('ridad'), 'Ridad arrive : 10 %', 'the page was redrawn');
  assert.deepEqual(await fields(pelko), ['fr', 'Bureau', '/autre/profil', 'https://rel', '']);

  await menu(pelko).click(); // closed: the fields show the PC's values again
  // The menu's "toggle" event comes in a task of its own.
  await pelko.page.waitForFunction(() => $('pc-name').value === 'Atelier');
  assert.deepEqual(await fields(pelko), ['fr', 'Atelier', '', '', '']);
  await redraw();
  assert.deepEqual(await fields(pelko), ['fr', 'Atelier', '', '', '']);

  await menu(pelko).click();
  await pelko.page.fill('#pc-name', 'Bureau');
  await pelko.page.locator('#pc-name').blur();
  await pelko.click('settings-save');
  assert.deepEqual((await pelko.rpcCalls('pc.rename')).map((c) => c.params), [{ name: 'Bureau' }]);
  assert.deepEqual(await fields(pelko), ['fr', 'Atelier', '', '', ''], 'after the save the PC\'s answer shows');
});

test('"Synchroniser les skills" shows progress, then the answer or the error; checking for updates shows nothing', async () => {
  const pelko = await openWith({ commands: { sync_skills: seq(hold('sync'), err('jeton refusé par le serveur')), check_for_update: ok(null) } });
  await menu(pelko).click();
  await pelko.click('server-sync');
  assert.equal(await pelko.text('server-state'), 'Synchronisation…');
  await pelko.release('sync', ok('à jour'));
  assert.equal(await pelko.text('server-state'), 'à jour');
  await pelko.click('server-sync');
  assert.equal(await pelko.text('server-state'), 'jeton refusé par le serveur');
  await pelko.click('check-update');
  assert.equal((await pelko.calls('check_for_update')).length, 1);
  assert.equal(await pelko.text('server-state'), 'jeton refusé par le serveur');
  assert.deepEqual(pelko.alerts, []);
});

// ---- Projects ----

const names = (pelko) => pelko.page.$$eval('#projects .project .name', (n) => n.map((x) => x.textContent));

test('"+ Dossier" adds the chosen folder to this PC\'s account and selects it; cancel or failure', async () => {
  const pelko = await openWith({
    fields: { workspaces: [workspace('ws-1')] },
    shell: { dialog: seq({ value: null }, { value: '/home/camille/neuf' }, { value: '/nulle/part' }) },
    commands: { add_workspace: seq(ok('ws-2'), err('dossier introuvable : /nulle/part: No such file or directory')) },
    rpc: { 'accounts.list': ok(directory({ workspaces: TWO })) },
  });
  await pelko.click('add-folder');
  assert.deepEqual(await pelko.calls('add_workspace'), [], 'cancelled');
  await pelko.click('add-folder');
  assert.deepEqual((await pelko.calls('dialog.open')).map((c) => c.args), Array(2).fill({ directory: true, multiple: false, title: 'Ajouter un dossier de projet' }));
  assert.deepEqual((await pelko.calls('add_workspace')).map((c) => c.args), [{ path: '/home/camille/neuf', accountId: 'personal' }]);
  assert.equal(await pelko.text('.project.active .name'), 'Projet ws-2');
  assert.deepEqual(await pelko.storage(), {}, 'the choice is not stored');
  await pelko.click('add-folder');
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['dossier introuvable : /nulle/part: No such file or directory']);
  assert.equal((await pelko.rpcCalls('accounts.list')).length, 1);
});

test('the inline rename: Enter saves once, Escape cancels, leaving saves, the same name sends nothing', async () => {
  const cases = [
    { keys: ['Control+A', 'Type: Nouveau nom ', 'Enter'], sent: ['Nouveau nom '] },
    { keys: ['Control+A', 'Type: Autre', 'Escape'], sent: [] },
    { keys: ['Control+A', 'Type: Parti', 'Blur'], sent: ['Parti'] },
    { keys: ['Control+A', 'Type:  Projet ws-1 ', 'Enter'], sent: [] },
    { keys: ['Control+A', 'Type:    ', 'Enter'], sent: [] },
  ];
  for (const { keys, sent } of cases) {
    const pelko = await openWith({ fields: { workspaces: TWO }, rpc: { 'workspace.rename': ok(true), 'accounts.list': ok(directory({ workspaces: TWO })) } });
    await pelko.page.dblclick('.project.active .name');
    const field = pelko.page.locator('#projects input');
    assert.equal(await field.inputValue(), 'Projet ws-1');
    assert.equal(await field.evaluate((f) => f.selectionEnd - f.selectionStart), 'Projet ws-1'.length, 'the whole name is selected');
    for (const key of keys) {
      if (key.startsWith('Type: ')) await pelko.page.keyboard.type(key.slice(6));
      else if (key === 'Blur') await field.blur();
      else await pelko.page.keyboard.press(key);
    }
    await pelko.settle();
    await pelko.page.locator('.sidebar-head').click(); // leaving after Enter or Escape does nothing more
    await pelko.settle();
    assert.deepEqual((await pelko.rpcCalls('workspace.rename')).map((c) => c.params), sent.map((name) => ({ workspaceId: 'ws-1', name })), keys.join(' '));
    assert.equal((await pelko.rpcCalls('accounts.list')).length, 1, 'one re-reading');
    assert.deepEqual(await names(pelko), ['Projet ws-1', 'Projet ws-2'], 'the label is back');
    await pelko.close();
  }
});

test('a failed rename shows the alert and reads the directory again; a notice does not end the editing', async () => {
  const pelko = await openWith({ fields: { workspaces: TWO }, rpc: { 'workspace.rename': err('nom vide'), 'accounts.list': ok(directory({ workspaces: TWO })) } });
  await pelko.page.dblclick('#projects .project:nth-child(2) .name');
  await pelko.page.keyboard.type('Neuf');
  await pelko.emit('pelko://notice', live('agent.status', { workspaceId: 'ws-2', agentId: 'chef', status: { state: 'working' } }));
  assert.equal(await pelko.page.locator('#projects input').inputValue(), 'Neuf', 'a redraw keeps the editor');
  await pelko.page.keyboard.press('Enter');
  await pelko.settle();
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['nom vide']);
  assert.equal((await pelko.rpcCalls('accounts.list')).length, 1);
  assert.deepEqual(await names(pelko), ['Projet ws-1', 'Projet ws-2']);
});

test('selecting a project clears its badge and the attachments, stores it and loads its extras', async () => {
  const pelko = await openWith({ fields: { workspaces: TWO } });
  await pelko.page.evaluate(() => {
    unread.set('ws-2', 3);
    attachments = [{ path: '.pelko/inbox/1-a.txt', name: 'a.txt' }];
    catalog = [];
  });
  await pelko.click('#projects .project:nth-child(2)');
  assert.deepEqual(await pelko.page.evaluate(() => [unread.has('ws-2'), attachments.length, catalog, selectedId]), [false, 0, null, 'ws-2']);
  assert.deepEqual(await pelko.storage(), { selectedWorkspace: 'ws-2' });
  assert.deepEqual((await pelko.rpcCalls('team.portraits')).map((c) => c.params.workspaceId), ['ws-1', 'ws-2']);
  assert.equal(await pelko.text('.project.active .name'), 'Projet ws-2');
});

test('a selection whose extras come back after a new connection applies nothing', async () => {
  const face = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"><rect width="1" height="1"/></svg>';
  const pelko = await openWith({ fields: { workspaces: TWO }, rpc: { 'team.portraits': seq(ok({}), hold('late'), ok({})) } });
  await pelko.click('#projects .project:nth-child(2)');
  await pelko.waitHeld('late');
  await pelko.page.evaluate(() => connect());
  await pelko.settle();
  await pelko.release('late', ok({ chef: face }));
  assert.deepEqual(await pelko.page.evaluate(() => portraits.get('ws-2')), {});
});

// ---- Pairing ----

test('the pairing dialog: addresses, devices or "Aucun", revoking, the fingerprint, the code', async () => {
  const qr = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 2"><rect width="2" height="2" fill="#fff"/><rect width="1" height="1" fill="#000"/></svg>';
  const hosts = [{ ip: '192.168.1.24', interface: 'wlp2s0', tailscale: false }, { ip: '100.101.12.7', interface: 'tailscale0', tailscale: true }];
  const devices = [{ id: 'dev-1', name: '<b>Pixel</b>' }, { id: 'dev-2', name: 'iPhone' }];
  const pelko = await openWith({
    commands: {
      get_state: seq(ok(snapshot({ hosts, devices })), ok(snapshot({ hosts, devices: devices.slice(1) })), ok(snapshot({ hosts, devices: [] }))),
      get_qr: seq(err('trop long'), ok(qr)),
      revoke_device: seq(ok(true), ok(true), err('devices.json : Permission denied')),
    },
  });
  await pelko.click('show-pairing');
  assert.equal(await pelko.shown('pairing'), false, 'no code, no dialog');
  await pelko.click('show-pairing');
  assert.equal(await pelko.shown('pairing'), true);
  assert.equal(await pelko.page.locator('#qr svg rect').count(), 2);
  assert.deepEqual(await pelko.page.$$eval('#hosts li', (items) => items.map((i) => [i.firstChild.textContent, i.querySelector('.tag').textContent])),
    [['192.168.1.24:7777', 'wlp2s0'], ['100.101.12.7:7777', 'Tailscale']]);
  assert.deepEqual(await pelko.page.$$eval('#devices li', (items) => items.map((i) => i.textContent)), ['<b>Pixel</b>Révoquer', 'iPhoneRévoquer']);
  assert.equal(await pelko.text('fingerprint'), 'ab'.repeat(32));

  await pelko.click('#devices li:first-child button.link');
  assert.deepEqual((await pelko.calls('revoke_device')).map((c) => c.args), [{ deviceId: 'dev-1' }]);
  assert.deepEqual(await pelko.page.$$eval('#devices li', (items) => items.map((i) => i.textContent)), ['iPhoneRévoquer']);
  await pelko.click('#devices li:first-child button.link');
  assert.deepEqual(await pelko.page.$$eval('#devices li', (items) => items.map((i) => [i.className, i.textContent])), [['empty-row', 'Aucun']]);

  await pelko.page.evaluate(() => { admin.devices = [{ id: 'dev-3', name: 'Tablette' }]; renderPairing(); });
  await pelko.click('#devices li:first-child button.link');
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['devices.json : Permission denied']);
  await pelko.click('close-pairing');
  assert.equal(await pelko.shown('pairing'), false);

  await pelko.page.evaluate(() => { admin.hosts = []; renderPairing(); });
  assert.deepEqual(await pelko.page.$$eval('#hosts li', (items) => items.map((i) => [i.className, i.textContent])), [
    ['empty-row', 'Aucune adresse réseau : le téléphone devra être sur le même réseau que ce PC, ou passer par le serveur Pelko.'],
  ]);
});
