// The agenda model and its demonstration store under node, on a fake storage and clock in Paris.
process.env.TZ = 'Europe/Paris';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

const C = createRequire(import.meta.url)('../../ui/calendar-data.js');

const KEY = 'pelko.calendar.mock.v1';
const at = (y, mo, d, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const MIN = 60_000;
// Wednesday 14 October 2026, 10:00.
const NOW = at(2026, 10, 14, 10);

function memoryStorage(initial = {}) {
  const items = { ...initial };
  return {
    items,
    failWrites: null,
    getItem: (k) => (k in items ? items[k] : null),
    setItem(k, v) {
      if (this.failWrites) throw this.failWrites;
      items[k] = String(v);
    },
  };
}
const ev = (fields) => ({ id: 'e', projectId: 'p', title: 't', kind: 'deadline', done: false, ...fields });

test('weeks start on Monday midnight; addDays keeps the clock time across a clock change', () => {
  assert.equal(C.startOfWeek(at(2026, 10, 18, 15)), at(2026, 10, 12));
  assert.equal(C.startOfWeek(at(2026, 10, 12)), at(2026, 10, 12));
  // Clocks go back on 25 October 2026 in Paris.
  assert.equal(C.addDays(at(2026, 10, 24, 9), 1), at(2026, 10, 25, 9));
  assert.equal(C.addDays(at(2026, 10, 26, 9), -2), at(2026, 10, 24, 9));
  assert.equal(C.addDays(at(2026, 10, 24, 9), 1) - at(2026, 10, 24, 9), 25 * 3_600_000);
  assert.equal(C.dateInput(at(2026, 3, 5, 7, 4)), '2026-03-05');
  assert.equal(C.timeInput(at(2026, 3, 5, 7, 4)), '07:04');
});

test('parseLocal accepts exact local dates and refuses the rest', () => {
  assert.equal(C.parseLocal('2026-10-13', '14:30'), at(2026, 10, 13, 14, 30));
  assert.equal(C.parseLocal('0100-01-01', '00:00'), new Date(new Date(2000, 0, 1).setFullYear(100, 0, 1)).getTime());
  for (const [date, time] of [['2026-02-30', '10:00'], ['2026-10-13', '24:00'], ['2026-10-13', '9:00'],
    ['2026-10-13', '10:60'], ['0099-05-01', '10:00'], ['2026-1-13', '10:00'], ['', ''], ['2026-13-01', '10:00']]) {
    assert.equal(C.parseLocal(date, time), null, `${date} ${time}`);
  }
});

test('validateEvent: each rule with its message, and the value it builds', () => {
  const good = { title: '  Revue  ', date: '2026-10-14', time: '10:00', endTime: '', kind: 'meeting', note: '' };
  const cases = [
    [{ title: '   ' }, { title: 'Le titre est obligatoire.' }],
    [{ title: 'x'.repeat(121) }, { title: '120 caractères au maximum.' }],
    [{ date: '2026-02-30' }, { date: 'Date ou heure invalide.' }],
    [{ endTime: '25:00' }, { endTime: 'Heure de fin invalide.' }],
    [{ endTime: '10:00' }, { endTime: 'La fin doit être après le début.' }],
    [{ endTime: '09:00' }, { endTime: 'La fin doit être après le début.' }],
    [{ kind: 'party' }, { kind: 'Type inconnu.' }],
    [{ note: 'n'.repeat(1001) }, { note: '1000 caractères au maximum.' }],
    [{ time: 'x', endTime: '11:00' }, { date: 'Date ou heure invalide.' }],
  ];
  for (const [change, errors] of cases) {
    const r = C.validateEvent({ ...good, ...change });
    assert.deepEqual([r.ok, r.errors, r.value], [false, errors, null], JSON.stringify(change));
  }
  assert.deepEqual(C.validateEvent({ ...good, title: 'x'.repeat(120) }).ok, true);
  assert.deepEqual(C.validateEvent(good), { ok: true, errors: {}, value: { title: 'Revue', start: at(2026, 10, 14, 10), kind: 'meeting' } });
  assert.deepEqual(C.validateEvent({ ...good, endTime: '11:30', note: ' Salle B ' }).value,
    { title: 'Revue', start: at(2026, 10, 14, 10), kind: 'meeting', end: at(2026, 10, 14, 11, 30), note: 'Salle B' });
  const e = ev({ start: at(2026, 10, 14, 10), end: at(2026, 10, 14, 11) });
  assert.deepEqual(C.toForm(e), { title: 't', date: '2026-10-14', time: '10:00', endTime: '11:00', kind: 'deadline', note: '' });
});

test('overdue, past and the next deadline', () => {
  const late = ev({ id: 'late', start: NOW - MIN });
  const doneDl = ev({ id: 'done', start: NOW - MIN, done: true });
  const oldMeeting = ev({ id: 'meet', kind: 'meeting', start: at(2026, 10, 13, 9), end: at(2026, 10, 13, 10) });
  const todayMeeting = ev({ id: 'meet2', kind: 'meeting', start: at(2026, 10, 14, 8) });
  const next1 = ev({ id: 'n1', kind: 'render', start: NOW + 5 * MIN });
  const next2 = ev({ id: 'n2', start: NOW + 5 * MIN });
  const all = [late, doneDl, oldMeeting, todayMeeting, next2, next1];
  assert.deepEqual(C.overdue(all, NOW).map((e) => e.id), ['late']);
  assert.equal(C.lateText(late, NOW), 'en retard de 1 min');
  assert.equal(C.isOverdue(oldMeeting, NOW), false);
  assert.deepEqual([C.isPast(doneDl, NOW), C.isOverdue(doneDl, NOW)], [true, false]);
  assert.deepEqual(C.pastEvents(all, NOW).map((e) => e.id), ['done', 'meet']);
  assert.equal(C.nextDeadline(all, NOW).id, 'n2');
  assert.equal(C.nextDeadline([late, doneDl, todayMeeting], NOW), null);
  assert.equal(C.nextDeadline([ev({ start: NOW })], NOW).start, NOW);
});

test('the four groups of the plan ahead, and a Sunday putting Monday in "Demain"', () => {
  const events = [
    ev({ id: 'later', start: at(2026, 10, 19, 9) }),
    ev({ id: 'week', start: at(2026, 10, 16, 9) }),
    ev({ id: 'tomorrow', start: at(2026, 10, 15, 9) }),
    ev({ id: 'today', kind: 'meeting', start: at(2026, 10, 14, 8), end: at(2026, 10, 14, 9) }),
    ev({ id: 'late', start: NOW - MIN }),
  ];
  const summary = (groups) => groups.map((g) => [g.key, g.label, g.events.map((e) => e.id)]);
  assert.deepEqual(summary(C.groupUpcoming(events, NOW)), [
    ['today', "Aujourd'hui", ['today']], ['tomorrow', 'Demain', ['tomorrow']], ['week', 'Cette semaine', ['week']], ['later', 'Plus tard', ['later']],
  ]);
  const sunday = at(2026, 10, 18, 10);
  assert.deepEqual(summary(C.groupUpcoming([ev({ id: 'mon', start: at(2026, 10, 19, 9) }), ev({ id: 'tue', start: at(2026, 10, 20, 9) })], sunday)),
    [['tomorrow', 'Demain', ['mon']], ['later', 'Plus tard', ['tue']]]);
  const days = C.weekDays(events, NOW, 1);
  assert.deepEqual(days.map((d) => C.dateInput(d.date)), ['2026-10-19', '2026-10-20', '2026-10-21', '2026-10-22', '2026-10-23', '2026-10-24', '2026-10-25']);
  assert.deepEqual([days[0].events.map((e) => e.id), days.some((d) => d.isToday)], [['later'], false]);
  assert.equal(C.weekDays(events, NOW)[2].isToday, true);
});

test('relativeTime and lateText tables', () => {
  const rel = [
    [NOW + 20_000, 'maintenant'], [NOW + 30_000, 'dans 1 min'], [NOW - 5 * MIN, 'il y a 5 min'], [NOW + 59 * MIN, 'dans 59 min'],
    [NOW + 90 * MIN, 'dans 2 h'], [NOW - 3 * 60 * MIN, 'il y a 3 h'], [at(2026, 10, 15, 1), 'demain'], [at(2026, 10, 13, 23), 'hier'],
    [at(2026, 10, 17, 10), 'dans 3 jours'], [at(2026, 11, 3, 10), 'dans 3 semaines'], [C.addDays(NOW, -100), 'il y a 3 mois'],
    [C.addDays(NOW, 13), 'dans 13 jours'], [C.addDays(NOW, -14), 'il y a 2 semaines'],
  ];
  for (const [t, text] of rel) assert.equal(C.relativeTime(t, NOW), text, text);
  const late = [
    [NOW - 20_000, 'en retard'], [NOW - 59 * MIN, 'en retard de 59 min'], [NOW - 150 * MIN, 'en retard de 3 h'],
    [at(2026, 10, 13, 23), 'en retard depuis hier'], [at(2026, 10, 10, 12), 'en retard de 4 jours'],
  ];
  for (const [start, text] of late) assert.equal(C.lateText(ev({ start }), NOW), text, text);
});

test('seeding: seven events once per project, never again after deleting them all', async () => {
  const storage = memoryStorage();
  const store = new C.MockCalendarStore(storage, () => NOW);
  const seeded = await store.list('ws-1');
  assert.deepEqual(seeded.map((e) => e.id), [1, 2, 3, 4, 5, 6, 7].map((n) => `seed-ws-1-${n}`));
  assert.deepEqual(seeded.map((e) => [e.title, e.kind, C.dateInput(e.start), C.timeInput(e.start), e.done]), [
    ['Rendu des maquettes', 'render', '2026-10-13', '18:00', false],
    ['Point d’avancement', 'meeting', '2026-10-14', '16:00', false],
    ['Livraison de la version bêta', 'deadline', '2026-10-15', '12:00', false],
    ['Atelier avec le client', 'meeting', '2026-10-17', '10:00', false],
    ['Dossier de recette', 'render', '2026-10-23', '17:00', false],
    ['Mise en production', 'deadline', '2026-11-04', '09:00', false],
    ['Cahier des charges validé', 'deadline', '2026-10-08', '12:00', true],
  ]);
  assert.equal(seeded[1].end, at(2026, 10, 14, 16, 30));
  assert.equal(seeded[0].note, 'Envoyer le lien Figma au client.');
  assert.equal('end' in seeded[0] || 'note' in seeded[2], false);
  assert.equal(C.nextDeadline(seeded, NOW).id, 'seed-ws-1-3');
  assert.deepEqual(C.overdue(seeded, NOW).map((e) => e.id), ['seed-ws-1-1']);

  seeded[0].title = 'changed copy';
  assert.equal((await store.list('ws-1'))[0].title, 'Rendu des maquettes');
  for (const e of seeded) await store.remove(e.id);
  assert.deepEqual(await store.list('ws-1'), []);
  assert.equal((await store.list('ws-2')).length, 7);
  assert.deepEqual(Object.keys(JSON.parse(storage.items[KEY]).projects), ['ws-1', 'ws-2']);
});

test('seeded hours are durations from a midnight before a clock change', () => {
  // Clocks go back on 25 October at 03:00: 21 days after 4 October, "09:00" reads 08:00.
  assert.equal(C.timeInput(C.seedEvents('p', at(2026, 10, 4, 8))[5].start), '08:00');
  assert.equal(C.timeInput(C.seedEvents('p', at(2026, 10, 25, 8))[1].start), '15:00');
  assert.equal(C.timeInput(C.seedEvents('p', at(2026, 10, 26, 8))[1].start), '16:00');
});

test('add, update removing keys, and the missing event', async () => {
  const storage = memoryStorage();
  const store = new C.MockCalendarStore(storage, () => NOW);
  const added = await store.add('ws-9', { title: 'Démo', start: NOW, kind: 'meeting', end: NOW + MIN, note: '' });
  assert.match(added.id, /^ev-[0-9a-z]+-[0-9a-z]+$/);
  assert.deepEqual({ ...added, id: 0 }, { id: 0, projectId: 'ws-9', title: 'Démo', start: NOW, kind: 'meeting', done: false, end: NOW + MIN });
  const list = await store.list('ws-9');
  assert.deepEqual([list.length, list[7].id], [8, added.id]);
  const changed = await store.update(added.id, { end: null, note: 'Salle B', done: true, other: 'x' });
  assert.deepEqual([changed.end, changed.note, changed.done, 'end' in changed, 'other' in changed], [undefined, 'Salle B', true, false, false]);
  assert.equal('note' in (await store.update(added.id, { note: '' })), false);
  assert.equal((await store.list('ws-9')).find((e) => e.id === added.id).done, true);
  await assert.rejects(store.update('nope', { done: true }), { message: 'Événement introuvable' });
  await assert.rejects(store.remove('nope'), { message: 'Événement introuvable' });
  const ids = new Set();
  for (let i = 0; i < 5; i += 1) ids.add((await store.add('ws-9', { title: 'x', start: NOW, kind: 'deadline' })).id);
  assert.equal(ids.size, 5);
});

test('a malformed document counts as empty; a failing write fails the operation', async () => {
  for (const text of ['{oops', 'null', '[]', '{"projects": 3}', '{"other": {}}']) {
    const storage = memoryStorage({ [KEY]: text });
    assert.equal((await new C.MockCalendarStore(storage, () => NOW).list('p')).length, 7, text);
    assert.deepEqual(Object.keys(JSON.parse(storage.items[KEY]).projects), ['p']);
  }
  const storage = memoryStorage();
  const store = new C.MockCalendarStore(storage, () => NOW);
  await store.list('p');
  const before = storage.items[KEY];
  storage.failWrites = new Error('QuotaExceededError');
  await assert.rejects(store.add('p', { title: 'x', start: NOW, kind: 'deadline' }), { message: 'QuotaExceededError' });
  await assert.rejects(store.remove('seed-p-1'), { message: 'QuotaExceededError' });
  assert.equal(storage.items[KEY], before);
});
