// The style sheet's rules that carry meaning, read back as computed styles, and screenshots of
// the window to look at.
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { test } from 'node:test';

import { ok, useBrowser } from './support/harness.mjs';
import { hello, space, workspace } from './support/records.mjs';

const web = useBrowser();

const PALETTE = {
  '--bg': '#f8fafc',
  '--bg-2': '#f1f5f9',
  '--panel': '#ffffff',
  '--panel-2': '#f1f5f9',
  '--panel-3': '#e2e8f0',
  '--border': '#e2e8f0',
  '--border-2': '#cbd5e1',
  '--text': '#1e293b',
  '--text-2': '#334155',
  '--muted': '#64748b',
  '--accent': '#7c3aed',
  '--accent-ink': '#ffffff',
  '--accent-soft': 'rgba(124, 58, 237, .09)',
  '--ok': '#059669',
  '--warn': '#d97706',
  '--danger': '#dc2626',
  '--info': '#2563eb',
  '--ring': '0 0 0 3px rgba(124, 58, 237, .22)',
  '--ease': '150ms cubic-bezier(.2, .7, .2, 1)',
};

const VIOLET = 'rgb(124, 58, 237)';
const BLUE = 'rgb(37, 99, 235)';
const AMBER = 'rgb(217, 119, 6)';
const RED = 'rgb(220, 38, 38)';
const GREEN = 'rgb(5, 150, 105)';
const MUTED = 'rgb(100, 116, 139)';
const TEXT = 'rgb(30, 41, 59)';

// Elements as the views will draw them, added to the page to read their styles.
const SPECIMEN = `
  <div class="banner hidden" id="s-hidden"></div>
  <span class="stat inProgress"><b id="s-stat-progress">2</b></span>
  <span class="stat review"><b id="s-stat-review">1</b></span>
  <span class="stat failed"><b id="s-stat-failed">1</b></span>
  <span class="stat done"><b id="s-stat-done">3</b></span>
  <div class="column todo"><h3 id="s-col-todo">À faire</h3></div>
  <div class="column inProgress"><h3 id="s-col-progress">En cours</h3></div>
  <div class="ticket todo" id="s-ticket-todo"><div class="ticket-body" id="s-body-closed">x</div></div>
  <div class="ticket review" id="s-ticket-review"></div>
  <div class="ticket done" id="s-ticket-done"></div>
  <div class="ticket inProgress late open" id="s-ticket-late"><div class="eta" id="s-eta-late">≈</div><div class="ticket-body" id="s-body-open">x</div></div>
  <div class="ticket inProgress"><div class="eta" id="s-eta">≈</div></div>
  <span class="dot" id="s-dot"></span><span class="dot idle" id="s-dot-idle"></span>
  <span class="dot working" id="s-dot-working"></span><span class="dot error" id="s-dot-error"></span>
  <div class="activity working" id="s-activity">Léa au travail</div>
  <span class="sandbox on" id="s-sandbox-on"></span><span class="sandbox off" id="s-sandbox-off"></span>
  <div class="ridad ready" id="s-ridad-ready"></div><div class="ridad error" id="s-ridad-error"></div>
  <div class="project active" id="s-project-active"><span class="name">A</span><span class="badge" id="s-badge">2</span></div>
  <div class="project missing"><span class="name" id="s-project-missing">B</span></div>
  <div class="budget warn" id="s-budget-warn"><b id="s-budget-warn-b">24</b><div class="bar"><div id="s-budget-warn-fill"></div></div></div>
  <div class="budget full"><b id="s-budget-full-b">5</b><div class="bar"><div id="s-budget-full-fill"></div></div></div>
  <div class="quota"><b id="s-quota-b">58</b><div class="meter" id="s-meter"><div id="s-meter-fill"></div></div></div>
  <div class="skill-versions" id="s-versions-empty"></div>
  <div class="skill-versions"><button class="current" id="s-version-current">v2</button></div>
  <div class="msg" id="s-msg">x</div>
  <div class="msg user" id="s-msg-user">x</div>
  <div class="msg draft" id="s-msg-draft"><div class="body" id="s-draft-body">x</div></div>
  <div class="event" id="s-event"></div><div class="event render" id="s-event-render"></div>
  <div class="event meeting" id="s-event-meeting"></div><div class="event overdue" id="s-event-overdue"></div>
  <div class="event done" id="s-event-done"></div><div class="week-event overdue" id="s-week-overdue"></div>
  <div class="week-day today" id="s-today"></div>
  <div class="agenda-group late"><h3 id="s-group-late">⚠ En retard</h3></div>
  <button class="danger armed" id="s-armed">Confirmer ?</button>
  <input aria-invalid="true" id="s-invalid">
  <div class="field-error" id="s-error-empty"></div><div class="field-error" id="s-error">Titre requis</div>
  <div class="portrait" id="s-portrait"></div><div class="portrait small" id="s-portrait-small"></div>
  <div class="portrait big" id="s-portrait-big"></div>
  <div class="agent lead" id="s-lead"></div><div class="boss" id="s-boss"><div class="said empty" id="s-said-empty"></div></div>
  <div class="messages"><div class="system" id="s-system">x</div></div>
  <div class="messages activity-feed"><div class="system" id="s-system-activity">x</div></div>
  <div class="spinner" id="s-spinner"></div>
  <button class="primary" id="s-primary">Go</button><button class="ghost" id="s-ghost">Go</button>
  <button class="link" id="s-link">Retirer</button><button class="round" id="s-round">+</button>
  <button id="s-disabled" disabled>x</button>
`;

// [element id, property, value]; "::before" or "::after" after the id reads a pseudo-element.
const RULES = [
  ['s-hidden', 'display', 'none'],
  ['s-stat-progress', 'color', BLUE], ['s-stat-review', 'color', AMBER],
  ['s-stat-failed', 'color', RED], ['s-stat-done', 'color', GREEN],
  ['s-col-todo::before', 'background-color', MUTED], ['s-col-progress::before', 'background-color', BLUE],
  ['s-col-todo::before', 'width', '7px'],
  ['s-ticket-todo', 'border-left-color', MUTED], ['s-ticket-review', 'border-left-color', AMBER],
  ['s-ticket-done', 'border-left-color', GREEN], ['s-ticket-done', 'opacity', '0.8'],
  ['s-ticket-late', 'border-left-color', BLUE], ['s-ticket-late', 'border-left-width', '3px'],
  ['s-eta', 'color', BLUE], ['s-eta-late', 'color', RED],
  ['s-body-closed', 'display', 'none'], ['s-body-open', 'display', 'block'],
  ['s-dot', 'background-color', 'rgb(203, 213, 225)'], ['s-dot-idle', 'background-color', GREEN],
  ['s-dot-working', 'background-color', BLUE], ['s-dot-working', 'animation-name', 'pulse'],
  ['s-dot-error', 'background-color', RED],
  ['s-activity::before', 'background-color', GREEN], ['s-activity::before', 'animation-name', 'pulse'],
  ['s-sandbox-on', 'color', GREEN], ['s-sandbox-off', 'color', RED],
  ['s-sandbox-off', 'border-top-color', 'rgba(212, 96, 76, 0.5)'],
  ['s-ridad-ready', 'color', GREEN], ['s-ridad-error', 'color', RED],
  ['s-project-active', 'background-color', 'rgb(241, 245, 249)'],
  ['s-project-active', 'box-shadow', `${VIOLET} 2px 0px 0px 0px inset`],
  ['s-project-missing', 'text-decoration-line', 'line-through'],
  ['s-badge', 'background-color', VIOLET], ['s-badge', 'color', 'rgb(255, 255, 255)'],
  ['s-budget-warn-b', 'color', AMBER], ['s-budget-warn-fill', 'background-color', AMBER],
  ['s-budget-full-b', 'color', RED], ['s-budget-full-fill', 'background-color', RED],
  ['s-budget-warn', 'border-top-left-radius', '999px'],
  ['s-quota-b', 'color', GREEN], ['s-meter-fill', 'background-color', GREEN], ['s-meter', 'height', '7px'],
  ['s-versions-empty::before', 'content', '"Pas encore publié : la version intégrée est utilisée."'],
  ['s-version-current', 'color', GREEN], ['s-version-current', 'border-top-color', GREEN],
  ['s-msg', 'border-bottom-left-radius', '4px'], ['s-msg', 'border-bottom-right-radius', '14px'],
  ['s-msg', 'font-size', '14.5px'], ['s-msg', 'overflow-wrap', 'anywhere'],
  ['s-msg-user', 'border-bottom-right-radius', '4px'], ['s-msg-user', 'border-bottom-left-radius', '14px'],
  ['s-msg-user', 'background-color', 'rgba(124, 58, 237, 0.09)'], ['s-msg-user', 'animation-name', 'rise'],
  ['s-msg-draft', 'border-top-style', 'dashed'],
  ['s-draft-body::after', 'content', '"▍"'], ['s-draft-body::after', 'animation-name', 'blink'],
  ['s-event', 'border-left-color', BLUE], ['s-event-render', 'border-left-color', VIOLET],
  ['s-event-meeting', 'border-left-color', MUTED], ['s-event-overdue', 'border-left-color', RED],
  ['s-event-overdue', 'background-color', 'rgba(220, 38, 38, 0.06)'],
  ['s-event-done', 'opacity', '0.6'], ['s-event-done', 'text-decoration-line', 'line-through'],
  ['s-week-overdue', 'color', RED],
  ['s-today', 'border-top-color', VIOLET], ['s-group-late', 'color', RED],
  ['s-armed', 'background-color', RED], ['s-armed', 'color', TEXT],
  ['s-invalid', 'border-top-color', RED],
  ['s-error-empty', 'display', 'none'], ['s-error', 'color', RED], ['s-error', 'font-size', '12px'],
  ['s-portrait', 'width', '40px'], ['s-portrait', 'border-top-left-radius', '50%'],
  ['s-portrait', 'background-color', 'rgb(226, 232, 240)'],
  ['s-portrait-small', 'width', '26px'], ['s-portrait-big', 'width', '96px'],
  ['s-lead', 'border-left-color', VIOLET], ['s-lead', 'border-left-width', '3px'],
  ['s-boss', 'border-left-color', VIOLET], ['s-said-empty', 'font-style', 'italic'],
  ['s-system', 'align-self', 'center'], ['s-system-activity', 'align-self', 'flex-start'],
  ['s-spinner', 'width', '26px'], ['s-spinner', 'border-top-color', VIOLET], ['s-spinner', 'animation-name', 'spin'],
  ['s-primary', 'background-color', VIOLET], ['s-primary', 'color', 'rgb(255, 255, 255)'], ['s-primary', 'font-weight', '600'],
  ['s-ghost', 'background-color', 'rgba(0, 0, 0, 0)'], ['s-ghost', 'color', MUTED],
  ['s-link', 'color', RED], ['s-round', 'width', '34px'], ['s-round', 'font-size', '17px'],
  ['s-disabled', 'opacity', '0.5'],
];

// Rules on the skeleton's own elements: [selector, property, value].
const PAGE_RULES = [
  ['body', 'font-size', '14px'], ['body', 'line-height', '21px'], ['body', 'color', TEXT],
  ['body', 'background-color', 'rgb(248, 250, 252)'],
  ['.brand', 'color', VIOLET], ['.brand', 'font-size', '18px'], ['.brand', 'font-weight', '800'],
  ['.section-title', 'font-size', '11px'], ['.section-title', 'text-transform', 'uppercase'],
  ['.section-title', 'letter-spacing', '1.32px'], ['.section-title', 'color', MUTED],
  ['#no-workspace h2', 'font-size', '17px'], ['#no-workspace h2', 'color', TEXT], ['#no-workspace h2', 'margin-top', '0px'],
  ['#no-workspace', 'color', MUTED], ['#no-workspace', 'text-align', 'center'],
  ['.topbar', 'background-color', 'rgb(241, 245, 249)'], ['.topbar', 'padding-left', '16px'], ['.topbar', 'column-gap', '12px'],
  ['.sidebar', 'padding-top', '14px'], ['.sidebar', 'padding-left', '10px'], ['.rail', 'padding-left', '14px'],
  ['.sidebar', 'overflow-y', 'auto'], ['.rail', 'overflow-y', 'auto'],
  ['#space-list', 'top', '38px'], ['#space-list', 'z-index', '20'], ['#space-list', 'min-width', '220px'],
  ['.menu-body.settings', 'width', '340px'],
  ['#pairing', 'z-index', '30'], ['#pairing', 'position', 'fixed'],
  ['#pairing .modal-card', 'width', '400px'], ['#skill-form', 'width', '680px'],
  ['#settings-save', 'border-top-left-radius', '8px'], ['#settings-save', 'padding-left', '13px'],
  ['#pc-name', 'background-color', 'rgb(241, 245, 249)'], ['#pc-name', 'padding-left', '9px'],
  ['.ui-stage iframe', 'width', '412px'], ['.ui-stage iframe', 'border-top-left-radius', '22px'],
  ['.ui-stage iframe', 'min-height', '560px'], ['.ui-stage', 'padding-top', '16px'],
  ['#composer', 'border-top-left-radius', '18px'], ['#input', 'max-height', '180px'], ['#input', 'font-size', '15px'],
  ['.tab.active', 'border-bottom-color', VIOLET], ['.tab.active', 'border-bottom-width', '2px'],
  ['#ws-path', 'font-family', 'ui-monospace, "JetBrains Mono", "Cascadia Mono", Menlo, Consolas, monospace'],
];

async function readStyles(page, rules) {
  return page.evaluate((rows) => rows.map(([target, property]) => {
    const [selector, pseudo] = target.split('::');
    const node = document.getElementById(selector) || document.querySelector(selector);
    return getComputedStyle(node, pseudo ? `::${pseudo}` : null).getPropertyValue(property).trim();
  }), rules);
}

test('the palette is set on the root, light only', async () => {
  const pelko = await web.open();
  const values = await pelko.page.evaluate((names) => {
    const root = getComputedStyle(document.documentElement);
    return [root.colorScheme, ...names.map((name) => root.getPropertyValue(name).trim())];
  }, Object.keys(PALETTE));
  assert.deepEqual(values, ['light', ...Object.values(PALETTE)]);
});

test('the page grid: three columns of 232 px, the rest and 292 px at any window size', async () => {
  const pelko = await web.open();
  for (const width of [860, 1180, 1600]) {
    await pelko.page.setViewportSize({ width, height: 700 });
    const columns = (await pelko.style('.layout', 'grid-template-columns'))['grid-template-columns'].split(' ');
    assert.deepEqual([columns[0], `${width - 232 - 292}px`, columns[2]], ['232px', columns[1], '292px'], `${width}`);
  }
});

test('the rules of the skeleton and of the classes that carry meaning', async () => {
  const pelko = await web.open();
  const pageValues = await readStyles(pelko.page, PAGE_RULES);
  assert.deepEqual(PAGE_RULES.map(([s, p], i) => [s, p, pageValues[i]]), PAGE_RULES);

  await pelko.page.evaluate((markup) => {
    const box = document.createElement('div');
    box.id = 'specimen';
    box.innerHTML = markup;
    document.querySelector('.center').prepend(box);
  }, SPECIMEN);
  const values = await readStyles(pelko.page, RULES);
  assert.deepEqual(RULES.map(([s, p], i) => [s, p, values[i]]), RULES);
});

test('"hidden" wins over every display rule, and "remote" hides what is for this PC only', async () => {
  const pelko = await web.open({
    shell: { commands: { spaces_list: ok([space('local', 'Atelier'), space('pc-2', 'Portable')]) } },
    storage: { space: 'pc-2' },
  });
  const displays = await pelko.page.evaluate(() => {
    const probe = (cls) => {
      const node = document.createElement('div');
      node.className = cls;
      document.querySelector('.center').append(node);
      return getComputedStyle(node).display;
    };
    return ['banner hidden', 'layout hidden', 'modal hidden', 'placeholder hidden', 'local-only', 'project local-only', 'banner'].map(probe);
  });
  assert.deepEqual(displays, ['none', 'none', 'none', 'none', 'none', 'none', 'flex']);
});

// The portraits' fallbacks, kind icons and marks are emoji: without a colour emoji font (the setup
// installs one) they paint as empty boxes, in the window and in its screenshots.
test('the emoji of the pictures paint in colour', async () => {
  const pelko = await web.open();
  const coloured = await pelko.page.evaluate((pictures) => {
    const canvas = document.createElement('canvas');
    canvas.width = 48;
    canvas.height = 48;
    const pen = canvas.getContext('2d', { willReadFrequently: true });
    pen.font = `32px ${getComputedStyle(document.body).fontFamily}`;
    pen.textBaseline = 'top';
    return pictures.map((picture) => {
      pen.clearRect(0, 0, 48, 48);
      pen.fillText(picture, 4, 4);
      const pixels = pen.getImageData(0, 0, 48, 48).data;
      let tinted = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        if (pixels[i + 3] > 0 && Math.max(pixels[i], pixels[i + 1], pixels[i + 2]) - Math.min(pixels[i], pixels[i + 1], pixels[i + 2]) > 60) tinted += 1;
      }
      return tinted > 20;
    });
  }, ['🧭', '🛠️', '🔐', '🎨', '⏰', '📦', '👥']);
  assert.deepEqual(coloured, Array(7).fill(true));
});

test('screenshots of the window to look at', async () => {
  const team = [
    { id: 'chef', name: 'Maëlle', role: 'Cheffe de projet', avatar: '🧭', model: 'sonnet' },
  ];
  const pelko = await web.open({
    shell: {
      commands: { spaces_list: ok([space('local', 'Atelier'), space('pc-2', 'Portable')]) },
      rpc: { '*': { 'session.hello': ok(hello({ workspaces: [workspace('ws-1', { team })] })) } },
    },
  });
  await pelko.click('space-button');
  const paths = [await pelko.screenshot('window-space-menu')];
  await pelko.click('space-button');
  await pelko.page.evaluate(() => document.getElementById('offline-banner').classList.remove('hidden'));
  await pelko.click('.topbar > .menu:not(.space-menu) > summary');
  paths.push(await pelko.screenshot('window-settings'));
  await pelko.click('.topbar > .menu:not(.space-menu) > summary');
  await pelko.page.evaluate(() => document.getElementById('security').classList.remove('hidden'));
  paths.push(await pelko.screenshot('window-dialog'));
  await pelko.page.evaluate(() => document.getElementById('security').classList.add('hidden'));
  await pelko.page.evaluate(fillWorkspaceView);
  paths.push(await pelko.screenshot('window-workspace'));
  await pelko.page.evaluate(() => {
    for (const id of ['point']) document.getElementById(id).classList.add('hidden');
    for (const id of ['messages', 'composer']) document.getElementById(id).classList.remove('hidden');
  });
  paths.push(await pelko.screenshot('window-discussion'));
  for (const path of paths) assert.ok(statSync(path).size > 10_000, path);
});

// Fills the containers the way the views will, to look at the style of their parts.
function fillWorkspaceView() {
  const fill = (id, markup) => { document.getElementById(id).innerHTML = markup; };
  document.getElementById('offline-banner').classList.add('hidden');
  fill('budget', '<span class="label">Claude restant</span><b>58 %</b><div class="bar"><div style="width:58%"></div></div><span class="label">sur 5 h</span>');
  fill('projects', '<div class="project active"><span class="dot working"></span><span class="name">Réservations</span>🔐<span class="badge">2</span></div>'
    + '<div class="project"><span class="dot"></span><span class="name">Site vitrine</span></div>'
    + '<div class="project missing"><span class="dot"></span><span class="name">Ancien projet</span></div>');
  fill('identity', 'Claude : camille@exemple.fr · Max');
  const ridad = document.getElementById('ridad');
  ridad.className = 'ridad local-only ready';
  ridad.textContent = 'Ridad est là';
  document.getElementById('no-workspace').classList.add('hidden');
  document.getElementById('ws-header').classList.remove('hidden');
  fill('ws-name', 'Réservations');
  const badge = document.getElementById('ws-sandbox');
  badge.className = 'sandbox on';
  badge.textContent = 'bac à sable';
  fill('ws-path', '/home/camille/projets/reservations');
  const activity = document.getElementById('ws-activity');
  activity.className = 'activity working';
  activity.textContent = 'Hugo, Léa au travail';
  document.getElementById('ws-stop').classList.remove('hidden');
  fill('approvals', '<div class="approval"><div class="what"><b>Léa demande l\'autorisation</b><code>git push origin main</code></div><button>Refuser</button><button class="primary">Autoriser</button></div>');
  const point = document.getElementById('point');
  point.classList.remove('hidden');
  const ticket = (key, cls, title, who, eta) => `<div class="ticket ${cls}"><div class="ticket-head"><span class="key">${key}</span><div class="portrait small">🤖</div></div>`
    + `<div class="ticket-title">${title}</div><div class="ticket-who">${who}</div>${eta ? `<div class="eta">${eta}</div>` : ''}<div class="ticket-body">…</div></div>`;
  const column = (cls, title, cards) => `<div class="column ${cls}"><h3>${title}<span class="count">${cards.length}</span></h3>${cards.join('')}</div>`;
  point.innerHTML = '<div class="boss"><div class="portrait">🧭</div><div><div class="who">Maëlle · il y a 10 min</div>'
    + '<div class="said">La connexion est livrée. Les rappels avancent ; le capteur attend sa fiche technique.</div></div></div>'
    + '<div class="summary"><span class="stat todo"><b>1</b> à faire</span><span class="stat inProgress"><b>2</b> en cours</span>'
    + '<span class="stat review"><b>1</b> à valider</span><span class="stat failed"><b>1</b> bloqués</span><span class="stat done"><b>1</b> faits</span>'
    + '<button class="ghost point-updated">mis à jour il y a 2 min</button></div><div class="board">'
    + column('todo', 'À faire', [ticket('T-23', 'todo', 'API des réservations', 'Karim', '≈ 25 min')])
    + column('inProgress', 'En cours', [ticket('T-25', 'inProgress', "Page d'accueil", 'Léa', '≈ 30 min · prévu pour 14:10'),
      ticket('T-26', 'inProgress late', 'Notifications de rappel', 'Hugo', '≈ 30 min · prévu pour 13:50 (en retard)')])
    + column('review', 'À valider', [ticket('T-22', 'review', '🎨 tableau de bord', 'Inès')])
    + column('failed', 'Bloqué', [ticket('T-24', 'failed', 'Pilote du capteur de présence', 'Yanis')])
    + column('done', 'Fait', [ticket('T-21', 'done', 'Écran de connexion', 'Hugo')]) + '</div>';
  fill('now', '<div class="now-item approval"><div class="portrait small">🌐</div><div class="name">Léa attend votre accord</div><div class="detail">git push origin main</div></div>'
    + '<div class="now-item"><div class="portrait small">🤖</div><div class="name">Hugo</div><div class="ticket-ref">T-26 Notifications de rappel</div><div class="detail">Edit ReminderWorker.kt</div></div>');
  fill('usage', '<div class="quota"><div class="row"><span>Fenêtre 5 h</span><b>58 % restant</b></div><div class="meter"><div style="width:58%"></div></div><div class="reset">se renouvelle mer. 15:00</div></div>'
    + '<div class="quota warn"><div class="row"><span>Fenêtre 7 jours</span><b>19 % restant</b></div><div class="meter warn"><div style="width:19%"></div></div></div>'
    + '<div class="spend"><span>Hugo · 9 échanges</span><b>993.9 k ↑ 15.4 k ↓</b></div>');
  fill('messages', '<div class="msg user"><div class="author"><span class="who">Desktop</span><span class="when">13:12</span></div><div class="body">Peux-tu ajouter un rappel avant chaque réservation ?</div></div>'
    + '<div class="msg-row"><div class="portrait small">🧭</div><div class="msg"><div class="author"><span class="who">Maëlle</span><span class="when">13:14</span></div><div class="body">Bien reçu. Hugo prend les rappels.</div><div class="files"><span class="chip">📎 plan.pdf</span></div></div></div>'
    + '<div class="system">Nouvelle discussion avec Maëlle</div>'
    + '<div class="msg-row"><div class="portrait small">🧭</div><div class="msg draft"><div class="author"><span class="who">Maëlle</span><span class="when">écrit…</span></div><div class="body">Point rapide : la connexion est faite</div></div></div>');
}
