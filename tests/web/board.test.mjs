// The board "Le point" and the reports tab, on a fixed clock in Paris.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, ok, seq, useBrowser } from './support/harness.mjs';
import { agent, expert, hello, NOW, point, task, workspace } from './support/records.mjs';

const web = useBrowser();

const MINUTE = 60_000;
const TEAM = [agent(), expert('dev', { name: 'Hugo' })];

function openBoard({ tasks = [], team = TEAM, board = point(), memory = { decisions: [], reports: [] }, tab = 'point', rpc = {} } = {}) {
  return web.open({
    time: NOW,
    storage: { tab },
    shell: {
      rpc: {
        '*': {
          'session.hello': ok(hello({ workspaces: [workspace('ws-1', { team, tasks })] })),
          'point.get': board === null ? err('workspace inconnu') : ok(board),
          'memory.get': ok(memory),
          ...rpc,
        },
      },
    },
  });
}

const columnCounts = (pelko) => pelko.page.$$eval('#point .column', (cols) => cols.map((c) => [c.className, c.querySelector('h3').firstChild.textContent, c.querySelector('.count').textContent]));

test('counters and columns: twelve done show the newest eight, cancelled tickets nowhere', async () => {
  const statuses = [...Array(2).fill('todo'), 'inProgress', 'review', 'failed', ...Array(12).fill('done'), 'cancelled'];
  const tasks = statuses.map((status, i) => task(`T-${i + 1}`, { status, createdAt: NOW - (100 - i) * MINUTE }));
  const pelko = await openBoard({ tasks });
  assert.deepEqual(await pelko.page.$$eval('#point .stat', (chips) => chips.map((c) => [c.className, c.textContent])), [
    ['stat todo', '2 à faire'], ['stat inProgress', '1 en cours'], ['stat review', '1 à valider'], ['stat failed', '1 bloqués'], ['stat done', '12 faits'],
  ]);
  assert.deepEqual(await columnCounts(pelko), [
    ['column todo', 'À faire', '2'], ['column inProgress', 'En cours', '1'], ['column review', 'À valider', '1'],
    ['column failed', 'Bloqué', '1'], ['column done', 'Fait', '8'],
  ]);
  assert.deepEqual(await pelko.page.$$eval('#point .column.done .key', (keys) => keys.map((k) => k.textContent)),
    ['T-17', 'T-16', 'T-15', 'T-14', 'T-13', 'T-12', 'T-11', 'T-10']);
  assert.deepEqual(await pelko.page.$$eval('#point .column.todo .key', (keys) => keys.map((k) => k.textContent)), ['T-2', 'T-1']);
  assert.equal(await pelko.page.locator('#point .ticket.cancelled').count(), 0);
});

test('a ticket card: id, face, title, who, estimate and the body it opens to', async () => {
  const tasks = [
    task('T-1', { title: 'Interface: tableau de bord', assignee: 'dev', report: 'Fait et testé.', estimateMinutes: 95 }),
    task('T-2', { title: '<b>Capteur</b>', assignee: 'parti', brief: 'Lire le capteur.' }),
  ];
  const pelko = await openBoard({ tasks });
  const cards = await pelko.page.$$eval('#point .ticket', (nodes) => nodes.map((n) => ({
    key: n.querySelector('.key').textContent,
    face: n.querySelector('.ticket-head .portrait.small') !== null,
    title: n.querySelector('.ticket-title').textContent,
    who: n.querySelector('.ticket-who').textContent,
    eta: n.querySelector('.eta')?.textContent ?? null,
    body: n.querySelector('.ticket-body').textContent,
  })));
  assert.deepEqual(cards, [
    { key: 'T-2', face: false, title: '<b>Capteur</b>', who: 'non assigné', eta: null, body: 'Lire le capteur.' },
    { key: 'T-1', face: true, title: '🎨 tableau de bord', who: 'Hugo', eta: '≈ 1 h 35', body: 'Fait et testé.' },
  ]);
  await pelko.click('#point .ticket >> nth=1');
  assert.equal(await pelko.page.locator('#point .ticket.open').count(), 1);
  assert.equal(await pelko.shown('#point .ticket.open .ticket-body'), true);
  await pelko.click('#point .ticket >> nth=1');
  assert.equal(await pelko.page.locator('#point .ticket.open').count(), 0);
});

test('estimate lines, late from the millisecond after the expected end', async () => {
  const started = NOW; // 14:00 in Paris
  const cases = [
    [{ estimateMinutes: 0 }, NOW, null],
    [{}, NOW, null],
    [{ estimateMinutes: 45 }, NOW, { text: '≈ 45 min', late: false }],
    [{ estimateMinutes: 60 }, NOW, { text: '≈ 1 h 00', late: false }],
    [{ estimateMinutes: 125, status: 'done', startedAt: started }, NOW + 200 * MINUTE, { text: '≈ 2 h 05', late: false }],
    [{ estimateMinutes: 45, status: 'inProgress' }, NOW, { text: '≈ 45 min', late: false }],
    [{ estimateMinutes: 45, status: 'inProgress', startedAt: started }, NOW + 45 * MINUTE, { text: '≈ 45 min · prévu pour 14:45', late: false }],
    [{ estimateMinutes: 45, status: 'inProgress', startedAt: started }, NOW + 45 * MINUTE + 1, { text: '≈ 45 min · prévu pour 14:45 (en retard)', late: true }],
  ];
  const pelko = await openBoard();
  for (const [fields, now, expected] of cases) {
    await pelko.page.clock.setFixedTime(now);
    assert.deepEqual(await pelko.page.evaluate((t) => ticketEta(t), task('T-1', fields)), expected, JSON.stringify([fields, now - NOW]));
  }
});

test('the minute timer keeps late marks current while the board shows', async () => {
  const tasks = [task('T-1', { status: 'inProgress', estimateMinutes: 45, startedAt: NOW - 44 * MINUTE })];
  const pelko = await openBoard({ tasks });
  await pelko.page.clock.pauseAt(NOW + 30_000); // far enough ahead of a slow page load
  assert.equal(await pelko.page.locator('#point .ticket.late').count(), 0);
  await pelko.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
  await pelko.page.clock.runFor(2 * MINUTE);
  assert.equal(await pelko.page.locator('#point .ticket.late').count(), 0, 'not while the page is hidden');
  await pelko.page.evaluate(() => delete document.hidden);
  await pelko.page.clock.runFor(MINUTE);
  assert.equal(await pelko.text('#point .ticket.late .eta'), '≈ 45 min · prévu pour 14:01 (en retard)');
  assert.equal(await pelko.text('#point .point-updated'), 'mis à jour il y a 4 min');
});

test('relative times', async () => {
  const cases = [
    [0, 'à l\'instant'],
    [59_999, 'à l\'instant'],
    [-5 * MINUTE, 'à l\'instant'],
    [MINUTE, 'il y a 1 min'],
    [60 * MINUTE - 1000, 'il y a 59 min'],
    [60 * MINUTE, 'il y a 1 h'],
    [24 * 60 * MINUTE - 1, 'il y a 23 h'],
    [24 * 60 * MINUTE, 'le 13/10/2026'],
  ];
  const pelko = await openBoard();
  await pelko.page.clock.setFixedTime(NOW);
  assert.deepEqual(await pelko.page.evaluate((rows) => rows.map(([elapsed]) => ago(Date.now() - elapsed)), cases), cases.map(([, text]) => text));
});

test('the project manager\'s word: summary with its author and age, or the empty text and "actualiser"', async () => {
  const summary = { text: 'Tout avance.\nLe capteur bloque.', at: NOW - 10 * MINUTE };
  const cases = [
    [{ board: point({ summary }) }, ['Maëlle · il y a 10 min', 'said', 'Tout avance.\nLe capteur bloque.', 'mis à jour il y a 1 min']],
    [{ board: point(), team: [expert('dev')] }, ['La cheffe', 'said empty', 'Pas encore de résumé : il arrivera avec le prochain événement.', 'mis à jour il y a 1 min']],
    [{ board: null }, ['Maëlle', 'said empty', 'Pas encore de résumé : il arrivera avec le prochain événement.', 'actualiser']],
  ];
  for (const [options, expected] of cases) {
    const pelko = await openBoard(options);
    await pelko.page.clock.setFixedTime(NOW);
    await pelko.page.evaluate(() => renderPoint(selected()));
    const shown = await pelko.page.evaluate(() => [
      document.querySelector('#point .boss .who').textContent, document.querySelector('#point .boss .said').className,
      document.querySelector('#point .boss .said').textContent, document.querySelector('#point .point-updated').textContent,
    ]);
    assert.deepEqual(shown, expected);
    assert.equal(await pelko.page.locator('#point .boss > .portrait').count(), 1);
    await pelko.close();
  }
});

test('the refresh button reads the board, then the memory, and redraws; a failure changes nothing', async () => {
  const fresh = point({ summary: { text: 'Nouveau résumé', at: NOW }, updatedAt: NOW });
  const pelko = await openBoard({
    board: null,
    rpc: {
      'point.get': seq(err('boom'), ok(fresh), err('workspace inconnu')),
      'memory.get': seq(ok({ decisions: [], reports: [] }), ok({ decisions: ['2026-10-14 — Choix'], reports: [] })),
    },
  });
  await pelko.page.clock.setFixedTime(NOW);
  await pelko.click('#point .point-updated');
  assert.deepEqual((await pelko.rpcCalls()).slice(-2).map((c) => [c.method, c.params]), [
    ['point.get', { workspaceId: 'ws-1' }], ['memory.get', { workspaceId: 'ws-1' }],
  ]);
  assert.equal(await pelko.text('#point .said'), 'Nouveau résumé');
  assert.equal(await pelko.text('#point .point-updated'), 'mis à jour à l\'instant');
  assert.deepEqual(await pelko.page.evaluate(() => memories.get('ws-1').decisions), ['2026-10-14 — Choix']);
  await pelko.click('#point .point-updated');
  assert.equal(await pelko.text('#point .said'), 'Nouveau résumé');
  assert.deepEqual(pelko.alerts, []);
});

test('the reports tab: the newest report open, the others behind "Lire", the decisions split', async () => {
  const memory = {
    reports: [
      { date: '2026-10-14', title: 'Connexion livrée', content: 'Fait.\n\nReste : les rappels.' },
      { date: '2026-10-13', title: '<b>Lancement</b>', content: 'Équipe en place.' },
    ],
    decisions: ['2026-10-14 — Les rappels partent du téléphone. (pourquoi : hors ligne.)', 'Une ligne sans date'],
  };
  const pelko = await openBoard({ memory, tab: 'reports' });
  const stacks = await pelko.page.$$eval('#reports > .stack', (nodes) => nodes.map((stack) => [
    stack.querySelector('.section-title').textContent,
    [...stack.querySelectorAll('.card')].map((card) => [...card.querySelectorAll('.date, h3, .text, .why, summary')].map((n) => `${n.className || n.localName}:${n.textContent}`)),
  ]));
  assert.deepEqual(stacks, [
    ['Comptes rendus', [
      ['date:2026-10-14', 'h3:Connexion livrée', 'text:Fait.\n\nReste : les rappels.'],
      ['date:2026-10-13', 'h3:<b>Lancement</b>', 'summary:Lire', 'text:Équipe en place.'],
    ]],
    ['Décisions actées', [
      ['date:2026-10-14', 'text:Les rappels partent du téléphone.', 'why:hors ligne.'],
      ['text:Une ligne sans date'],
    ]],
  ]);
  assert.equal(await pelko.page.$eval('#reports details', (d) => d.open), false);
});

test('the reports tab without memory shows both empty texts', async () => {
  const pelko = await openBoard({ tab: 'reports', rpc: { 'memory.get': err('workspace inconnu') } });
  assert.deepEqual(await pelko.page.$$eval('#reports .empty', (n) => n.map((x) => x.textContent)), [
    'Pas encore de compte rendu. La cheffe en écrit un à chaque étape et avant une nouvelle discussion.',
    'Aucune décision pour l\'instant.',
  ]);
});

test('decision lines: date, dash, text and reason, in French or English', async () => {
  const cases = [
    ['2026-10-13 — Les skills sont partagés par tous les projets du PC et versionnés. (pourquoi : une méthode apprise sur un projet sert à tous.)',
      { date: '2026-10-13', text: 'Les skills sont partagés par tous les projets du PC et versionnés.', why: 'une méthode apprise sur un projet sert à tous.' }],
    ['2026-10-13 — Skills are shared. (why: one method serves all.)', { date: '2026-10-13', text: 'Skills are shared.', why: 'one method serves all.' }],
    ['2026-10-13 - Plain hyphen (WHY:capitals)  ', { date: '2026-10-13', text: 'Plain hyphen', why: 'capitals' }],
    ['2026-10-13—Collé(Pourquoi   :   espaces (et parenthèses))', { date: '2026-10-13', text: 'Collé', why: 'espaces (et parenthèses)' }],
    ['2026-10-13 — A (pourquoi : b) puis (why: c)', { date: '2026-10-13', text: 'A', why: 'b) puis (why: c' }],
    ['2026-10-13 — Sans raison (voir plus bas)', { date: '2026-10-13', text: 'Sans raison (voir plus bas)', why: null }],
    ['2026-10-13 — (why: pas à la fin) suite', { date: '2026-10-13', text: '(why: pas à la fin) suite', why: null }],
    ['Une décision sans date (pourquoi : aucune)', { date: null, text: 'Une décision sans date (pourquoi : aucune)', why: null }],
    ['2026-10-13 sans tiret', { date: null, text: '2026-10-13 sans tiret', why: null }],
  ];
  const pelko = await openBoard();
  assert.deepEqual(await pelko.page.evaluate((lines) => lines.map(parseDecision), cases.map(([line]) => line)), cases.map(([, parsed]) => parsed));
});
