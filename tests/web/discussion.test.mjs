// The Discussion and Activity feeds, streamed drafts, the composer with its attachments, Stop
// and "Nouvelle discussion".
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { err, hold, ok, seq, useBrowser } from './support/harness.mjs';
import {
  agent, chatMessage, chatReset, event, expert, hello, live, notice, task, taskUpdated, toolEvent, workspace,
} from './support/records.mjs';

const web = useBrowser();

const TEAM = [agent(), expert('dev', { name: 'Hugo', avatar: '🤖' })];

function openChat({ events = [], tab = 'chat', rpc = {}, commands = {}, dialog, workspaces } = {}) {
  return web.open({
    storage: { tab },
    shell: {
      commands,
      dialog,
      rpc: { '*': { 'session.hello': ok(hello({ workspaces: workspaces || [workspace('ws-1', { team: TEAM }), workspace('ws-2', { team: TEAM })] }, events)), ...rpc } },
    },
  });
}

// Each feed's rows: class and text, the portrait's text for an agent's row.
const feed = (pelko, id) => pelko.page.$$eval(`#${id} > *`, (rows) => rows.map((row) => [row.className, row.textContent]));
const sendEvent = (pelko, e) => pelko.emit('pelko://notice', notice('local', 'event', e));
const delta = (text, fields = {}) => live('chat.delta', { workspaceId: 'ws-1', agentId: 'chef', agentName: 'Maëlle', streamId: 's-1', text, ...fields });

test('each event goes to its feed, drawn by kind', async () => {
  // Status, label, and the line's end when nobody is assigned.
  const labels = [
    ['todo', 'planifié pour', ''], ['inProgress', 'confié à', ''], ['review', 'à valider —', ' : à valider'], ['done', 'terminé —', ' : terminé'],
    ['failed', 'bloqué —', ' : bloqué'], ['cancelled', 'annulé —', ' : annulé'], ['paused', 'paused', ' : paused'],
  ];
  const events = [
    chatMessage('ws-1', 'user', 'Bonjour', { authorName: 'Pixel' }),
    chatMessage('ws-1', 'chef', 'Bien reçu', { authorName: 'Maëlle' }),
    chatMessage('ws-1', 'system-one', 'Deux tickets en cours.', { authorName: 'Ridad' }),
    chatMessage('ws-1', 'system', '✅ T-1 approuvé'),
    event('ui.updated', { workspaceId: 'ws-1' }),
    ...labels.map(([status]) => taskUpdated('ws-1', task('T-1', { title: 'Connexion', status }), 'Hugo')),
    ...labels.map(([status]) => taskUpdated('ws-1', task('T-1', { title: 'Connexion', status, assignee: '' }), '')),
  ];
  const pelko = await openChat({ events });
  assert.deepEqual(await feed(pelko, 'messages'), [
    ['msg user settled', 'Pixel13:59Bonjour'],
    ['msg-row settled', '🧭Maëlle13:59Bien reçu'],
    ['msg-row settled', '⚡Ridad13:59Deux tickets en cours.'],
  ]);
  assert.deepEqual(await feed(pelko, 'activity'), [
    ['system settled', '✅ T-1 approuvé'],
    ...labels.map(([, label]) => ['system settled', `T-1 Connexion : ${label} Hugo`]),
    ...labels.map(([, , nobody]) => ['system settled', `T-1 Connexion${nobody}`]),
  ]);
  assert.deepEqual(await pelko.page.$$eval('#messages > .msg-row > .portrait.small', (n) => n.length), 2);
  assert.deepEqual(await pelko.page.$$eval('#messages > [data-id]', (n) => n.map((x) => Number(x.dataset.id))), events.slice(0, 3).map((e) => e.id));
});

test('a message\'s attachments show as chips named as picked; texts with markup stay text', async () => {
  const attachments = ['.pelko/inbox/1760450000000-plan.pdf', 'docs/rapport-final.pdf', '.pelko/inbox/12-34-x.png', 'fichier'];
  const pelko = await openChat({ events: [chatMessage('ws-1', 'user', '<img src=x onerror="alert(1)">', { attachments, authorName: '<b>Moi</b>' })] });
  assert.deepEqual(await pelko.page.$$eval('#messages .files .chip', (chips) => chips.map((c) => c.textContent)),
    ['📎 plan.pdf', '📎 rapport-final.pdf', '📎 34-x.png', '📎 fichier']);
  assert.equal(await pelko.text('#messages .body'), '<img src=x onerror="alert(1)">');
  assert.equal(await pelko.text('#messages .who'), '<b>Moi</b>');
  assert.equal(await pelko.page.locator('#messages img, #messages b').count(), 0);
});

test('tool actions group by agent until another line comes between', async () => {
  const events = [
    ...[1, 2, 3, 4, 5].map((n) => toolEvent('ws-1', 'dev', 'Edit', `fichier${n}.kt`, { agentName: 'Hugo' })),
    taskUpdated('ws-1', task('T-1', { title: 'Rappels', status: 'review' }), 'Hugo'),
    toolEvent('ws-1', 'dev', 'Bash', './gradlew test', { agentName: 'Hugo' }),
    toolEvent('ws-1', 'chef', 'delegate', '→ Hugo', { agentName: 'Maëlle' }),
  ];
  const pelko = await openChat({ events, tab: 'activity' });
  const groups = await pelko.page.$$eval('#activity > *', (rows) => rows.map((row) => (row.localName === 'details'
    ? [row.dataset.agent, row.dataset.count, row.dataset.id, row.querySelector('.tool-agent').textContent, row.querySelector('.tool-last').textContent,
      row.querySelector('.tool-count').textContent, [...row.querySelectorAll('.tool-line')].map((l) => `${l.dataset.id}:${l.textContent}`)]
    : [row.className, row.textContent])));
  const id = (i) => String(events[i].id);
  assert.deepEqual(groups, [
    ['dev', '5', id(0), 'Hugo', 'Edit fichier5.kt', '5 actions', [0, 1, 2, 3, 4].map((i) => `${id(i)}:Edit fichier${i + 1}.kt`)],
    ['system settled', 'T-1 Rappels : à valider — Hugo'],
    ['dev', '1', id(6), 'Hugo', 'Bash ./gradlew test', '1 action', [`${id(6)}:Bash ./gradlew test`]],
    ['chef', '1', id(7), 'Maëlle', 'delegate → Hugo', '1 action', [`${id(7)}:delegate → Hugo`]],
  ]);

  await sendEvent(pelko, toolEvent('ws-1', 'chef', 'Read', 'notes.md', { agentName: 'Maëlle' }));
  assert.equal(await pelko.text('#activity > details:last-child .tool-count'), '2 actions');
});

test('the discussion starts at the last reset; activity lines before it stay', async () => {
  const events = [
    chatMessage('ws-1', 'user', 'Avant'),
    toolEvent('ws-1', 'chef', 'Read', 'a.md', { agentName: 'Maëlle' }),
    chatReset('ws-1'),
    chatMessage('ws-1', 'chef', 'Entre'),
    chatReset('ws-1', 'Maëlle'),
    chatMessage('ws-1', 'user', 'Après'),
    chatMessage('ws-1', 'system', 'Ligne de Pelko'),
  ];
  const pelko = await openChat({ events });
  assert.deepEqual(await feed(pelko, 'messages'), [['system settled', 'Nouvelle discussion avec Maëlle'], ['msg user settled', 'Desktop13:59Après']]);
  assert.deepEqual((await feed(pelko, 'activity')).map(([, text]) => text), ['MaëlleRead a.md1 actionRead a.md', 'Ligne de Pelko']);

  const whole = await openChat({ events: [events[0], events[3]] });
  assert.equal((await feed(whole, 'messages')).length, 2);
});

test('a streamed reply grows as a draft that the final message replaces; a redraw restarts it', async () => {
  const pelko = await openChat();
  await pelko.emit('pelko://notice', delta('Je '));
  await pelko.emit('pelko://notice', delta('regarde'));
  await pelko.emit('pelko://notice', delta('Ailleurs', { workspaceId: 'ws-2', streamId: 's-9' }));
  assert.deepEqual(await feed(pelko, 'messages'), [['msg-row', '🧭Maëlleécrit…Je regarde']]);
  assert.equal(await pelko.page.locator('#messages .msg.draft').count(), 1);
  assert.equal(await pelko.page.locator('#messages [data-id]').count(), 0, 'a draft has no id');

  await pelko.click('.tab[data-tab="point"]');
  await pelko.click('.tab[data-tab="chat"]');
  assert.deepEqual(await feed(pelko, 'messages'), []);
  await pelko.emit('pelko://notice', delta(' ça.'));
  assert.equal(await pelko.text('#messages .draft .body'), ' ça.');

  await sendEvent(pelko, chatMessage('ws-1', 'chef', 'Je regarde ça.', { authorName: 'Maëlle', streamId: 's-1' }));
  assert.deepEqual(await feed(pelko, 'messages'), [['msg-row', '🧭Maëlle13:59Je regarde ça.']]);
  assert.equal(await pelko.page.evaluate(() => drafts.size), 0);
});

test('sending: trimmed text and attachments, cleared before the request; blank sends nothing', async () => {
  const pelko = await openChat({ rpc: { 'chat.send': hold('send') } });
  await pelko.page.fill('#input', '   \n  ');
  await pelko.click('send');
  assert.deepEqual(await pelko.rpcCalls('chat.send'), []);

  await pelko.page.evaluate(() => { attachments = [{ path: '.pelko/inbox/1-plan.pdf', name: 'plan.pdf' }]; renderAttachments(); });
  await pelko.click('send');
  await pelko.page.fill('#input', '  Bonjour  ');
  await pelko.page.locator('#input').press('Enter');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('chat.send')).map((c) => c.params), [
    { workspaceId: 'ws-1', text: '', attachments: ['.pelko/inbox/1-plan.pdf'] },
    { workspaceId: 'ws-1', text: 'Bonjour', attachments: [] },
  ]);
  assert.equal(await pelko.page.inputValue('#input'), '');
  assert.equal(await pelko.page.locator('#attachments .chip').count(), 0);
  assert.deepEqual(await feed(pelko, 'messages'), [], 'the message shows when its event comes back');
});

test('Shift+Enter adds a line and the composer grows; Enter sends', async () => {
  const pelko = await openChat({ rpc: { 'chat.send': ok({ eventId: 7 }) } });
  const field = pelko.page.locator('#input');
  const before = await field.evaluate((f) => f.offsetHeight);
  await field.click();
  await pelko.page.keyboard.type('Ligne 1');
  for (let i = 2; i <= 4; i++) {
    await pelko.page.keyboard.press('Shift+Enter');
    await pelko.page.keyboard.type(`Ligne ${i}`);
  }
  assert.equal(await field.inputValue(), 'Ligne 1\nLigne 2\nLigne 3\nLigne 4');
  assert.ok(await field.evaluate((f) => f.offsetHeight) > before, 'taller with four lines');
  assert.equal(await field.evaluate((f) => f.style.height), `${await field.evaluate((f) => f.scrollHeight)}px`);
  assert.deepEqual(await pelko.rpcCalls('chat.send'), []);
  await pelko.page.keyboard.press('Enter');
  await pelko.settle();
  assert.deepEqual((await pelko.rpcCalls('chat.send')).map((c) => c.params.text), ['Ligne 1\nLigne 2\nLigne 3\nLigne 4']);
});

test('a failed send gives back the text and the attachments while the project stays selected', async () => {
  const plan = { path: '.pelko/inbox/1-plan.pdf', name: 'plan.pdf' };
  const cases = [
    { meanwhile: null, input: 'Bonjour', chips: ['plan.pdf', 'notes.txt'] },
    { meanwhile: 'typed', input: 'Autre chose', chips: ['plan.pdf', 'notes.txt'] },
    { meanwhile: 'select', input: '', chips: [] },
  ];
  for (const { meanwhile, input, chips } of cases) {
    const pelko = await openChat({ rpc: { 'chat.send': hold('send') } });
    await pelko.page.evaluate((file) => { attachments = [file]; renderAttachments(); }, plan);
    await pelko.page.fill('#input', ' Bonjour ');
    await pelko.click('send');
    await pelko.waitHeld('send');
    await pelko.page.evaluate(() => { attachments.push({ path: '.pelko/inbox/2-notes.txt', name: 'notes.txt' }); renderAttachments(); });
    if (meanwhile === 'typed') await pelko.page.fill('#input', 'Autre chose');
    if (meanwhile === 'select') await pelko.click('#projects .project:nth-child(2)');
    await pelko.release('send', err('le PC ne répond pas'));
    assert.deepEqual(pelko.alerts.map((a) => a.message), ['le PC ne répond pas']);
    assert.equal(await pelko.page.inputValue('#input'), input, String(meanwhile));
    assert.deepEqual(await pelko.page.$$eval('#attachments .chip', (c) => c.map((x) => x.firstChild.textContent.replace('📎 ', ''))), chips, String(meanwhile));
    await pelko.close();
  }
});

test('attaching: picked files are read here and uploaded one by one; a chip can be taken away', async () => {
  const files = [{ name: 'plan.pdf', data: 'JVBERg==' }, { name: 'notes.txt', data: '' }];
  const pelko = await openChat({
    dialog: seq({ value: null }, { value: ['/home/c/plan.pdf', '/home/c/notes.txt'] }, { value: '/home/c/seul.txt' }),
    commands: { read_files: seq(ok(files), err('/home/c/seul.txt : No such file or directory')) },
    rpc: { 'file.upload': seq(ok({ path: '.pelko/inbox/1-plan.pdf' }), ok({ path: '.pelko/inbox/2-notes.txt' })) },
  });
  await pelko.click('attach');
  assert.deepEqual(await pelko.calls('read_files'), [], 'cancelled');
  await pelko.click('attach');
  assert.deepEqual((await pelko.calls('dialog.open')).map((c) => c.args), Array(2).fill({ multiple: true, title: 'Joindre des fichiers' }));
  assert.deepEqual((await pelko.calls('read_files')).map((c) => c.args), [{ paths: ['/home/c/plan.pdf', '/home/c/notes.txt'] }]);
  assert.deepEqual((await pelko.rpcCalls('file.upload')).map((c) => c.params), files.map((f) => ({ workspaceId: 'ws-1', ...f })));
  assert.deepEqual(await pelko.page.$$eval('#attachments .chip', (c) => c.map((x) => x.textContent)), ['📎 plan.pdf✕', '📎 notes.txt✕']);

  await pelko.click('#attachments .chip:first-child button');
  assert.deepEqual(await pelko.page.evaluate(() => attachments), [{ path: '.pelko/inbox/2-notes.txt', name: 'notes.txt' }]);
  await pelko.click('attach');
  assert.deepEqual((await pelko.calls('read_files')).map((c) => c.args.paths), [['/home/c/plan.pdf', '/home/c/notes.txt'], ['/home/c/seul.txt']]);
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['/home/c/seul.txt : No such file or directory']);
});

test('a failed upload keeps the files uploaded before it; their chips show at the next redraw', async () => {
  const pelko = await openChat({
    dialog: { value: ['/a', '/b'] },
    commands: { read_files: ok([{ name: 'a', data: '' }, { name: 'b', data: '' }]) },
    rpc: { 'file.upload': seq(ok({ path: '.pelko/inbox/1-a' }), err('disque plein')) },
  });
  await pelko.click('attach');
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['disque plein']);
  assert.equal(await pelko.page.locator('#attachments .chip').count(), 0);
  await pelko.click('.tab[data-tab="activity"]');
  assert.deepEqual(await pelko.page.$$eval('#attachments .chip', (c) => c.map((x) => x.firstChild.textContent)), ['📎 a']);
});

test('Stop interrupts every working agent of the project; a failure shows the alert', async () => {
  const pelko = await openChat({
    workspaces: [workspace('ws-1', { team: TEAM, agentStates: { dev: { state: 'working' } } })],
    rpc: { 'agent.interrupt': seq(ok(true), err('workspace inconnu')) },
  });
  await pelko.click('ws-stop');
  await pelko.click('ws-stop');
  assert.deepEqual((await pelko.rpcCalls('agent.interrupt')).map((c) => c.params), Array(2).fill({ workspaceId: 'ws-1', agentId: null }));
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['workspace inconnu']);
});

test('"Nouvelle discussion": the clearing panel on the Discussion tab until the reset event arrives', async () => {
  const pelko = await openChat({ tab: 'team', events: [chatMessage('ws-1', 'user', 'Ancien')], rpc: { 'chat.reset': ok(true) } });
  await pelko.page.locator('summary[title="Plus d\'options"]').click();
  await pelko.click('ws-clear');
  assert.equal(await pelko.page.evaluate(() => $('ws-clear').closest('details').open), false);
  assert.deepEqual((await pelko.rpcCalls('chat.reset')).map((c) => c.params), [{ workspaceId: 'ws-1', agentId: null }]);
  assert.equal(await pelko.page.getAttribute('.tab.active', 'data-tab'), 'chat');
  assert.equal((await pelko.storage()).tab, 'team', 'the stored tab stays');
  assert.equal(await pelko.shown('clearing'), true);
  assert.equal(await pelko.shown('composer'), false);
  assert.equal(await pelko.text('clearing-text'), 'Maëlle rédige le compte rendu…');

  await sendEvent(pelko, chatReset('ws-2'));
  assert.equal(await pelko.shown('clearing'), true, 'another project\'s reset');
  await sendEvent(pelko, chatReset('ws-1'));
  assert.equal(await pelko.shown('clearing'), false);
  assert.equal(await pelko.shown('composer'), true);
  assert.deepEqual(await feed(pelko, 'messages'), [['system settled', 'Nouvelle discussion avec Maëlle']]);
});

test('a failed "Nouvelle discussion" brings the discussion back with an alert', async () => {
  const pelko = await openChat({ events: [chatMessage('ws-1', 'user', 'Ancien')], rpc: { 'chat.reset': err('agent inconnu : chef') } });
  await pelko.page.locator('summary[title="Plus d\'options"]').click();
  await pelko.click('ws-clear');
  assert.deepEqual(pelko.alerts.map((a) => a.message), ['agent inconnu : chef']);
  assert.equal(await pelko.shown('clearing'), false);
  assert.deepEqual((await feed(pelko, 'messages')).map(([, text]) => text), ['Desktop13:59Ancien']);
  assert.equal(await pelko.page.evaluate(() => clearing.size), 0);
});
