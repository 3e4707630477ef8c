// The agenda tab on a fixed clock in Paris: Wednesday 14 October 2026, 14:00.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ok, useBrowser } from './support/harness.mjs';
import { hello, NOW, workspace } from './support/records.mjs';

const web = useBrowser();

const KEY = 'pelko.calendar.mock.v1';
const MIN = 60_000;
const HOUR = 60 * MIN;
const ev = (id, fields) => ({ id, projectId: 'ws-1', title: id, kind: 'deadline', done: false, ...fields });

async function openAgenda({ events, view, time = NOW } = {}) {
  const storage = { tab: 'agenda' };
  if (events) storage[KEY] = JSON.stringify({ projects: { 'ws-1': events } });
  if (view) storage.agendaView = view;
  const pelko = await web.open({
    time,
    storage,
    shell: { rpc: { '*': { 'session.hello': ok(hello({ workspaces: [workspace('ws-1')] })) } } },
  });
  await pelko.pauseClock(time + 1000);
  await pelko.settle();
  return pelko;
}

const texts = (pelko, selector) => pelko.page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));
const rerender = (pelko) => pelko.page.evaluate(() => Agenda.render({ id: 'ws-1' })).then(() => pelko.settle());

test('the stored list: card, late groups, plan ahead and the past block; text stays text', async () => {
  const events = [
    ev('<b>Maquettes</b>', { kind: 'render', start: NOW - 2 * HOUR, note: '<i>lien</i>' }),
    ev('Recette', { start: NOW - 26 * HOUR }),
    ev('Point', { kind: 'meeting', start: NOW + 2 * HOUR, end: NOW + 2.5 * HOUR }),
    ev('Bêta', { start: NOW + 22 * HOUR }),
    ev('Vieux', { start: NOW - 5 * 24 * HOUR, done: true }),
  ];
  const pelko = await openAgenda({ events });
  assert.equal(await pelko.shown('agenda-mock'), true);
  assert.deepEqual(await texts(pelko, '#agenda-views button.active'), ['Liste']);
  assert.deepEqual(await texts(pelko, '.next-deadline > div'), [
    'Prochaine échéance', '⏰ Bêta', 'jeu. 15 oct. · 12:00 · demain', '⚠ 2 échéances en retard',
  ]);
  assert.deepEqual(await texts(pelko, '.agenda-group h3'), ['⚠ En retard2', "Aujourd'hui1", 'Demain1']);
  assert.deepEqual(await pelko.page.$$eval('.agenda-group.late .event', (rows) => rows.map((r) => [r.className, r.querySelector('.event-title').textContent, r.querySelector('.event-late').textContent])), [
    ['event deadline overdue', 'Recette', '⚠ en retard depuis hier'],
    ['event render overdue', '<b>Maquettes</b>', '⚠ en retard de 2 h'],
  ]);
  assert.equal(await pelko.page.locator('.event-note').first().textContent(), '<i>lien</i>');
  assert.deepEqual(await texts(pelko, '.agenda-group:nth-of-type(2) .event-meta'), ['Réunion · mer. 14 oct. · 16:00–16:30 · dans 2 h']);
  assert.equal(await pelko.text('.agenda-past summary'), 'Terminés et passés (1)');
  assert.equal(await pelko.shown('.agenda-past .event'), false);
  await pelko.click('.agenda-past summary');
  await rerender(pelko);
  await pelko.context.clock.fastForward(MIN);
  await rerender(pelko);
  assert.equal(await pelko.shown('.agenda-past .event.done'), true);
});

test('the style sheet draws the views: a row on one line as a card, seven day columns side by side, today marked', async () => {
  const events = [
    ev('Recette', { start: NOW - 26 * HOUR }),
    ev('Point', { kind: 'meeting', start: NOW + 2 * HOUR, end: NOW + 2.5 * HOUR, note: 'Salle 2' }),
    ev('Maquettes', { kind: 'render', start: NOW + 22 * HOUR }),
    ev('Vieux', { start: NOW - 5 * 24 * HOUR, done: true }),
  ];
  const pelko = await openAgenda({ events });
  await pelko.click('.agenda-past summary');
  const rows = await pelko.page.$$eval('#agenda-body .event', (list) => list.map((row) => {
    const [icon, main, actions] = ['.event-icon', '.event-main', '.event-actions'].map((s) => row.querySelector(s).getBoundingClientRect());
    const buttons = [...row.querySelectorAll('.event-actions button')].map((b) => b.getBoundingClientRect());
    const style = getComputedStyle(row);
    return {
      title: row.querySelector('.event-title').textContent,
      oneLine: icon.right <= main.left && main.right <= actions.left && [icon, actions].every((r) => r.top < main.bottom && main.top < r.bottom)
        && buttons.every((b) => b.top === buttons[0].top && b.right <= row.getBoundingClientRect().right),
      card: [style.borderLeftWidth, style.borderLeftColor, style.backgroundColor],
      done: [style.opacity, style.textDecorationLine],
    };
  }));
  const white = 'rgb(255, 255, 255)';
  assert.deepEqual(rows, [
    { title: 'Recette', oneLine: true, card: ['3px', 'rgb(220, 38, 38)', 'rgba(220, 38, 38, 0.06)'], done: ['1', 'none'] },
    { title: 'Point', oneLine: true, card: ['3px', 'rgb(100, 116, 139)', white], done: ['1', 'none'] },
    { title: 'Maquettes', oneLine: true, card: ['3px', 'rgb(124, 58, 237)', white], done: ['1', 'none'] },
    { title: 'Vieux', oneLine: true, card: ['3px', 'rgb(37, 99, 235)', white], done: ['0.6', 'line-through'] },
  ]);
  assert.deepEqual([await pelko.style('.next-deadline .when', 'color'), await pelko.style('.next-deadline .late', 'color', 'font-weight')],
    [{ color: 'rgb(124, 58, 237)' }, { color: 'rgb(220, 38, 38)', 'font-weight': '700' }]);
  await pelko.screenshot('agenda-list');

  await pelko.click('#agenda-views [data-view="week"]');
  const days = await pelko.page.$$eval('#agenda-body .week-day', (list) => list.map((day) => {
    const r = day.getBoundingClientRect();
    return { top: r.top, left: r.left, right: r.right, width: r.width, today: day.classList.contains('today'), border: getComputedStyle(day).borderTopColor };
  }));
  assert.equal(days.length, 7);
  assert.ok(days.every((d, i) => d.top === days[0].top && (i === 0 || d.left >= days[i - 1].right) && d.width >= 120), JSON.stringify(days));
  assert.deepEqual(days.map((d) => [d.today, d.border === 'rgb(124, 58, 237)']), days.map((d, i) => [i === 2, i === 2]));
  assert.deepEqual(await pelko.style('.week-day.today .day-head', 'color', 'font-weight'), { color: 'rgb(124, 58, 237)', 'font-weight': '700' });
  await pelko.screenshot('agenda-week');
});

test('one overdue deadline stays singular; only past events: empty card and text; week from storage', async () => {
  let pelko = await openAgenda({ events: [ev('A', { start: NOW - 10 * MIN })] });
  assert.equal(await pelko.text('.next-deadline .late'), '⚠ 1 échéance en retard');
  await pelko.close();
  pelko = await openAgenda({ events: [ev('A', { start: NOW - 3 * 24 * HOUR, done: true })] });
  assert.equal(await pelko.text('.next-none'), 'Aucune échéance à venir');
  assert.match(await pelko.text('.agenda-empty'), /^Rien de prévu\./);
  assert.equal(await pelko.text('.agenda-past summary'), 'Terminés et passés (1)');
  await pelko.close();
  pelko = await openAgenda({ events: [], view: 'week' });
  assert.deepEqual(await texts(pelko, '#agenda-views button.active'), ['Semaine']);
  await pelko.click('#agenda-views [data-view="list"]');
  assert.equal((await pelko.storage()).agendaView, 'list');
});

test('two-step delete: moves between two events, survives a redraw, times out, then deletes', async () => {
  const pelko = await openAgenda({ events: [ev('A', { start: NOW + HOUR }), ev('B', { start: NOW + 2 * HOUR })] });
  const bins = () => pelko.page.$$eval('.event [title="Supprimer"]', (b) => b.map((x) => [x.textContent, x.className]));
  const bin = (n) => `.event:nth-of-type(${n}) [title="Supprimer"]`;
  await pelko.click(bin(1));
  await pelko.click(bin(2));
  assert.deepEqual(await bins(), [['🗑', 'icon'], ['Confirmer ?', 'icon danger armed']]);
  await pelko.context.clock.fastForward(4000);
  assert.deepEqual(await bins(), [['🗑', 'icon'], ['🗑', 'icon']]);

  await pelko.click(bin(1));
  // Another view of the storage adds an event: the re-render redraws every row.
  await pelko.page.evaluate((key) => {
    const doc = JSON.parse(localStorage.getItem(key));
    doc.projects['ws-1'].push({ id: 'C', projectId: 'ws-1', title: 'C', kind: 'deadline', done: false, start: Date.now() + 3 * 3600_000 });
    localStorage.setItem(key, JSON.stringify(doc));
  }, KEY);
  await rerender(pelko);
  assert.deepEqual(await bins(), [['Confirmer ?', 'icon danger armed'], ['🗑', 'icon'], ['🗑', 'icon']]);
  await pelko.context.clock.fastForward(3000);
  await pelko.click(bin(1));
  assert.deepEqual(await texts(pelko, '.event-title'), ['B', 'C']);
  assert.deepEqual(JSON.parse((await pelko.storage())[KEY]).projects['ws-1'].map((e) => e.id), ['B', 'C']);
  // A single timer: the one of the former button is gone, nothing fires later.
  await pelko.click(bin(1));
  await pelko.context.clock.fastForward(3999);
  assert.deepEqual((await bins())[0], ['Confirmer ?', 'icon danger armed']);
  await pelko.context.clock.fastForward(1);
  assert.deepEqual((await bins())[0], ['🗑', 'icon']);
});

test('the dialog: "+" on Wednesday at 09:00, "+ Ajouter" at 23:10 proposes 23:00, errors, edit and delete', async () => {
  const late = Date.UTC(2026, 9, 14, 21, 10); // 23:10 in Paris
  const pelko = await openAgenda({ events: [], view: 'week', time: late });
  const fields = () => pelko.page.evaluate(() => ['event-title', 'event-date', 'event-time', 'event-end', 'event-kind', 'event-note']
    .map((id) => document.getElementById(id).value));
  await pelko.click('.week-day:nth-child(3) [title="Ajouter ce jour-là"]');
  assert.deepEqual(await fields(), ['', '2026-10-14', '09:00', '', 'deadline', '']);
  assert.equal(await pelko.text('event-form-title'), 'Nouvel événement');
  assert.deepEqual([await pelko.shown('event-delete'), await pelko.shown('event-done-row')], [false, false]);
  assert.equal(await pelko.page.evaluate(() => document.activeElement.id), 'event-title');
  await pelko.page.keyboard.press('Escape');
  assert.equal(await pelko.shown('event-editor'), false);

  await pelko.click('agenda-add');
  assert.deepEqual(await fields(), ['', '2026-10-14', '23:00', '', 'deadline', '']);
  await pelko.page.fill('#event-time', '22:00');
  await pelko.page.fill('#event-end', '21:00');
  await pelko.click('#event-form [type="submit"]');
  assert.deepEqual(await pelko.page.evaluate(() => ['title', 'date', 'end'].map((f) => {
    const n = document.getElementById(`event-${f}`);
    return [document.getElementById(`event-${f}-error`).textContent, n.getAttribute('aria-invalid')];
  })), [['Le titre est obligatoire.', 'true'], ['', null], ['La fin doit être après le début.', 'true']]);
  assert.equal(await pelko.shown('event-editor'), true);
  await pelko.page.fill('#event-title', '  <b>Démo</b> ');
  await pelko.page.fill('#event-end', '22:30');
  await pelko.page.selectOption('#event-kind', 'meeting');
  await pelko.click('#event-form [type="submit"]');
  assert.equal(await pelko.shown('event-editor'), false);
  assert.deepEqual(await texts(pelko, '.week-event'), ['22:00 👥 <b>Démo</b>']);
  assert.equal(await pelko.page.getAttribute('.week-event', 'title'), 'Réunion · mer. 14 oct. · 22:00–22:30');

  await pelko.click('.week-event');
  assert.equal(await pelko.text('event-form-title'), "Modifier l'événement");
  assert.deepEqual(await fields(), ['<b>Démo</b>', '2026-10-14', '22:00', '22:30', 'meeting', '']);
  await pelko.page.fill('#event-end', '');
  await pelko.page.check('#event-done');
  await pelko.click('#event-form [type="submit"]');
  const [stored] = JSON.parse((await pelko.storage())[KEY]).projects['ws-1'];
  assert.deepEqual([stored.done, 'end' in stored, 'note' in stored], [true, false, false]);
  assert.equal(await pelko.page.getAttribute('.week-event', 'class'), 'week-event meeting done');

  await pelko.click('.week-event');
  await pelko.click('event-delete');
  assert.equal(await pelko.text('event-delete'), 'Confirmer ?');
  await pelko.click('close-event');
  await pelko.click('.week-event');
  assert.equal(await pelko.text('event-delete'), 'Supprimer');
  await pelko.click('event-delete');
  await pelko.click('event-delete');
  assert.equal(await pelko.shown('event-editor'), false);
  assert.equal(await pelko.page.locator('.week-event').count(), 0);
});

test('week navigation and "Aujourd\'hui"', async () => {
  const pelko = await openAgenda({ events: [ev('Plus tard', { start: NOW + 14 * 24 * HOUR })], view: 'week' });
  assert.equal(await pelko.text('.week-label'), 'Semaine du 12 octobre');
  assert.deepEqual(await texts(pelko, '.week-day.today .day-name'), ['mer. 14']);
  assert.equal(await pelko.page.locator('.week-nav button', { hasText: "Aujourd'hui" }).count(), 0);
  await pelko.click('[title="Semaine suivante"]');
  await pelko.click('[title="Semaine suivante"]');
  assert.equal(await pelko.text('.week-label'), 'Semaine du 26 octobre');
  // Fourteen days of 24 h later, after the clocks went back.
  assert.deepEqual(await texts(pelko, '.week-event'), ['13:00 ⏰ Plus tard']);
  assert.equal(await pelko.page.locator('.week-day.today').count(), 0);
  await pelko.click(".week-nav button:has-text(\"Aujourd'hui\")");
  assert.equal(await pelko.text('.week-label'), 'Semaine du 12 octobre');
  await pelko.click('[title="Semaine précédente"]');
  assert.equal(await pelko.text('.week-label'), 'Semaine du 5 octobre');
});

test('a slow read is overtaken, a failed read shows the banner, and an unchanged re-render draws nothing', async () => {
  const pelko = await openAgenda({ events: [ev('A', { start: NOW + HOUR })] });
  const marked = () => pelko.page.evaluate(() => document.querySelector('#agenda-body .event').dataset.mark === '1');
  await pelko.page.evaluate(() => { document.querySelector('#agenda-body .event').dataset.mark = '1'; });
  await rerender(pelko);
  assert.equal(await marked(), true);

  await pelko.page.evaluate(() => {
    const proto = CalendarData.MockCalendarStore.prototype;
    const real = proto.list;
    window.__reads = [];
    proto.list = function list(id) {
      return new Promise((resolve, reject) => window.__reads.push({ resolve, reject, real: () => real.call(this, id) }));
    };
    Agenda.render({ id: 'ws-1' });
    Agenda.render({ id: 'ws-1' });
  });
  await pelko.page.evaluate(() => window.__reads[1].reject(new Error('disque plein')));
  await pelko.settle();
  assert.equal(await pelko.text('[role="alert"]'), '⚠ Impossible de charger l\'agenda : disque plein' + 'Réessayer');
  assert.deepEqual(await texts(pelko, '.event-title'), ['A']);
  await pelko.page.evaluate(() => window.__reads[0].resolve([]));
  await pelko.settle();
  assert.equal(await pelko.page.locator('[role="alert"]').count(), 1);
  await pelko.click('[role="alert"] button');
  await pelko.page.evaluate(async () => window.__reads[2].resolve(await window.__reads[2].real()));
  await pelko.settle();
  assert.equal(await pelko.page.locator('[role="alert"]').count(), 0);
  assert.deepEqual(await texts(pelko, '.event-title'), ['A']);
});

test('a failed change shows an alert and changes nothing else', async () => {
  const pelko = await openAgenda({ events: [ev('A', { start: NOW + HOUR })] });
  await pelko.page.evaluate(() => { CalendarData.MockCalendarStore.prototype.update = async () => { throw new Error('Événement introuvable'); }; });
  await pelko.click('[title="Marquer comme fait"]');
  assert.deepEqual(pelko.alerts, [{ type: 'alert', message: 'Événement introuvable' }]);
  assert.equal(await pelko.text('.event-actions button'), '✓');
});
