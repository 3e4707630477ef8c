// Agenda model and its demonstration store. Published as one global object so that the agenda
// view and the main script can reach it without modules; under node it is the module's export.
// It never touches the page: storage and clock come in as parameters.
var CalendarData = (function () {
  'use strict';

  const DAY = 86400000;
  const TITLE_MAX = 120;
  const NOTE_MAX = 1000;
  const STORAGE_KEY = 'pelko.calendar.mock.v1';

  const KINDS = {
    deadline: { label: 'Échéance', icon: '⏰', due: true },
    render: { label: 'Rendu', icon: '📦', due: true },
    meeting: { label: 'Réunion', icon: '👥', due: false },
  };

  const GROUPS = [
    { key: 'today', label: "Aujourd'hui" },
    { key: 'tomorrow', label: 'Demain' },
    { key: 'week', label: 'Cette semaine' },
    { key: 'later', label: 'Plus tard' },
  ];

  // Dates -----------------------------------------------------------------------------------

  function startOfDay(t) {
    const d = new Date(t);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
  }

  // Moving the calendar date (not adding 24 h) keeps the clock time across clock changes.
  function addDays(t, n) {
    const d = new Date(t);
    d.setDate(d.getDate() + n);
    return d.getTime();
  }

  function startOfWeek(t) {
    const day = startOfDay(t);
    return addDays(day, -((new Date(day).getDay() + 6) % 7));
  }

  function dayDiff(a, b) {
    return Math.round((startOfDay(a) - startOfDay(b)) / DAY);
  }

  const pad = (n, width = 2) => String(n).padStart(width, '0');

  function dateInput(t) {
    const d = new Date(t);
    return `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  }

  function timeInput(t) {
    const d = new Date(t);
    return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  function parseLocal(date, time) {
    const dm = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(date ?? ''));
    const tm = /^(\d{2}):(\d{2})$/.exec(String(time ?? ''));
    if (!dm || !tm) return null;
    const [y, mo, da] = [Number(dm[1]), Number(dm[2]), Number(dm[3])];
    const [h, mi] = [Number(tm[1]), Number(tm[2])];
    if (h > 23 || mi > 59) return null;
    const d = new Date(2000, 0, 1, h, mi, 0, 0);
    d.setFullYear(y, mo - 1, da);
    if (d.getFullYear() !== y || d.getMonth() !== mo - 1 || d.getDate() !== da || y < 100) return null;
    return d.getTime();
  }

  // Planning --------------------------------------------------------------------------------

  const isDue = (ev) => Boolean(KINDS[ev.kind] && KINDS[ev.kind].due);
  const byStart = (a, b) => a.start - b.start;

  function isOverdue(ev, now) {
    return !ev.done && isDue(ev) && ev.start < now;
  }

  function isPast(ev, now) {
    if (ev.done) return true;
    return ev.kind === 'meeting' && (ev.end ?? ev.start) < startOfDay(now);
  }

  function nextDeadline(events, now) {
    let best = null;
    for (const ev of events) {
      if (ev.done || !isDue(ev) || ev.start < now) continue;
      if (best === null || ev.start < best.start) best = ev;
    }
    return best;
  }

  function overdue(events, now) {
    return events.filter((ev) => isOverdue(ev, now)).sort(byStart);
  }

  function groupOf(start, now) {
    const today = startOfDay(now);
    if (start < addDays(today, 1)) return 'today';
    if (start < addDays(today, 2)) return 'tomorrow';
    if (start < addDays(startOfWeek(now), 7)) return 'week';
    return 'later';
  }

  function groupUpcoming(events, now) {
    const ahead = events.filter((ev) => !isOverdue(ev, now) && !isPast(ev, now)).sort(byStart);
    return GROUPS.map((g) => ({ key: g.key, label: g.label, events: ahead.filter((ev) => groupOf(ev.start, now) === g.key) }))
      .filter((g) => g.events.length > 0);
  }

  function pastEvents(events, now) {
    return events.filter((ev) => isPast(ev, now)).sort((a, b) => b.start - a.start);
  }

  function weekDays(events, now, offset = 0) {
    const monday = addDays(startOfWeek(now), 7 * offset);
    const today = startOfDay(now);
    const days = [];
    for (let i = 0; i < 7; i += 1) {
      const date = addDays(monday, i);
      const next = addDays(monday, i + 1);
      days.push({ date, isToday: date === today, events: events.filter((ev) => ev.start >= date && ev.start < next).sort(byStart) });
    }
    return days;
  }

  // Half up, also for negative durations' magnitudes (which are never negative here).
  const roundHalfUp = (x) => Math.floor(x + 0.5);

  function relativeTime(t, now) {
    const d = t - now;
    const m = roundHalfUp(Math.abs(d) / 60000);
    const ahead = d >= 0;
    const say = (text) => (ahead ? `dans ${text}` : `il y a ${text}`);
    if (m < 1) return 'maintenant';
    if (m < 60) return say(`${m} min`);
    const days = dayDiff(t, now);
    if (days === 0) return say(`${roundHalfUp(m / 60)} h`);
    if (days === 1) return 'demain';
    if (days === -1) return 'hier';
    const n = Math.abs(days);
    if (n < 14) return say(`${n} jours`);
    if (n < 60) return say(`${Math.round(n / 7)} semaines`);
    return say(`${Math.round(n / 30)} mois`);
  }

  function lateText(ev, now) {
    const m = roundHalfUp((now - ev.start) / 60000);
    if (m < 1) return 'en retard';
    if (m < 60) return `en retard de ${m} min`;
    const days = dayDiff(now, ev.start);
    if (days === 0) return `en retard de ${roundHalfUp(m / 60)} h`;
    if (days === 1) return 'en retard depuis hier';
    return `en retard de ${days} jours`;
  }

  // Form ------------------------------------------------------------------------------------

  function validateEvent(input) {
    const errors = {};
    const title = String(input.title ?? '').trim();
    const note = String(input.note ?? '').trim();
    const endTime = String(input.endTime ?? '');
    if (title === '') errors.title = 'Le titre est obligatoire.';
    else if (title.length > TITLE_MAX) errors.title = `${TITLE_MAX} caractères au maximum.`;
    const start = parseLocal(input.date, input.time);
    if (start === null) errors.date = 'Date ou heure invalide.';
    let end = null;
    if (endTime !== '') {
      end = parseLocal(input.date, endTime);
      if (end === null) errors.endTime = 'Heure de fin invalide.';
      else if (start !== null && end <= start) errors.endTime = 'La fin doit être après le début.';
    }
    if (!Object.prototype.hasOwnProperty.call(KINDS, input.kind)) errors.kind = 'Type inconnu.';
    if (note.length > NOTE_MAX) errors.note = `${NOTE_MAX} caractères au maximum.`;
    const ok = Object.keys(errors).length === 0;
    if (!ok) return { ok, errors, value: null };
    const value = { title, start, kind: input.kind };
    if (end !== null) value.end = end;
    if (note !== '') value.note = note;
    return { ok, errors, value };
  }

  function toForm(ev) {
    return {
      title: ev.title,
      date: dateInput(ev.start),
      time: timeInput(ev.start),
      endTime: ev.end == null ? '' : timeInput(ev.end),
      kind: ev.kind,
      note: ev.note ?? '',
    };
  }

  // Demonstration store ---------------------------------------------------------------------

  const HOUR = 3600000;
  const SEEDS = [
    { title: 'Rendu des maquettes', kind: 'render', day: -1, at: 18 * HOUR, note: 'Envoyer le lien Figma au client.' },
    { title: 'Point d’avancement', kind: 'meeting', day: 0, at: 16 * HOUR, until: 16.5 * HOUR },
    { title: 'Livraison de la version bêta', kind: 'deadline', day: 1, at: 12 * HOUR },
    { title: 'Atelier avec le client', kind: 'meeting', day: 3, at: 10 * HOUR, until: 11.5 * HOUR, note: 'Salle B ou visio.' },
    { title: 'Dossier de recette', kind: 'render', day: 9, at: 17 * HOUR },
    { title: 'Mise en production', kind: 'deadline', day: 21, at: 9 * HOUR },
    { title: 'Cahier des charges validé', kind: 'deadline', day: -6, at: 12 * HOUR, done: true },
  ];

  // The hour is added to the day's midnight as a duration, as the seeds are meant as samples.
  function seedEvents(projectId, now) {
    const today = startOfDay(now);
    return SEEDS.map((s, i) => {
      const midnight = addDays(today, s.day);
      const ev = { id: `seed-${projectId}-${i + 1}`, projectId, title: s.title, start: midnight + s.at, kind: s.kind, done: Boolean(s.done) };
      if (s.until !== undefined) ev.end = midnight + s.until;
      if (s.note !== undefined) ev.note = s.note;
      return ev;
    });
  }

  let idCounter = 0;
  function newId() {
    let random = '';
    const chars = Math.floor(Math.random() * 5);
    for (let i = 0; i < chars; i += 1) random += Math.floor(Math.random() * 36).toString(36);
    const id = `ev-${Date.now().toString(36)}-${idCounter.toString(36)}${random}`;
    idCounter += 1;
    return id;
  }

  const PATCH_KEYS = ['title', 'start', 'end', 'note', 'kind', 'done'];
  const notFound = () => new Error('Événement introuvable');

  class MockCalendarStore {
    constructor(storage, clock = () => Date.now()) {
      this.storage = storage;
      this.clock = clock;
    }

    read() {
      try {
        const doc = JSON.parse(this.storage.getItem(STORAGE_KEY));
        if (doc && typeof doc === 'object' && doc.projects && typeof doc.projects === 'object' && !Array.isArray(doc.projects)) return doc;
      } catch (_) {
        // An unreadable document counts as empty; the next change replaces it.
      }
      return { projects: {} };
    }

    write(doc) {
      this.storage.setItem(STORAGE_KEY, JSON.stringify(doc));
    }

    find(doc, id) {
      for (const list of Object.values(doc.projects)) {
        if (!Array.isArray(list)) continue;
        const index = list.findIndex((ev) => ev && ev.id === id);
        if (index >= 0) return { list, index };
      }
      return null;
    }

    async list(projectId) {
      const doc = this.read();
      if (!Array.isArray(doc.projects[projectId])) {
        doc.projects[projectId] = seedEvents(projectId, this.clock());
        this.write(doc);
      }
      return doc.projects[projectId].map((ev) => ({ ...ev }));
    }

    async add(projectId, fields) {
      await this.list(projectId);
      const doc = this.read();
      const ev = { id: newId(), projectId, title: fields.title, start: fields.start, kind: fields.kind, done: false };
      if (fields.end != null) ev.end = fields.end;
      if (fields.note != null && fields.note !== '') ev.note = fields.note;
      doc.projects[projectId].push(ev);
      this.write(doc);
      return { ...ev };
    }

    async update(id, patch) {
      const doc = this.read();
      const found = this.find(doc, id);
      if (!found) throw notFound();
      const ev = found.list[found.index];
      for (const key of PATCH_KEYS) {
        if (!Object.prototype.hasOwnProperty.call(patch, key)) continue;
        if (patch[key] === null || patch[key] === '') delete ev[key];
        else ev[key] = patch[key];
      }
      this.write(doc);
      return { ...ev };
    }

    async remove(id) {
      const doc = this.read();
      const found = this.find(doc, id);
      if (!found) throw notFound();
      found.list.splice(found.index, 1);
      this.write(doc);
    }
  }

  function createCalendarStore() {
    return new MockCalendarStore(window.localStorage);
  }

  return {
    KINDS, GROUPS, TITLE_MAX, NOTE_MAX, startOfDay, addDays, startOfWeek, parseLocal, dateInput, timeInput,
    isOverdue, isPast, nextDeadline, overdue, groupUpcoming, pastEvents, weekDays, relativeTime, lateText,
    validateEvent, toForm, seedEvents, MockCalendarStore, createCalendarStore,
  };
})();

if (typeof module === 'object' && module.exports) module.exports = CalendarData;
