// The workspace view: what shows by selection and tab, the sandbox badge, who works, the rail,
// the workspace menu and the security dialog.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, ok, seq, useBrowser } from './support/harness.mjs';
import { agent, approval, directory, expert, hello, policy, task, workspace } from './support/records.mjs';

const web = useBrowser();

const TEAM = [agent(), expert('dev', { name: 'Hugo' }), expert('web', { name: 'Léa' }), expert('rev', { name: 'Noé' }), expert('fw', { name: 'Yanis' })];

function shellWith(fields, rpc = {}, commands = {}) {
  return { commands, rpc: { '*': { 'session.hello': ok(hello(fields)), ...rpc } } };
}

// Opens the workspace menu "⋯" and chooses one of its entries.
async function fromMenu(pelko, id) {
  await pelko.page.locator('summary[title="Plus d\'options"]').click();
  await pelko.click(id);
}

const visiblePanels = (pelko) => pelko.page.evaluate(() => ['approvals', 'point', 'team', 'reports', 'agenda', 'custom-ui', 'messages', 'activity', 'clearing', 'composer', 'no-workspace', 'ws-header']
  .filter((id) => !document.getElementById(id).classList.contains('hidden')));

test('each tab shows its panels; the choice is stored; the Discussion tab shows the clearing panel', async () => {
  const cases = [
    ['point', ['point']],
    ['chat', ['messages', 'composer']],
    ['activity', ['activity']],
    ['team', ['team']],
    ['reports', ['reports']],
    ['agenda', ['agenda']],
    ['ui', ['custom-ui']],
  ];
  const pelko = await web.open({ shell: shellWith({ workspaces: [workspace('ws-1')] }) });
  assert.deepEqual(await visiblePanels(pelko), ['approvals', 'point', 'ws-header'], 'the board at first');
  for (const [key, panels] of cases) {
    await pelko.click(`.tab[data-tab="${key}"]`);
    assert.deepEqual(await visiblePanels(pelko), ['approvals', ...panels, 'ws-header'], key);
    assert.deepEqual(await pelko.page.$$eval('.tab.active', (tabs) => tabs.map((t) => t.dataset.tab)), [key]);
    assert.equal((await pelko.storage()).tab, key);
  }
  await pelko.page.evaluate(() => { clearing.add('ws-1'); });
  await pelko.click('.tab[data-tab="chat"]');
  assert.deepEqual(await visiblePanels(pelko), ['approvals', 'clearing', 'ws-header']);
  assert.equal(await pelko.text('clearing-text'), 'Maëlle rédige le compte rendu…');
});

test('no project shows the placeholder and an empty rail; an unavailable one shows neither, but its rail', async () => {
  const empty = await web.open();
  assert.deepEqual(await visiblePanels(empty), ['approvals', 'no-workspace']);
  assert.deepEqual(await empty.page.$$eval('#now > *', (items) => items.map((i) => [i.className, i.textContent])), [['empty', '']]);

  const missing = workspace('ws-1', { available: false, team: TEAM, agentStates: { dev: { state: 'working' } } });
  const pelko = await web.open({
    storage: { selectedWorkspace: 'ws-1', tab: 'chat' },
    shell: shellWith({ workspaces: [missing], approvals: [approval('ap-1')] }),
  });
  assert.deepEqual(await visiblePanels(pelko), ['approvals']);
  assert.deepEqual(await pelko.page.$$eval('#now .name', (n) => n.map((x) => x.textContent)), ['Maëlle attend votre accord', 'Hugo']);
  assert.equal(await pelko.text('#approvals .approval b'), 'Maëlle demande l\'autorisation');
});

test('the header: name, folder, the composer\'s placeholder, who works and Stop', async () => {
  const noChef = workspace('ws-2', { team: [expert('dev', { name: 'Hugo' })] });
  const pelko = await web.open({
    shell: shellWith({ workspaces: [workspace('ws-1', { name: '<i>Résa</i>', team: TEAM }), noChef] }),
  });
  assert.equal(await pelko.text('ws-name'), '<i>Résa</i>');
  assert.equal(await pelko.text('ws-path'), '/home/camille/ws-1');
  assert.equal(await pelko.page.getAttribute('#input', 'placeholder'), 'Écrire à Maëlle…');
  assert.equal(await pelko.text('ws-activity'), '');
  assert.equal(await pelko.shown('ws-stop'), false);

  await pelko.page.evaluate(() => {
    selected().agentStates = { web: { state: 'working' }, dev: { state: 'working' }, rev: { state: 'idle' } };
    renderActivity(selected());
  });
  assert.equal(await pelko.text('ws-activity'), 'Hugo, Léa au travail');
  assert.equal(await pelko.page.getAttribute('#ws-activity', 'class'), 'activity working');
  assert.equal(await pelko.shown('ws-stop'), true);

  await pelko.click('#projects .project:nth-child(2)');
  assert.equal(await pelko.page.getAttribute('#input', 'placeholder'), 'Écrire à la cheffe de projet…');
});

// Boxes of the page's elements: where each is, and whether its content runs out of it unclipped.
function boxes(selectors) {
  return selectors.map((selector) => {
    const node = document.querySelector(selector);
    const r = node.getBoundingClientRect();
    const style = getComputedStyle(node);
    const spills = node.scrollWidth > node.clientWidth && style.overflowX !== 'hidden';
    return { selector, left: r.left, right: r.right, top: r.top, bottom: r.bottom, spills, lineHeight: parseFloat(style.lineHeight) };
  });
}

const overlapping = (list) => list.flatMap((a, i) => list.slice(i + 1)
  .filter((b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom)
  .map((b) => `${a.selector} × ${b.selector}`));

test('at the window\'s size, long texts end in an ellipsis with a tooltip, and the five board columns fit', async () => {
  const pcName = 'Station de travail du bureau de Montreuil'.slice(0, 40);
  const name = 'Plateforme de réservation des salles de réunion du siège';
  const path = '/home/camille/projets/clients/plateforme-de-reservation-des-salles/application-web';
  const team = [agent(), ...['Dudorezi', 'Théo', 'Marie-Charlotte', 'Bartholomé'].map((n, i) => expert(`e${i}`, { name: n }))];
  const working = Object.fromEntries(team.slice(1).map((m) => [m.id, { state: 'working' }]));
  const statuses = ['todo', 'inProgress', 'review', 'failed', 'done'];
  const tasks = statuses.map((status, i) => task(`T-${i + 1}`, { status, assignee: `e${i % 4}`, title: 'Synchronisation des calendriers partagés', estimateMinutes: 95 }));
  const fields = { serverName: pcName, limits: { personal: [{ kind: 'seven_day_sonnet', status: 'allowed', utilization: 0.42, resetsAt: null }] } };
  const pelko = await web.open({
    shell: {
      ...shellWith({ ...fields, workspaces: [workspace('ws-1', { name, path, team, agentStates: working, tasks })] }),
      commands: { spaces_list: ok([{ id: 'local', name: pcName, local: true }]) },
    },
  });
  const whole = `${team.slice(1).map((m) => m.name).join(', ')} au travail`;
  assert.deepEqual(await pelko.page.evaluate(() => ['ws-name', 'ws-path', 'ws-activity', 'space-name'].map((id) => $(id).title)), [name, path, whole, pcName]);

  const top = await pelko.page.evaluate(boxes, ['.brand', '#space-button', '#budget', '#show-pairing', '.topbar > .menu:not(.space-menu) > summary']);
  const head = await pelko.page.evaluate(boxes, ['.ws-title h1', '#ws-sandbox', '#ws-path', '#ws-activity', '#ws-stop', '.ws-head > .menu > summary']);
  for (const box of [...top, ...head]) {
    assert.ok(box.left >= 0 && box.right <= 1180, `${box.selector} within the window: ${box.left}–${box.right}`);
    assert.equal(box.spills, false, `${box.selector} keeps its text inside`);
  }
  assert.deepEqual([...overlapping(top), ...overlapping(head)], []);
  const pathBox = head.find((b) => b.selector === '#ws-path');
  assert.ok(pathBox.bottom - pathBox.top < 2 * pathBox.lineHeight, 'the folder stays on one line');
  assert.deepEqual(await pelko.page.evaluate(() => ['ws-name', 'ws-path', 'ws-activity'].map((id) => getComputedStyle($(id)).textOverflow)), ['ellipsis', 'ellipsis', 'ellipsis']);

  const board = await pelko.page.evaluate(() => {
    const panel = $('point');
    const inner = panel.getBoundingClientRect().left + panel.clientLeft + panel.clientWidth;
    return {
      scrolls: [panel, document.querySelector('#point .board'), document.documentElement].map((n) => n.scrollWidth > n.clientWidth),
      columns: [...document.querySelectorAll('#point .column')].map((c) => c.getBoundingClientRect().right <= inner),
    };
  });
  assert.deepEqual(board, { scrolls: [false, false, false], columns: [true, true, true, true, true] });
  await pelko.screenshot('window-header-board');
});

test('the sandbox badge, by policy and by what this PC allows', async () => {
  const cases = [
    [{ sandbox: false }, { available: true }, ['sans bac à sable', 'sandbox off', 'Bac à sable désactivé dans Sécurité : les agents voient tout le PC.']],
    [{ sandbox: false }, { available: false, reason: 'bwrap absent' }, ['sans bac à sable', 'sandbox off', 'Bac à sable désactivé dans Sécurité : les agents voient tout le PC.']],
    [{}, { available: true }, ['sans bac à sable', 'sandbox off', 'Bac à sable désactivé dans Sécurité : les agents voient tout le PC.']],
    [{ sandbox: true }, { available: true }, ['bac à sable', 'sandbox on', 'Les agents ne voient que ce projet.']],
    [{ sandbox: true }, { available: false, reason: 'bwrap: No permissions to create new namespace' },
      ['bac à sable indisponible', 'sandbox off', 'Aucun agent ne démarre : bwrap: No permissions to create new namespace']],
    [{ sandbox: true }, { available: false }, ['bac à sable indisponible', 'sandbox off', 'Aucun agent ne démarre : ']],
  ];
  const pelko = await web.open({ shell: shellWith({ workspaces: [workspace('ws-1')] }) });
  const shown = await pelko.page.evaluate((rows) => rows.map(([rules, support]) => {
    selected().policy = rules;
    dir.sandbox = support;
    renderWorkspace();
    const badge = $('ws-sandbox');
    return [badge.textContent, badge.className, badge.title];
  }), cases);
  assert.deepEqual(shown, cases.map(([, , badge]) => badge));
});

test('the rail: approvals, then who works in team order with their ticket, then who is in error', async () => {
  const tasks = [
    task('T-1', { status: 'inProgress', assignee: 'dev', title: 'Interface: tableau de bord', reviewer: 'rev' }),
    task('T-2', { status: 'inProgress', assignee: 'web', title: 'Page d\'accueil' }),
    task('T-3', { status: 'inProgress', assignee: 'dev', title: 'Rappels', reviewer: 'rev', review: 'VERDICT: APPROVED' }),
    task('T-4', { status: 'todo', assignee: 'fw', title: 'Capteur' }),
  ];
  const states = {
    fw: { state: 'error', detail: 'quota atteint' }, rev: { state: 'working' }, web: { state: 'working', detail: 'Bash npm test' },
    dev: { state: 'working' }, chef: { state: 'error' },
  };
  const pelko = await web.open({
    shell: shellWith({
      workspaces: [workspace('ws-1', { team: TEAM, tasks, agentStates: states })],
      approvals: [approval('ap-1', { agentId: 'web', agentName: 'Léa', summary: 'sudo apt install' }), approval('ap-2', { workspaceId: 'ws-9' })],
    }),
  });
  const items = await pelko.page.$$eval('#now > *', (nodes) => nodes.map((n) => [n.className, [...n.children].slice(1).map((c) => c.textContent)]));
  assert.deepEqual(items, [
    ['now-item approval', ['Léa attend votre accord', 'sudo apt install']],
    ['now-item', ['Hugo', 'travaille']],
    ['now-item', ['Léa', 'T-2 Page d\'accueil', 'Bash npm test']],
    ['now-item', ['Noé', 'T-1 relecture · tableau de bord', 'travaille']],
    ['now-item approval', ['Maëlle est en erreur', '']],
    ['now-item approval', ['Yanis est en erreur', 'quota atteint']],
  ]);
  assert.equal(await pelko.page.locator('#now > .now-item > .portrait.small').count(), 6);

  await pelko.page.evaluate(() => { selected().agentStates = {}; dir.approvals = []; renderNow(selected()); });
  assert.deepEqual(await pelko.page.$$eval('#now > *', (n) => n.map((x) => [x.className, x.textContent])), [['empty', 'Personne ne travaille en ce moment.']]);
});

test('"Retirer ce projet de Pelko" removes it without asking and selects the next; a failure changes nothing', async () => {
  const two = [workspace('ws-1'), workspace('ws-2')];
  const pelko = await web.open({
    shell: shellWith({ workspaces: two }, { 'accounts.list': ok(directory({ workspaces: two.slice(1) })) },
      { remove_workspace: seq(err('registre illisible'), ok(null)) }),
  });
  await fromMenu(pelko, 'ws-remove');
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['registre illisible']);
  assert.equal(await pelko.page.evaluate(() => [selectedId, $('ws-remove').closest('details').open].join()), 'ws-1,false');
  assert.equal((await pelko.rpcCalls('accounts.list')).length, 0);

  await fromMenu(pelko, 'ws-remove');
  assert.deepEqual((await pelko.calls('remove_workspace')).map((c) => c.args), [{ workspaceId: 'ws-1' }, { workspaceId: 'ws-1' }]);
  assert.equal(await pelko.text('ws-name'), 'Projet ws-2');
});

test('"Renommer…" closes the menu and starts the inline rename of the selected project', async () => {
  const pelko = await web.open({ shell: shellWith({ workspaces: [workspace('ws-1')] }) });
  await fromMenu(pelko, 'ws-rename');
  assert.equal(await pelko.page.evaluate(() => $('ws-rename').closest('details').open), false);
  assert.equal(await pelko.page.locator('#projects input').inputValue(), 'Projet ws-1');
  assert.equal(await pelko.page.evaluate(() => document.activeElement.localName), 'input');
});

const securityFields = (pelko) => pelko.page.evaluate(() => ({
  sudo: $('sec-sudo').value,
  ask: $('sec-ask').value,
  forbidden: $('sec-forbidden').value,
  checks: $('sec-checks').value,
  parallel: $('sec-parallel').value,
  sandbox: $('sec-sandbox').checked,
  disabled: $('sec-sandbox').disabled,
  state: $('sec-sandbox-state').textContent,
}));

test('the security dialog opens on the policy: the old sudo rule, defaults, and what this PC allows', async () => {
  const cases = [
    [{ allowSudo: true, askBefore: ['git push', 'npm publish'], forbidden: ['secrets/'], checks: ['make test'], parallel: 3 }, { available: true },
      { sudo: 'allow', ask: 'git push\nnpm publish', forbidden: 'secrets/', checks: 'make test', parallel: '3', sandbox: true, disabled: false,
        state: 'Les agents ne voient que ce projet, les outils de compilation et Claude ; le reste du PC leur est caché.' }],
    [{ sudo: 'ask', allowSudo: true, sandbox: false }, { available: false, reason: 'pas de bwrap' },
      { sudo: 'ask', ask: '', forbidden: '', checks: '', parallel: '2', sandbox: false, disabled: true,
        state: 'Indisponible sur ce PC : pas de bwrap. Le garde-fou de Pelko reste actif.' }],
    [{}, null, { sudo: 'deny', ask: '', forbidden: '', checks: '', parallel: '2', sandbox: true, disabled: true,
      state: 'Indisponible sur ce PC : . Le garde-fou de Pelko reste actif.' }],
  ];
  for (const [rules, sandbox, fields] of cases) {
    const pelko = await web.open({ shell: shellWith({ workspaces: [workspace('ws-1', { policy: rules })], sandbox }) });
    await fromMenu(pelko, 'ws-security');
    assert.equal(await pelko.shown('security'), true);
    assert.equal(await pelko.page.evaluate(() => $('ws-security').closest('details').open), false);
    assert.deepEqual(await securityFields(pelko), fields, JSON.stringify(rules));
    await pelko.click('close-security');
    assert.equal(await pelko.shown('security'), false);
    assert.deepEqual(await pelko.rpcCalls('workspace.setPolicy'), []);
    await pelko.close();
  }
});

test('saving the security dialog: trimmed lines, sudo replacing the old rule, an empty count as 1', async () => {
  const rules = policy({ allowSudo: true, extraRead: ['/opt/sdk'], gpu: true });
  const pelko = await web.open({
    shell: shellWith({ workspaces: [workspace('ws-1', { policy: rules })], sandbox: { available: false } }, {
      'workspace.setPolicy': seq(ok(true), err('workspace inconnu : ws-1')),
      'accounts.list': ok(directory({ workspaces: [workspace('ws-1', { policy: rules })], sandbox: { available: false } })),
    }),
  });
  await fromMenu(pelko, 'ws-security');
  await pelko.page.fill('#sec-ask', '  git push \n\n   \nrm -rf build  ');
  await pelko.page.fill('#sec-forbidden', 'secrets/\n');
  await pelko.page.fill('#sec-checks', '');
  await pelko.page.fill('#sec-parallel', '');
  await pelko.page.locator('#security-form button[type=submit]').click();
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('workspace.setPolicy')).map((c) => c.params), [{
    workspaceId: 'ws-1',
    policy: { allowSudo: false, askBefore: ['git push', 'rm -rf build'], forbidden: ['secrets/'], sandbox: true, parallel: 1, extraRead: ['/opt/sdk'], gpu: true, sudo: 'allow', checks: [] },
  }]);
  assert.equal(await pelko.shown('security'), false);
  assert.equal((await pelko.rpcCalls('accounts.list')).length, 1, 'the policy as the PC holds it');

  await fromMenu(pelko, 'ws-security');
  await pelko.page.selectOption('#sec-sudo', 'deny');
  await pelko.page.fill('#sec-parallel', '5');
  await pelko.page.locator('#security-form button[type=submit]').click();
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('workspace.setPolicy')).map((c) => [c.params.policy.sudo, c.params.policy.parallel]), [['allow', 1], ['deny', 5]]);
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['workspace inconnu : ws-1']);
  assert.equal(await pelko.shown('security'), false);
  assert.equal((await pelko.rpcCalls('accounts.list')).length, 2);
});
