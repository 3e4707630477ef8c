// Agenda view: publishes `Agenda.render(ws)`, which the workspace view calls while the "Agenda"
// tab is open. Re-renders come with most notices from the PC, so the view keeps its own state
// across them and skips redraws that would change nothing.
var Agenda = (function () {
  'use strict';

  const C = CalendarData;
  const byId = (id) => document.getElementById(id);
  const ARM_MS = 4000;
  const REDRAW_MS = 60000;

  const state = {
    store: C.createCalendarStore(),
    projectId: null,
    events: [],
    view: readView(),
    weekOffset: 0,
    editing: null,
    loads: 0,
    loadError: null,
    pastOpen: false,
    armed: { list: null, editor: null },
    drawnKey: null,
  };

  function readView() {
    try {
      return localStorage.getItem('agendaView') === 'week' ? 'week' : 'list';
    } catch (_) {
      return 'list';
    }
  }

  // Text always goes in as text: titles and notes are the user's.
  function node(tag, cls, text) {
    const n = document.createElement(tag);
    if (cls) n.className = cls;
    if (text !== undefined) n.textContent = text;
    return n;
  }

  function button(text, cls, hint, onClick) {
    const b = node('button', cls, text);
    b.type = 'button';
    if (hint) b.title = hint;
    b.addEventListener('click', onClick);
    return b;
  }

  // The main script's alert, looked up when needed: it loads after this one.
  const report = (e) => (typeof fail === 'function' ? fail(e) : alert(String(e)));

  // Texts of times ----------------------------------------------------------------------------

  const DAY_TEXT = new Intl.DateTimeFormat('fr-FR', { weekday: 'short', day: 'numeric', month: 'short' });
  const TIME_TEXT = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });
  const MONDAY_TEXT = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long' });
  const HEAD_DAY = new Intl.DateTimeFormat('fr-FR', { weekday: 'short' });

  const timeText = (t) => TIME_TEXT.format(t);
  const whenText = (ev) => `${DAY_TEXT.format(ev.start)} · ${timeText(ev.start)}${ev.end != null ? `–${timeText(ev.end)}` : ''}`;
  const kindOf = (ev) => C.KINDS[ev.kind] || { label: ev.kind, icon: '•' };

  function eventClasses(ev, now) {
    const cls = [ev.kind];
    if (C.isOverdue(ev, now)) cls.push('overdue');
    if (ev.done) cls.push('done');
    return cls.join(' ');
  }

  // Reading -----------------------------------------------------------------------------------

  async function reload() {
    if (state.projectId === null) return;
    state.loads += 1;
    const mine = state.loads;
    let list = null;
    let error = null;
    try {
      list = await state.store.list(state.projectId);
    } catch (e) {
      error = e;
    }
    if (mine !== state.loads) return;
    if (error === null) {
      state.events = list;
      state.loadError = null;
    } else {
      state.loadError = `Impossible de charger l'agenda : ${error && error.message ? error.message : error}`;
    }
    draw();
  }

  // Drawing -----------------------------------------------------------------------------------

  function draw() {
    const now = Date.now();
    const key = JSON.stringify([state.projectId, state.view, state.weekOffset, Math.floor(now / 60000), state.loadError, state.events]);
    if (key === state.drawnKey) return;
    state.drawnKey = key;
    for (const b of byId('agenda-views').querySelectorAll('button')) b.classList.toggle('active', b.dataset.view === state.view);
    byId('agenda-mock').classList.toggle('hidden', !(state.store instanceof C.MockCalendarStore));
    const body = byId('agenda-body');
    body.replaceChildren();
    if (state.loadError !== null) body.append(errorBanner());
    body.append(deadlineCard(now));
    if (state.view === 'week') body.append(weekView(now));
    else body.append(...listBlocks(now));
  }

  function errorBanner() {
    const box = node('div', 'agenda-error');
    box.setAttribute('role', 'alert');
    box.append(node('span', '', `⚠ ${state.loadError}`), button('Réessayer', '', '', () => reload()));
    return box;
  }

  function deadlineCard(now) {
    const card = node('div', 'next-deadline');
    card.append(node('div', 'label', 'Prochaine échéance'));
    const next = C.nextDeadline(state.events, now);
    if (next) {
      card.classList.add('clickable');
      card.title = 'Modifier';
      card.append(node('div', 'next-title', `${kindOf(next).icon} ${next.title}`),
        node('div', 'when', `${whenText(next)} · ${C.relativeTime(next.start, now)}`));
      card.addEventListener('click', () => openEditor(next));
    } else {
      card.append(node('div', 'next-none muted', 'Aucune échéance à venir'));
    }
    const late = C.overdue(state.events, now).length;
    if (late >= 1) card.append(node('div', 'late', `⚠ ${late} échéance${late > 1 ? 's' : ''} en retard`));
    return card;
  }

  function group(title, events, now, cls) {
    const box = node('section', `agenda-group${cls ? ` ${cls}` : ''}`);
    const head = node('h3', '', title);
    head.append(node('span', 'count', String(events.length)));
    box.append(head, ...events.map((ev) => eventRow(ev, now)));
    return box;
  }

  function listBlocks(now) {
    const blocks = [];
    const late = C.overdue(state.events, now);
    const ahead = C.groupUpcoming(state.events, now);
    if (late.length > 0) blocks.push(group('⚠ En retard', late, now, 'late'));
    for (const g of ahead) blocks.push(group(g.label, g.events, now));
    if (late.length === 0 && ahead.length === 0) {
      blocks.push(node('p', 'agenda-empty muted', 'Rien de prévu. Ajoutez une échéance, un rendu ou une réunion avec « + Ajouter ».'));
    }
    const past = C.pastEvents(state.events, now);
    if (past.length > 0) {
      const details = node('details', 'agenda-past');
      details.open = state.pastOpen;
      details.append(node('summary', '', `Terminés et passés (${past.length})`), ...past.map((ev) => eventRow(ev, now)));
      details.addEventListener('toggle', () => { state.pastOpen = details.open; });
      blocks.push(details);
    }
    return blocks;
  }

  function eventRow(ev, now) {
    const kind = kindOf(ev);
    const late = C.isOverdue(ev, now);
    const row = node('div', `event ${eventClasses(ev, now)}`);
    const icon = node('span', 'event-icon', kind.icon);
    icon.title = kind.label;
    const main = node('div', 'event-main');
    main.title = 'Modifier';
    let meta = `${kind.label} · ${whenText(ev)}`;
    if (!ev.done && !late) meta += ` · ${C.relativeTime(ev.start, now)}`;
    main.append(node('div', 'event-title', ev.title), node('div', 'event-meta muted small', meta));
    if (late) main.append(node('div', 'event-late', `⚠ ${C.lateText(ev, now)}`));
    if (ev.note) main.append(node('div', 'event-note small', ev.note));
    main.addEventListener('click', () => openEditor(ev));
    const actions = node('div', 'event-actions');
    actions.append(
      button(ev.done ? '↺' : '✓', 'icon', ev.done ? 'Remettre à faire' : 'Marquer comme fait', () => toggleDone(ev)),
      button('✎', 'icon', 'Modifier', () => openEditor(ev)),
      deleteButton('list', ev.id, '🗑', 'icon', 'Supprimer'),
    );
    row.append(icon, main, actions);
    return row;
  }

  function weekView(now) {
    const box = node('div', 'agenda-week');
    const days = C.weekDays(state.events, now, state.weekOffset);
    const nav = node('div', 'week-nav');
    const move = (offset) => () => { state.weekOffset = offset; draw(); };
    nav.append(
      button('‹', 'icon', 'Semaine précédente', move(state.weekOffset - 1)),
      node('span', 'week-label', `Semaine du ${MONDAY_TEXT.format(days[0].date)}`),
      button('›', 'icon', 'Semaine suivante', move(state.weekOffset + 1)),
    );
    if (state.weekOffset !== 0) nav.append(button('Aujourd\'hui', '', '', move(0)));
    const grid = node('div', 'week');
    for (const day of days) grid.append(dayColumn(day, now));
    box.append(nav, grid);
    return box;
  }

  function dayColumn(day, now) {
    const col = node('div', `week-day${day.isToday ? ' today' : ''}`);
    const head = node('div', 'day-head');
    head.append(node('span', 'day-name', `${HEAD_DAY.format(day.date)} ${new Date(day.date).getDate()}`),
      button('+', 'icon', 'Ajouter ce jour-là', () => openEditor(null, day.date)));
    col.append(head);
    for (const ev of day.events) {
      const kind = kindOf(ev);
      const late = C.isOverdue(ev, now);
      const item = node('div', `week-event ${eventClasses(ev, now)}`,
        `${timeText(ev.start)} ${late ? '⚠ ' : ''}${kind.icon} ${ev.title}`);
      item.title = `${kind.label} · ${whenText(ev)}${late ? ` · ${C.lateText(ev, now)}` : ''}${ev.done ? ' · fait' : ''}`;
      item.addEventListener('click', () => openEditor(ev));
      col.append(item);
    }
    return col;
  }

  // Changes -----------------------------------------------------------------------------------

  async function change(work) {
    try {
      await work();
    } catch (e) {
      report(e && e.message ? e.message : e);
      return false;
    }
    return true;
  }

  async function toggleDone(ev) {
    if (await change(() => state.store.update(ev.id, { done: !ev.done }))) await reload();
  }

  // Two-step delete: the armed state belongs to the place, so a redraw's new button for the
  // same event takes over the confirmation and its single timer.
  function deleteButton(place, id, label, cls, hint) {
    const b = button(label, cls, hint, () => onDelete(place, id, b));
    b.dataset.label = label;
    b.dataset.cls = cls;
    const armed = state.armed[place];
    if (armed && armed.id === id) {
      armed.button = b;
      showArmed(b);
    }
    return b;
  }

  function showArmed(b) {
    b.textContent = 'Confirmer ?';
    b.classList.add('danger', 'armed');
  }

  function disarm(place) {
    const armed = state.armed[place];
    if (!armed) return;
    clearTimeout(armed.timer);
    state.armed[place] = null;
    armed.button.textContent = armed.label;
    armed.button.className = armed.cls;
  }

  async function onDelete(place, id, b) {
    const armed = state.armed[place];
    if (!armed || armed.id !== id) {
      disarm(place);
      state.armed[place] = { id, button: b, label: b.dataset.label, cls: b.dataset.cls, timer: setTimeout(() => disarm(place), ARM_MS) };
      showArmed(b);
      return;
    }
    disarm(place);
    if (!(await change(() => state.store.remove(id)))) return;
    if (place === 'editor') closeEditor();
    await reload();
  }

  // Dialog ------------------------------------------------------------------------------------

  const FIELDS = { title: 'event-title', date: 'event-date', time: 'event-time', endTime: 'event-end', kind: 'event-kind', note: 'event-note' };
  // Where each validation message shows: a bad date or start time goes under the date.
  const ERROR_FIELD = { title: 'event-title', date: 'event-date', endTime: 'event-end', kind: 'event-kind', note: 'event-note' };

  function clearErrors() {
    for (const id of Object.values(FIELDS)) {
      byId(`${id}-error`).textContent = '';
      byId(id).removeAttribute('aria-invalid');
    }
  }

  function newForm(day) {
    const now = new Date();
    const date = day != null ? day : now.getTime();
    const hour = day != null ? 9 : Math.min(now.getHours() + 1, 23);
    return { title: '', date: C.dateInput(date), time: `${String(hour).padStart(2, '0')}:00`, endTime: '', kind: 'deadline', note: '' };
  }

  function openEditor(ev, day) {
    state.editing = ev || null;
    const form = ev ? C.toForm(ev) : newForm(day);
    for (const [key, id] of Object.entries(FIELDS)) byId(id).value = form[key];
    clearErrors();
    byId('event-form-title').textContent = ev ? "Modifier l'événement" : 'Nouvel événement';
    byId('event-done-row').classList.toggle('hidden', !ev);
    byId('event-done').checked = Boolean(ev && ev.done);
    disarm('editor');
    const del = byId('event-delete');
    del.textContent = 'Supprimer';
    del.classList.remove('danger', 'armed');
    del.classList.toggle('hidden', !ev);
    del.dataset.label = 'Supprimer';
    del.dataset.cls = del.className;
    byId('event-editor').classList.remove('hidden');
    byId('event-title').focus();
  }

  function closeEditor() {
    disarm('editor');
    byId('event-editor').classList.add('hidden');
    state.editing = null;
  }

  async function submit(e) {
    e.preventDefault();
    const input = {};
    for (const [key, id] of Object.entries(FIELDS)) input[key] = byId(id).value;
    const result = C.validateEvent(input);
    clearErrors();
    for (const [key, message] of Object.entries(result.errors)) {
      const id = ERROR_FIELD[key];
      byId(`${id}-error`).textContent = message;
      byId(id).setAttribute('aria-invalid', 'true');
    }
    if (!result.ok) return;
    const v = result.value;
    const editing = state.editing;
    const done = byId('event-done').checked;
    const work = editing
      ? () => state.store.update(editing.id, { ...v, end: v.end ?? null, note: v.note ?? null, done })
      : () => state.store.add(state.projectId, v);
    if (!(await change(work))) return;
    closeEditor();
    await reload();
  }

  byId('event-form').addEventListener('submit', submit);
  byId('close-event').addEventListener('click', closeEditor);
  byId('event-editor').addEventListener('keydown', (e) => { if (e.key === 'Escape') closeEditor(); });
  byId('event-delete').addEventListener('click', () => {
    if (state.editing) onDelete('editor', state.editing.id, byId('event-delete'));
  });
  byId('agenda-add').addEventListener('click', () => openEditor(null));
  for (const b of byId('agenda-views').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      state.view = b.dataset.view === 'week' ? 'week' : 'list';
      try {
        localStorage.setItem('agendaView', state.view);
      } catch (_) {
        // The choice then lasts for this page only.
      }
      draw();
    });
  }
  setInterval(() => {
    if (state.projectId !== null && !byId('agenda').classList.contains('hidden')) draw();
  }, REDRAW_MS);

  return {
    render(ws) {
      const id = ws && ws.id !== undefined ? ws.id : null;
      if (id !== state.projectId) {
        state.projectId = id;
        state.weekOffset = 0;
        state.events = [];
        state.loadError = null;
        state.pastOpen = false;
        disarm('list');
      }
      return reload();
    },
  };
})();
