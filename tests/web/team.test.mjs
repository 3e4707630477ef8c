// The Team tab: the org chart, the member editor, the hiring catalog and the skill editor.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, ok, seq, useBrowser } from './support/harness.mjs';
import { agent, expert, hello, live, NOW, task, usage, workspace } from './support/records.mjs';

const web = useBrowser();

// The project manager, two Android developers with their reviewer, and a designer.
const TEAM = [
  agent(),
  expert('designer', { name: 'Zoé', role: 'Designer UI/UX', skills: ['uiux-design'], model: 'sonnet' }),
  expert('dev1', { name: 'Hugo', role: 'Expert Android', skills: ['android-dev'] }),
  expert('rev', { name: 'Inès', role: 'Contrôleuse qualité Android', skills: ['android-review'] }),
  expert('dev2', { name: '<b>Léo</b>', role: 'Experte en Android', skills: ['android-dev'] }),
];
const USAGE = {
  chef: usage({ inputTokens: 100, outputTokens: 10 }),
  dev2: usage({ inputTokens: 1500, cacheReadTokens: 500, outputTokens: 64_500 }),
  rev: usage({ inputTokens: 10 }),
};
const TASKS = [
  task('T-1', { status: 'inProgress', assignee: 'dev2', reviewer: 'rev', title: 'Interface: écran de bord' }),
  task('T-2', { status: 'inProgress', assignee: 'designer', title: 'Maquettes' }),
];
const CATALOG = [
  { id: 'android-dev', role: 'Expert Android', department: 'tech', model: 'opus', avatar: '🤖', suggested: true },
  { id: 'ceo', role: 'Direction générale', department: 'direction', model: 'sonnet', avatar: '👔', suggested: false },
  { id: 'odd', role: 'Hors catalogue', department: 'elsewhere', model: 'sonnet', avatar: '?', suggested: false },
  { id: 'mine', role: 'Agent maison', department: 'custom', model: 'sonnet', avatar: '🧩', suggested: false, name: 'Maison' },
];

function openTeam({ team = TEAM, rpc = {} } = {}) {
  const ws = workspace('ws-1', { team, usage: USAGE, tasks: TASKS, agentStates: { dev2: { state: 'working' }, designer: { state: 'idle' } } });
  return web.open({
    time: NOW,
    storage: { tab: 'team' },
    shell: { rpc: { '*': { 'session.hello': ok(hello({ workspaces: [ws] })), 'accounts.list': ok(hello({ workspaces: [ws] })), ...rpc } } },
  });
}

test('the chart: the lead alone on top, trades with their reviewer, counts, ticket and token lines', async () => {
  const pelko = await openTeam();
  const chart = await pelko.page.$$eval('#org > *', (blocks) => blocks.map((b) => ({
    cls: b.className,
    head: b.querySelector('h4')?.textContent ?? null,
    cards: [...b.querySelectorAll('.agent')].map((c) => [c.className, c.querySelector('.name').textContent,
      c.querySelector('.running')?.textContent ?? null, c.querySelector('.tokens')?.textContent ?? null,
      c.querySelector('.model').textContent, c.querySelector('.dot').className, c.querySelector('.dot').title]),
  })));
  assert.deepEqual(chart, [
    { cls: 'lead-row', head: null, cards: [['agent lead', 'Maëlle', null, '100 ↑ 10 ↓', 'sonnet', 'dot stopped', 'en veille']] },
    { cls: 'skill-group', head: 'Android1/3 au travail', cards: [
      // Under review, the ticket is the reviewer's.
      ['agent', '<b>Léo</b>', null, '2.0 k ↑ 64.5 k ↓', 'opus', 'dot working', 'travaille'],
      ['agent', 'Inès', '▶ T-1 relecture · 🎨 écran de bord', '10 ↑ 0 ↓', 'opus', 'dot stopped', 'en veille'],
      ['agent', 'Hugo', null, null, 'opus', 'dot stopped', 'en veille'],
    ] },
    { cls: 'skill-group', head: 'UI/UX1', cards: [['agent', 'Zoé', '▶ T-2 Maquettes', null, 'sonnet', 'dot idle', 'disponible']] },
  ]);
});

test('the member editor: save then re-read, no removal for the lead, a declined confirmation sends nothing', async () => {
  const pelko = await openTeam({ rpc: { 'agent.update': seq(ok(true), err('workspace inconnu')), 'agent.remove': ok(true) } });
  await pelko.click('.agent.lead');
  assert.deepEqual([await pelko.shown('agent-editor'), await pelko.shown('agent-remove')], [true, false]);
  assert.equal(await pelko.page.evaluate(() => document.activeElement.id), 'agent-name');
  assert.deepEqual(await pelko.page.evaluate(() => ['agent-name', 'agent-role', 'agent-model'].map((id) => document.getElementById(id).value)),
    ['Maëlle', 'Cheffe de projet', 'sonnet']);
  await pelko.page.fill('#agent-name', 'Noémie');
  const readsBefore = (await pelko.rpcCalls('accounts.list')).length;
  await pelko.click('#agent-form [type="submit"]');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('agent.update')).map((c) => c.params),
    [{ workspaceId: 'ws-1', agentId: 'chef', name: 'Noémie', role: 'Cheffe de projet', model: 'sonnet' }]);
  assert.equal(await pelko.shown('agent-editor'), false);
  assert.ok((await pelko.rpcCalls('accounts.list')).length > readsBefore);

  await pelko.click('.agent:has-text("Hugo")');
  assert.equal(await pelko.shown('agent-remove'), true);
  await pelko.click('#agent-form [type="submit"]');
  await pelko.settle();
  assert.deepEqual(pelko.alerts.splice(0), [{ type: 'alert', message: 'workspace inconnu' }]);
  assert.equal(await pelko.shown('agent-editor'), false);

  await pelko.click('.agent:has-text("Hugo")');
  pelko.page.removeAllListeners('dialog');
  const asked = [];
  pelko.page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
  await pelko.click('agent-remove');
  assert.deepEqual([asked, await pelko.rpcCalls('agent.remove')], [["Retirer Hugo de l'équipe ?"], []]);
  pelko.page.once('dialog', (d) => d.accept());
  await pelko.click('agent-remove');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('agent.remove')).map((c) => c.params), [{ workspaceId: 'ws-1', agentId: 'dev1' }]);
  assert.equal(await pelko.shown('agent-editor'), false);
});

test('the catalog: toggles, departments in order, "pour ce projet", pens only on unnamed rows, hiring', async () => {
  const pelko = await openTeam({ rpc: { 'skills.list': seq(ok(CATALOG)), 'agent.hire': ok(agent({ id: 'android-dev-2' })) } });
  await pelko.click('hire-open');
  assert.equal(await pelko.text('hire-open'), 'Fermer le catalogue');
  const rows = await pelko.page.$$eval('#catalog > *', (nodes) => nodes.map((n) => (n.tagName === 'H4' ? n.textContent
    : [n.title, n.querySelector('.job-role').textContent, Boolean(n.querySelector('.suggested')), n.querySelector('.edit')?.title ?? null])));
  assert.deepEqual(rows, [
    'Direction', ['Recruter (modèle sonnet)', 'Direction générale', false, 'Voir et modifier la méthode (partagée par tous les projets)'],
    'Technique', ['Recruter (modèle opus)', 'Expert Android', true, 'Voir et modifier la méthode (partagée par tous les projets)'],
    'Personnalisés', ['Recruter (modèle sonnet)', 'Agent maison', false, null],
  ]);
  await pelko.emit('pelko://notice', live('agent.status', { workspaceId: 'ws-1', agentId: 'chef', status: { state: 'idle' } }));
  assert.equal(await pelko.page.$eval('.agent.lead .dot', (d) => d.title), 'disponible');
  assert.equal(await pelko.shown('catalog'), true);
  await pelko.click('hire-open');
  assert.deepEqual([await pelko.shown('catalog'), await pelko.text('hire-open')], [false, 'Recruter']);
  await pelko.click('hire-open');
  await pelko.click('.job:has-text("Expert Android")');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('agent.hire')).map((c) => c.params), [{ workspaceId: 'ws-1', skill: 'android-dev' }]);
  assert.equal(await pelko.shown('catalog'), false);
  assert.equal((await pelko.rpcCalls('skills.list')).length, 2);
});

test('the skill editor: versions, the current one inert, rollback and publish, the empty history, silent failure', async () => {
  const versions = {
    versions: [
      { version: 1, bytes: 120, publishedAt: Date.UTC(2026, 9, 1, 8, 5), current: false },
      { version: 2, bytes: 140, publishedAt: Date.UTC(2026, 9, 2, 9, 0), current: true },
    ],
    text: 'Write <tests>.',
  };
  const pelko = await openTeam({ rpc: {
    'skills.list': ok(CATALOG),
    'skills.versions': seq(err('down'), ok(versions), ok(versions), ok({ versions: [], text: null })),
    'skills.rollback': ok(true),
    'skills.publish': ok({ version: 3 }),
  } });
  await pelko.click('hire-open');
  const pen = '.job:has-text("Expert Android") .edit';
  await pelko.click(pen);
  await pelko.settle();
  assert.deepEqual([await pelko.shown('skill-editor'), pelko.alerts, await pelko.rpcCalls('agent.hire')], [false, [], []]);
  await pelko.click(pen);
  await pelko.settle();
  assert.equal(await pelko.text('skill-title'), '🤖 Expert Android — android-dev');
  assert.equal(await pelko.page.inputValue('#skill-text'), 'Write <tests>.');
  assert.deepEqual(await pelko.page.$$eval('#skill-versions button', (bs) => bs.map((b) => [b.textContent, b.className, b.title])), [
    ['v1', '', '01/10/2026 10:05 · 120 o'], ['v2 · en cours', 'current', '02/10/2026 11:00 · 140 o'],
  ]);
  await pelko.click('#skill-versions .current');
  assert.deepEqual(await pelko.rpcCalls('skills.rollback'), []);
  await pelko.click('#skill-versions button:not(.current)');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('skills.rollback')).map((c) => c.params), [{ skill: 'android-dev', version: 1 }]);
  assert.equal(await pelko.text('skill-state'), 'Version 1 rétablie. Les experts au repos la prennent au prochain message.');
  await pelko.page.fill('#skill-text', 'New method');
  await pelko.click('#skill-form [type="submit"]');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('skills.publish')).map((c) => c.params), [{ skill: 'android-dev', instructions: 'New method' }]);
  assert.equal(await pelko.text('skill-state'), 'Publié : version 3, partagée par tous les projets.');
  assert.equal(await pelko.page.locator('#skill-versions button').count(), 0);
  assert.equal(await pelko.page.$eval('#skill-versions', (n) => getComputedStyle(n, '::before').content),
    '"Pas encore publié : la version intégrée est utilisée."');
  await pelko.click('close-skill');
  assert.equal(await pelko.shown('skill-editor'), false);
});
