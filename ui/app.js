// Pelko's window interface: one classic script (no modules, no build step), run once when the
// page loads. It drives the current space, a PC, through the window command "rpc" exactly as a
// paired phone would, and keeps only the three storage keys across restarts.
'use strict';

// ---- Shell -----------------------------------------------------------------------------------
// The shell's operations, taken once at load. Outside the window (the preview) there is no
// window part, so setting the title is optional.

const shell = window.PelkoShell;
const invoke = shell.core.invoke.bind(shell.core);
const convertFileSrc = shell.core.convertFileSrc.bind(shell.core);
const listen = shell.event.listen.bind(shell.event);
const openDialog = shell.dialog.open.bind(shell.dialog);
const setTitle = shell.window && typeof shell.window.setTitle === 'function'
  ? shell.window.setTitle.bind(shell.window)
  : null;

// ---- State -----------------------------------------------------------------------------------

const LOCAL_SPACE = { id: 'local', name: 'Ce PC', local: true };

function stored(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null; // storage refused: the page starts from the defaults
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage refused: the choice holds for this page only
  }
}

let spaces = [];
let space = stored('space') || 'local';
let dir = null;
let admin = null;
let selectedId = stored('selectedWorkspace');
let tab = stored('tab') || 'point';
const unread = new Map();      // workspace id → chat messages not seen
const drafts = new Map();      // stream id → {node, text, workspaceId, agentId}
const portraits = new Map();   // workspace id → {agent id → SVG markup}
const memories = new Map();    // workspace id → {decisions, reports}
const points = new Map();      // workspace id → the board "Le point"
const logs = new Map();        // workspace id → events in ascending id order
let catalog = null;
const clearing = new Set();    // workspaces whose discussion is being cleared
let attachments = [];
let editing = null;

// ---- Shared functions ------------------------------------------------------------------------

const $ = (id) => document.getElementById(id);

// Text always goes in as text: names and messages come from agents, users and other PCs.
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

function fail(e) {
  alert(String(e));
}

const isLocal = () => space === 'local';

function selected() {
  return workspacesOf(dir).find((ws) => ws.id === selectedId) || null;
}

function workspacesOf(directory) {
  return directory && Array.isArray(directory.workspaces) ? directory.workspaces : [];
}

function chefOf(ws) {
  return ws && Array.isArray(ws.team) ? ws.team.find((agent) => agent.id === 'chef') : undefined;
}

// The space is read now: a call started before a change of space completes against the old one.
async function rpc(method, params = {}) {
  const result = await invoke('rpc', { space, method, params });
  return result === undefined ? null : result;
}

// The one door for markup into the page: an SVG drawn by the PC (a portrait, the pairing code),
// which may come from another PC through the relay server. Only what these pictures draw is
// copied into a fresh tree; scripts, styles, foreign content, links and every other attribute
// stay behind. Gives false, leaving the box untouched, when the markup is not an SVG document.
const SVG_NS = 'http://www.w3.org/2000/svg';
const SVG_ELEMENTS = new Set(['svg', 'defs', 'clipPath', 'g', 'rect', 'path', 'circle', 'ellipse']);
const SVG_ATTRIBUTES = new Set([
  'd', 'x', 'y', 'width', 'height', 'rx', 'ry', 'cx', 'cy', 'r', 'fill', 'stroke', 'stroke-width',
  'stroke-linecap', 'opacity', 'clip-path', 'id', 'viewBox',
]);
const svgCache = new Map(); // markup → its cleaned tree (null: not an SVG), cloned for each box

// A paint or clip may point into the picture itself, nowhere else.
const safeSvgValue = (value) => !/url\s*\(/i.test(value) || /^\s*url\(\s*#[\w.-]+\s*\)\s*$/.test(value);

function copySvg(node) {
  const copy = document.createElementNS(SVG_NS, node.localName);
  for (const attr of node.attributes) {
    if (!attr.namespaceURI && SVG_ATTRIBUTES.has(attr.localName) && safeSvgValue(attr.value)) {
      copy.setAttribute(attr.localName, attr.value);
    }
  }
  for (const child of node.children) {
    if (child.namespaceURI === SVG_NS && SVG_ELEMENTS.has(child.localName)) copy.append(copySvg(child));
  }
  return copy;
}

function cleanSvg(markup) {
  const doc = new DOMParser().parseFromString(markup, 'image/svg+xml');
  const root = doc.documentElement;
  const isSvg = root && root.localName === 'svg' && root.namespaceURI === SVG_NS;
  return isSvg && doc.getElementsByTagName('parsererror').length === 0 ? copySvg(root) : null;
}

function putSvg(box, markup) {
  if (typeof markup !== 'string') return false;
  if (!svgCache.has(markup)) {
    if (svgCache.size >= 256) svgCache.clear();
    svgCache.set(markup, cleanSvg(markup));
  }
  const clean = svgCache.get(markup);
  if (!clean) return false;
  box.replaceChildren(clean.cloneNode(true));
  return true;
}

function portrait(ws, agentId, size = '') {
  const box = el('div', size ? `portrait ${size}` : 'portrait');
  const faces = ws ? portraits.get(ws.id) : undefined;
  if (faces && Object.hasOwn(faces, agentId) && putSvg(box, faces[agentId])) return box;
  if (agentId === 'system-one') {
    box.textContent = '⚡';
  } else {
    const member = ws && Array.isArray(ws.team) ? ws.team.find((agent) => agent.id === agentId) : undefined;
    box.textContent = (member && member.avatar) || '?';
  }
  return box;
}

function logOf(workspaceId) {
  let log = logs.get(workspaceId);
  if (!log) {
    log = [];
    logs.set(workspaceId, log);
  }
  return log;
}

function showOffline(text) {
  $('offline-text').textContent = text;
  $('offline-banner').classList.remove('hidden');
}

// ---- Connection ------------------------------------------------------------------------------
// Connections are numbered: a connect() is superseded by any later connect(), a refresh() by any
// later connect() or refresh(). A superseded call applies nothing once its answers come back, so
// one PC's directory is never shown or used for another.

let connectTurn = 0;
let refreshTurn = 0;

// For a handler that waits (a re-reading, the pairing code, the memory view, the extras): true
// while no connection has started since, so that an answer for the former one applies nothing.
function sinceConnect() {
  const turn = connectTurn;
  return () => turn === connectTurn;
}

// What every view draws while the current space cannot be reached: nothing.
function placeholderDirectory() {
  const listed = spaces.find((s) => s.id === space);
  return {
    serverName: listed ? listed.name : '?',
    accounts: [],
    workspaces: [],
    limits: {},
    identities: {},
    preferences: { language: 'fr' },
    approvals: [],
    sandbox: { available: false },
  };
}

// A reading of the PC (the directory, a workspace's extras) answers with the state of the moment
// the PC made it, which may be older than the live notices that come in while it is on its way.
// A reading keeps those notices and applies them again over its answer: they are at least as
// new, and applying one twice changes nothing.
const readings = new Set();

function startReading() {
  const kept = [];
  readings.add(kept);
  return {
    replay: () => kept.forEach(storeLive),
    end: () => readings.delete(kept),
  };
}

function noteForReadings(live) {
  for (const kept of readings) kept.push(live);
}

async function connect() {
  const turn = ++connectTurn;
  refreshTurn++;
  const current = () => turn === connectTurn;
  const local = isLocal();
  document.body.classList.toggle('remote', !local);
  for (const map of [logs, portraits, memories, points, drafts, unread]) map.clear();
  $('offline-banner').classList.add('hidden');

  const since = startReading();
  try {
    let hello;
    try {
      hello = await rpc('session.hello', { lastEventId: 0, clientName: 'Desktop' });
    } catch (e) {
      if (!current()) return;
      showOffline(`Impossible de joindre ce PC : ${e}`);
      dir = placeholderDirectory();
      render();
      return;
    }
    if (!current()) return;
    const snapshot = local ? await invoke('get_state') : admin;
    if (!current()) return;

    dir = hello;
    for (const event of Array.isArray(hello && hello.events) ? hello.events : []) {
      if (event && event.workspaceId) logOf(event.workspaceId).push(event);
    }
    since.replay();
    admin = snapshot;
    chooseWorkspace();
    titleWindow(`Pelko — ${dir.serverName}`);
    await loadWorkspaceExtras(current);
  } finally {
    since.end();
  }
  if (!current()) return;
  render();
}

async function refresh() {
  const turn = ++refreshTurn;
  const current = () => turn === refreshTurn;
  const local = isLocal();
  const since = startReading();
  try {
    let listed;
    let snapshot = admin;
    try {
      listed = await rpc('accounts.list');
      if (local) snapshot = await invoke('get_state');
    } catch (e) {
      if (current()) showOffline(`Connexion au PC perdue : ${e}`);
      return;
    }
    if (!current()) return;
    const named = dir ? dir.serverName : undefined;
    dir = { ...dir, ...listed };
    for (const ws of workspacesOf(dir)) keepLoggedTasks(ws);
    since.replay();
    admin = snapshot;
    if (named !== undefined && dir.serverName !== named) renameCurrentSpace(dir.serverName);
    chooseWorkspace();
    await loadWorkspaceExtras(current);
  } finally {
    since.end();
  }
  if (!current()) return;
  render();
}

// A listing may have been made before ticket events that came in while it was on its way: a
// ticket of the log newer than the listed one wins, so that no update is lost.
function keepLoggedTasks(ws) {
  for (const event of logOf(ws.id)) {
    if (event.kind !== 'task.updated' || !event.task || typeof event.task !== 'object') continue;
    const listed = tasksOf(ws).find((t) => t.id === event.task.id);
    if (!listed || (event.task.updatedAt || 0) > (listed.updatedAt || 0)) putTask(ws, event.task);
  }
}

// The space list is read at start and on request only: a rename of the driven PC that a
// re-reading brings shows in the menu at once.
function renameCurrentSpace(name) {
  const listed = spaces.find((s) => s.id === space);
  if (listed && typeof name === 'string' && name !== '') listed.name = name;
}

// Keeps the selected workspace while the directory lists it, available or not; otherwise takes
// the first available one. The page's own choice is not stored.
function chooseWorkspace() {
  if (selected()) return;
  const first = workspacesOf(dir).find((ws) => ws.available === true);
  selectedId = first ? first.id : null;
}

// Portraits, memory view and board of the selected workspace; a failed load falls back to
// empty values (the board keeps what the page had). `current` tells whether the caller still
// stands when the answers come back.
async function loadWorkspaceExtras(current = () => true) {
  const ws = selected();
  if (!ws || !ws.available) return;
  const params = { workspaceId: ws.id };
  const since = startReading(); // a board pushed meanwhile is newer than the one read
  let answers;
  try {
    answers = await Promise.all([
      rpc('team.portraits', params).catch(() => ({})),
      rpc('memory.get', params).catch(() => ({ decisions: [], reports: [] })),
      rpc('point.get', params).catch(() => null),
    ]);
  } finally {
    since.end();
  }
  if (!current()) return;
  const [faces, memory, point] = answers;
  portraits.set(ws.id, faces || {});
  memories.set(ws.id, memory || { decisions: [], reports: [] });
  if (point) points.set(ws.id, point);
  since.replay();
}

function titleWindow(text) {
  if (!setTitle) return;
  try {
    Promise.resolve(setTitle(text)).catch(() => {});
  } catch {
    // a refused title changes nothing else
  }
}

// ---- Spaces ----------------------------------------------------------------------------------

async function loadSpaces() {
  let list = null;
  try {
    list = await invoke('spaces_list');
  } catch {
    // this PC alone, below
  }
  spaces = Array.isArray(list) ? list : [{ ...LOCAL_SPACE }];
  // The stored key stays: the remembered PC is driven again at a later start if it is online.
  if (!spaces.some((s) => s.id === space)) space = 'local';
  renderSpaces();
}

function renderSpaces() {
  const listed = spaces.find((s) => s.id === space);
  showWhole('space-name', listed ? listed.name : dir ? dir.serverName : '…');
  $('space-list').replaceChildren(...spaces.map(spaceItem), reloadSpacesButton());
}

function spaceItem(s) {
  const item = el('button', s.id === space ? 'space-item active' : 'space-item');
  item.type = 'button';
  item.append(el('span', 'dot'), el('span', 'name', s.name), el('span', 'tag', s.local ? 'ce PC' : 'par le serveur'));
  item.addEventListener('click', () => chooseSpace(s.id));
  return item;
}

function chooseSpace(id) {
  $('space-menu').open = false;
  if (id === space) return;
  space = id;
  store('space', id);
  selectedId = null;
  renderSpaces();
  connect();
}

function reloadSpacesButton() {
  const button = el('button', 'ghost', 'Actualiser la liste');
  button.type = 'button';
  button.addEventListener('click', async (e) => {
    e.stopPropagation(); // the menu stays open
    const before = space;
    await loadSpaces();
    if (space !== before) connect(); // the driven PC left the list: back to this PC
  });
  return button;
}

// ---- Notifications ---------------------------------------------------------------------------
// The driven PC's stored events and live notices keep the state current between re-readings;
// each redraws only what it touches. Both subscriptions last as long as the page.

listen('pelko://notice', (e) => onNotice(e && e.payload));
listen('pelko://update', (e) => showUpdate(e && e.payload));

function onNotice(notice) {
  // Notices of a PC the window no longer drives keep coming: they are dropped here.
  if (!notice || notice.space !== space || !dir) return;
  let message;
  try {
    message = JSON.parse(notice.text);
  } catch {
    return;
  }
  if (!message || typeof message !== 'object') return;
  const params = message.params && typeof message.params === 'object' ? message.params : null;
  if (message.method === 'event' && params) handleEvent(params);
  else if (message.method === 'live' && params) handleLive(params);
  else if (message.method === 'channel.closed') showOffline('Le PC s\'est déconnecté du serveur.');
}

function workspaceById(id) {
  return workspacesOf(dir).find((ws) => ws.id === id) || null;
}

// An agent recorded a decision or wrote a report: the memory view is read again.
const isMemoryTool = (event) => event.kind === 'agent.tool' && (event.tool === 'record_decision' || event.tool === 'write_report');

async function handleEvent(event) {
  const current = sinceConnect();
  if (event.kind === 'device.paired') {
    await refresh();
    // The pairing token changes with every pairing: the code shown is spent.
    if (current() && !$('pairing').classList.contains('hidden')) await showQr(current);
    return;
  }
  if (event.kind === 'registry.changed') {
    refresh();
    return;
  }
  if (!event.workspaceId) return;
  logEvent(event); // before any wait, so that the log stays in id order
  const found = workspaceById(event.workspaceId);
  if (event.kind === 'task.updated' && found) putTask(found, event.task);
  const memoryTool = isMemoryTool(event);
  if (memoryTool && found) {
    let memory;
    try {
      memory = await rpc('memory.get', { workspaceId: found.id });
    } catch {
      return; // the event is in the log and shows at the next full redraw
    }
    if (!current()) return;
    memories.set(found.id, memory || { decisions: [], reports: [] });
  }
  if (event.kind === 'chat.reset' && clearing.delete(event.workspaceId) && event.workspaceId === selectedId) {
    renderWorkspace(); // the discussion from this reset on, drawn from the log
    return;
  }
  if (event.workspaceId === selectedId) {
    showSelectedEvent(event, memoryTool);
  } else if (event.kind === 'chat.message' && event.authorId !== 'user') {
    // The user's own messages never count; the application's and the local model's do.
    unread.set(event.workspaceId, (unread.get(event.workspaceId) || 0) + 1);
    renderProjects();
  }
}

function showSelectedEvent(event, memoryTool) {
  const ws = selected();
  if (event.kind === 'chat.message' && event.authorId !== 'system') {
    emitToUi('message', { author: event.authorName, text: event.text, fromUser: event.authorId === 'user' });
  }
  if (event.kind === 'task.updated' || memoryTool) pushUiState();
  appendEvent(event);
  if (event.kind === 'task.updated') {
    if (tab === 'point') renderPoint(ws);
    if (tab === 'team') renderTeam(ws);
    renderNow(ws);
  }
  if (memoryTool && tab === 'reports' && ws) renderReports(ws);
}

// A ticket replaces the one with its id, or joins the list; oldest first either way.
function putTask(ws, record) {
  if (!record || typeof record !== 'object') return;
  const tasks = Array.isArray(ws.tasks) ? [...ws.tasks] : [];
  const at = tasks.findIndex((t) => t.id === record.id);
  if (at < 0) tasks.push(record);
  else tasks[at] = record;
  ws.tasks = tasks.sort((a, b) => (a.createdAt || 0) - (b.createdAt || 0));
}

// Appends an event to its workspace's log unless the log already holds it or a later one (the
// connection's backlog repeated live).
function logEvent(event) {
  const log = logOf(event.workspaceId);
  const last = log[log.length - 1];
  if (!last || event.id > last.id) log.push(event);
}

// The live notices: what each keeps in the state (`store`), and what it redraws (`draw`).
const LIVE = {
  'chat.delta': { anyWorkspace: true, draw: (live, ws, mine) => mine && appendDelta(live) },
  'agent.status': {
    store(live, ws) {
      ws.agentStates = { ...ws.agentStates, [live.agentId]: live.status };
    },
    draw(live, ws, mine) {
      renderProjects();
      if (!mine) return;
      renderActivity(ws);
      renderNow(ws);
      if (tab === 'team') renderTeam(ws);
    },
  },
  'point.updated': {
    store: (live, ws) => points.set(ws.id, live.point),
    draw(live, ws, mine) {
      if (mine && tab === 'point') renderPoint(ws);
    },
  },
  'usage.updated': {
    store(live, ws) {
      ws.usage = { ...ws.usage, [live.agentId]: live.usage };
    },
    draw(live, ws, mine) {
      if (mine) renderUsage(ws);
    },
  },
  'limits.updated': {
    anyWorkspace: true,
    store(live) {
      dir.limits = { ...dir.limits, [live.accountId]: Array.isArray(live.limits) ? live.limits : [] };
    },
    draw() {
      renderBudget();
      renderUsage(selected());
    },
  },
  'approval.requested': {
    anyWorkspace: true,
    store(live) {
      const asked = live.approval;
      if (!asked || typeof asked !== 'object') return false;
      // Applied again over a listing that may already hold it: one row per approval.
      if (!approvalsOf().some((a) => a.id === asked.id)) dir.approvals = [...approvalsOf(), asked];
      return true;
    },
    draw: () => approvalsChanged(),
  },
  'approval.resolved': {
    anyWorkspace: true,
    store(live) {
      dir.approvals = approvalsOf().filter((a) => a.id !== live.id);
    },
    draw: () => approvalsChanged(),
  },
  'ui.updated': {
    store(live, ws) {
      ws.uiVersion = live.version;
    },
    draw(live, ws, mine) {
      if (mine && tab === 'ui') loadUi(ws);
    },
  },
};

// What the custom interface hears of its own workspace.
const UI_STATE_KINDS = new Set(['agent.status', 'usage.updated', 'point.updated']);

const liveRule = (live) => (Object.hasOwn(LIVE, live.kind) ? LIVE[live.kind] : null);

// Keeps what a notice brings in the state; false when it brings nothing.
function storeLive(live) {
  const rule = liveRule(live);
  const ws = workspaceById(live.workspaceId);
  if (!rule || (!ws && !rule.anyWorkspace)) return false;
  return !rule.store || rule.store(live, ws) !== false;
}

function handleLive(live) {
  const rule = liveRule(live);
  if (!rule) return;
  if (rule.store) noteForReadings(live);
  if (!storeLive(live)) return;
  const mine = live.workspaceId !== undefined && live.workspaceId === selectedId;
  rule.draw(live, workspaceById(live.workspaceId), mine);
  if (!mine) return;
  if (live.kind === 'chat.delta' && live.agentId === 'chef') {
    const draft = drafts.get(live.streamId);
    emitToUi('delta', { author: live.agentName, text: draft ? draft.text : live.text });
  }
  if (UI_STATE_KINDS.has(live.kind)) pushUiState();
}

function approvalsOf() {
  return dir && Array.isArray(dir.approvals) ? dir.approvals : [];
}

function approvalsChanged() {
  renderApprovals();
  renderProjects();
  renderNow(selected());
}

// The update banner: each announcement of the shell shows it again, whatever the space.
function showUpdate(update) {
  if (!update || typeof update !== 'object') return;
  const notes = typeof update.notes === 'string' && update.notes !== '' ? ` — ${update.notes}` : '';
  $('update-text').textContent = `Pelko ${update.version} est disponible${notes}.`;
  $('update-banner').classList.remove('hidden');
}

$('update-later').addEventListener('click', () => $('update-banner').classList.add('hidden'));

$('update-install').addEventListener('click', async () => {
  const button = $('update-install');
  button.disabled = true;
  $('update-text').textContent = 'Téléchargement… Pelko va redémarrer.';
  try {
    await invoke('install_update'); // on success the application restarts and the page goes
  } catch (e) {
    $('update-text').textContent = `Mise à jour impossible : ${e}`;
    button.disabled = false;
  }
});

// ---- Sidebar, settings, budget and pairing ---------------------------------------------------

const PLAN = { pro: 'Pro', max: 'Max', team: 'Team', enterprise: 'Enterprise', free: 'Free' };

const LIMIT_LABEL = { five_hour: '5 h', seven_day: '7 jours', seven_day_opus: 'Opus 7 j', seven_day_sonnet: 'Sonnet 7 j' };

const limitLabel = (kind) => (Object.hasOwn(LIMIT_LABEL, kind) ? LIMIT_LABEL[kind] : kind);

// This PC's account: the default one, else the first.
function pcAccount() {
  const accounts = dir && Array.isArray(dir.accounts) ? dir.accounts : [];
  return accounts.find((a) => a.id === 'personal') || accounts[0] || null;
}

function identityText(accountId) {
  const identity = dir && dir.identities ? dir.identities[accountId] : undefined;
  if (!identity) return 'Claude : vérification…';
  if (!identity.loggedIn) return 'Claude : non connecté';
  const type = identity.subscriptionType;
  const plan = type ? ` · ${Object.hasOwn(PLAN, type) ? PLAN[type] : type}` : '';
  return `Claude : ${identity.email || '?'}${plan}`;
}

let renaming = null; // the workspace whose name is being edited in the sidebar

function renderProjects() {
  const account = pcAccount();
  $('identity').textContent = account ? identityText(account.id) : '';
  renderRidad();
  $('no-workspace-hint').textContent = isLocal()
    ? 'Ajoutez un dossier de projet avec « + Dossier ».'
    : 'Ce PC n\'a pas encore de projet.';
  // A redraw would take the inline editor away under the user's fingers; the rename redraws
  // the list when it ends.
  if (renaming === null) $('projects').replaceChildren(...workspacesOf(dir).map(projectItem));
}

function projectItem(ws) {
  const item = el('div', 'project');
  item.classList.toggle('active', ws.id === selectedId);
  item.classList.toggle('missing', !ws.available);
  const working = Object.values(ws.agentStates || {}).some((s) => s && s.state === 'working');
  const name = el('span', 'name', ws.name);
  name.title = 'Double-clic pour renommer';
  name.addEventListener('dblclick', (e) => {
    e.stopPropagation();
    renameWorkspace(name, ws);
  });
  item.append(el('span', working ? 'dot working' : 'dot'), name);
  if (approvalsOf().some((a) => a.workspaceId === ws.id)) item.append(el('span', '', '🔐'));
  const count = unread.get(ws.id) || 0;
  if (count > 0) item.append(el('span', 'badge', String(count)));
  item.addEventListener('click', (e) => {
    if (e.detail < 2) select(ws.id); // the second click of a double click selects nothing more
  });
  return item;
}

const RIDAD_TEXT = {
  off: () => 'Ridad : désactivée',
  downloading: (s) => `Ridad arrive : ${s.percent ?? 0} %`,
  loading: () => 'Ridad se réveille…',
  ready: () => 'Ridad est là',
  error: (s) => `Ridad : ${s.message}`,
};

function renderRidad() {
  const status = (admin && admin.localModel) || { state: 'off' };
  const state = typeof status.state === 'string' ? status.state : '';
  const ridad = $('ridad');
  ridad.className = `ridad local-only ${state}`.trim();
  ridad.textContent = Object.hasOwn(RIDAD_TEXT, state) ? RIDAD_TEXT[state](status) : '';
}

$('add-folder').addEventListener('click', async () => {
  let path;
  try {
    path = await openDialog({ directory: true, multiple: false, title: 'Ajouter un dossier de projet' });
  } catch (e) {
    fail(e);
    return;
  }
  if (Array.isArray(path)) [path] = path;
  if (!path) return;
  const account = pcAccount();
  let id;
  try {
    id = await invoke('add_workspace', { path, accountId: account ? account.id : 'personal' });
  } catch (e) {
    fail(e);
    return;
  }
  selectedId = id; // the page's own choice: not stored
  await refresh();
});

// The inline editor of a project's name: Enter or leaving the field saves, Escape cancels, and
// either ends the editing once.
function renameWorkspace(label, ws) {
  const field = el('input');
  field.type = 'text';
  field.value = ws.name;
  for (const type of ['click', 'dblclick', 'mousedown']) field.addEventListener(type, (e) => e.stopPropagation());
  renaming = ws.id;
  let ended = false;
  const end = async (save) => {
    if (ended) return;
    ended = true;
    renaming = null;
    const typed = field.value;
    const current = (workspaceById(ws.id) || ws).name;
    if (save && typed.trim() !== '' && typed.trim() !== current) {
      try {
        await rpc('workspace.rename', { workspaceId: ws.id, name: typed });
      } catch (e) {
        fail(e);
      }
    }
    await refresh();
  };
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== 'Escape') return;
    e.preventDefault();
    end(e.key === 'Enter');
  });
  field.addEventListener('blur', () => end(true));
  label.replaceWith(field);
  field.focus();
  field.select();
}

async function select(id) {
  const current = sinceConnect();
  selectedId = id;
  unread.delete(id);
  attachments = [];
  catalog = null;
  store('selectedWorkspace', id);
  await loadWorkspaceExtras(current);
  if (!current()) return;
  render();
}

// The settings fields. A field that has the focus, or that the user changed since it was last
// filled, is left as it is: a redraw (a notice, a model download's progress) must not wipe an
// edit that is not saved yet. "Enregistrer" and closing the menu end that.
const SETTINGS_FIELDS = ['language', 'pc-name', 'claude-profile', 'server-url'];
const settingsEdited = new Set();
const settingsMenu = $('settings-save').closest('details');

for (const id of SETTINGS_FIELDS) {
  for (const type of ['input', 'change']) $(id).addEventListener(type, () => settingsEdited.add(id));
}

settingsMenu.addEventListener('toggle', () => {
  if (settingsMenu.open) return;
  settingsEdited.clear();
  if (dir) renderSettings();
});

function fillSetting(id, value) {
  const field = $(id);
  if (field === document.activeElement || settingsEdited.has(id)) return;
  field.value = value;
}

function renderSettings() {
  fillSetting('language', (dir && dir.preferences && dir.preferences.language) || 'fr');
  fillSetting('pc-name', (dir && dir.serverName) || '');
  if (!admin) return;
  const account = pcAccount();
  fillSetting('claude-profile', (account && account.claudeConfigDir) || '');
  fillSetting('server-url', admin.skillsServer || '');
}

$('settings-save').addEventListener('click', async () => {
  if (!dir) return; // nothing to compare with before the first connection
  const local = isLocal();
  try {
    await saveSettings(local);
  } catch (e) {
    // The status line sits in the block for this PC only: another PC's failure goes to the alert.
    if (local) $('server-state').textContent = String(e);
    else fail(e);
    return;
  }
  settingsEdited.clear();
  await refresh();
});

// Each step waits for the one before; the first failure ends the save.
async function saveSettings(local) {
  const language = $('language').value;
  if (language !== ((dir.preferences && dir.preferences.language) || 'fr')) {
    await rpc('preferences.setLanguage', { language });
  }
  const pcName = $('pc-name').value;
  if (pcName.trim() !== '' && pcName !== dir.serverName) await rpc('pc.rename', { name: pcName.trim() });
  if (!local) return;
  const account = pcAccount();
  const profile = $('claude-profile').value.trim() || null;
  if (account && profile !== (account.claudeConfigDir ?? null)) {
    await invoke('set_claude_profile', { accountId: account.id, dir: profile });
  }
  const url = $('server-url').value.trim();
  const token = $('server-token').value;
  if (url !== ((admin && admin.skillsServer) || '') || token !== '') {
    const state = $('server-state');
    state.textContent = 'Connexion au serveur…';
    state.textContent = await invoke('set_skills_server', { url, token });
    $('server-token').value = '';
    loadSpaces(); // the PCs reachable through the server may have changed
  }
}

$('server-sync').addEventListener('click', async () => {
  const state = $('server-state');
  state.textContent = 'Synchronisation…';
  try {
    state.textContent = await invoke('sync_skills');
  } catch (e) {
    state.textContent = String(e);
  }
});

// A found update comes back as the shell's announcement; nothing else shows.
$('check-update').addEventListener('click', () => invoke('check_for_update').catch(() => {}));

// A token count in short form, with a decimal point: 999, 1.0 k, 64.5 k, 1.4 M.
function fmt(n) {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)} M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)} k`;
  return String(n);
}

// The known quotas of the workspace's account, or of this PC's account without a workspace.
function limitsOf(ws) {
  const account = ws ? ws.accountId : (pcAccount() || {}).id;
  const list = dir && dir.limits ? dir.limits[account] : undefined;
  return Array.isArray(list) ? list.filter((q) => q && typeof q.utilization === 'number') : [];
}

const quotaLevel = (share) => (share <= 5 ? 'full' : share <= 25 ? 'warn' : '');
const withLevel = (cls, share) => `${cls} ${quotaLevel(share)}`.trim();

function fill(share) {
  const inner = el('div');
  inner.style.width = `${share}%`;
  return inner;
}

function renderBudget() {
  const budget = $('budget');
  const quotas = limitsOf(selected());
  if (quotas.length === 0) {
    budget.className = 'budget';
    budget.replaceChildren(el('span', 'label', 'Budget Claude : inconnu'));
    return;
  }
  const tightest = quotas.reduce((a, q) => (q.utilization > a.utilization ? q : a));
  const share = Math.max(0, Math.round(100 * (1 - tightest.utilization)));
  const bar = el('div', 'bar');
  bar.append(fill(share));
  budget.className = withLevel('budget', share);
  budget.replaceChildren(
    el('span', 'label', 'Claude restant'),
    el('b', '', String(share)),
    ' %',
    bar,
    el('span', 'label', `sur ${limitLabel(tightest.kind)}`),
  );
}

const RESET_TIME = new Intl.DateTimeFormat('fr-FR', { weekday: 'short', hour: '2-digit', minute: '2-digit' });

function quotaBlock(quota) {
  // Rounded from the used share, unlike the top bar: at a half percent the two differ by one.
  const share = Math.max(0, 100 - Math.round(100 * quota.utilization));
  const block = el('div', withLevel('quota', share));
  const row = el('div', 'row');
  row.append(el('span', '', `Fenêtre ${limitLabel(quota.kind)}`), el('b', '', `${share} % restant`));
  const meter = el('div', withLevel('meter', share));
  meter.append(fill(share));
  block.append(row, meter);
  if (quota.resetsAt !== null && quota.resetsAt !== undefined) {
    block.append(el('div', 'reset', `se renouvelle ${RESET_TIME.format(new Date(quota.resetsAt * 1000))}`));
  }
  return block;
}

const spent = (u) => (u ? (u.inputTokens || 0) + (u.cacheReadTokens || 0) + (u.cacheCreationTokens || 0) + (u.outputTokens || 0) : 0);

function spendRows(ws) {
  const usage = ws.usage || {};
  const team = Array.isArray(ws.team) ? ws.team : [];
  const ranked = [...team].sort((a, b) => spent(usage[b.id]) - spent(usage[a.id])).slice(0, 6);
  return ranked.filter((member) => usage[member.id]).map((member) => {
    const u = usage[member.id];
    const turns = u.turns || 0;
    const row = el('div', 'spend');
    const read = (u.inputTokens || 0) + (u.cacheReadTokens || 0) + (u.cacheCreationTokens || 0);
    row.append(
      el('span', '', `${member.name} · ${turns} échange${turns > 1 ? 's' : ''}`),
      el('b', '', `${fmt(read)} ↑ ${fmt(u.outputTokens || 0)} ↓`),
    );
    return row;
  });
}

function renderUsage(ws) {
  const quotas = limitsOf(ws);
  const blocks = quotas.length > 0
    ? quotas.map(quotaBlock)
    : [el('div', 'empty', 'Quotas inconnus : Claude n\'a pas encore répondu.')];
  $('usage').replaceChildren(...blocks, ...(ws ? spendRows(ws) : []));
}

function renderPairing() {
  if (!admin) return;
  const hosts = Array.isArray(admin.hosts) ? admin.hosts : [];
  $('hosts').replaceChildren(...(hosts.length > 0 ? hosts.map(hostItem) : [el('li', 'empty-row', NO_ADDRESS)]));
  const devices = Array.isArray(admin.devices) ? admin.devices : [];
  $('devices').replaceChildren(...(devices.length > 0 ? devices.map(deviceItem) : [el('li', 'empty-row', 'Aucun')]));
  $('fingerprint').textContent = admin.fingerprint || '';
}

const NO_ADDRESS = 'Aucune adresse réseau : le téléphone devra être sur le même réseau que ce PC, ou passer par le serveur Pelko.';

function hostItem(host) {
  const item = el('li', '', `${host.ip}:${admin.port}`);
  item.append(el('span', 'tag', host.tailscale ? 'Tailscale' : host.interface));
  return item;
}

function deviceItem(device) {
  const item = el('li');
  const revoke = el('button', 'link', 'Révoquer');
  revoke.type = 'button';
  revoke.addEventListener('click', () => invoke('revoke_device', { deviceId: device.id }).then(() => refresh(), fail));
  item.append(el('span', '', device.name), revoke);
  return item;
}

// Puts a fresh one-time code in the dialog; false when it could not be had. A code that is not
// an SVG leaves the box empty rather than showing a spent one.
async function showQr(current = () => true) {
  let markup;
  try {
    markup = await invoke('get_qr');
  } catch {
    return false;
  }
  if (!current()) return false;
  if (!putSvg($('qr'), markup)) $('qr').replaceChildren();
  return true;
}

$('show-pairing').addEventListener('click', async () => {
  if (await showQr()) $('pairing').classList.remove('hidden');
});

$('close-pairing').addEventListener('click', () => $('pairing').classList.add('hidden'));

// ---- Workspace view, approvals, activity and security ----------------------------------------

// The panels of each tab; the Discussion tab shows the clearing panel while a new discussion is
// being prepared.
const TAB_PANELS = {
  point: ['point'],
  chat: ['messages', 'composer'],
  activity: ['activity'],
  team: ['team'],
  reports: ['reports'],
  agenda: ['agenda'],
  ui: ['custom-ui'],
};
const PANELS = ['point', 'team', 'reports', 'agenda', 'custom-ui', 'messages', 'activity', 'clearing', 'composer'];

// The active tab's own renderer; the two feeds are rebuilt whatever the tab.
const TAB_RENDERERS = {
  point: (ws) => renderPoint(ws),
  team: (ws) => renderTeam(ws),
  reports: (ws) => renderReports(ws),
  agenda: (ws) => Agenda.render(ws),
  ui: (ws) => loadUi(ws),
};

const chefName = (ws) => (chefOf(ws) || {}).name;

function panelsShown(ws) {
  if (!ws || !ws.available) return [];
  if (tab === 'chat' && clearing.has(ws.id)) return ['clearing'];
  return TAB_PANELS[tab] || [];
}

function renderWorkspace() {
  const ws = selected();
  const shown = Boolean(ws && ws.available);
  $('ws-header').classList.toggle('hidden', !shown);
  $('no-workspace').classList.toggle('hidden', Boolean(ws));
  const visible = panelsShown(ws);
  for (const id of PANELS) $(id).classList.toggle('hidden', !visible.includes(id));
  if (ws) $('clearing-text').textContent = `${chefName(ws) || 'La cheffe'} rédige le compte rendu…`;
  for (const button of document.querySelectorAll('.tab')) button.classList.toggle('active', button.dataset.tab === tab);
  renderNow(ws);
  renderUsage(ws);
  // Drawn for any selection, so that rows of a workspace left behind never stay on screen.
  renderApprovals();
  if (!shown) return;
  showWhole('ws-name', ws.name);
  renderSandbox(ws);
  showWhole('ws-path', ws.path);
  const chef = chefName(ws);
  $('input').placeholder = chef ? `Écrire à ${chef}…` : 'Écrire à la cheffe de projet…';
  renderActivity(ws);
  if (Object.hasOwn(TAB_RENDERERS, tab)) TAB_RENDERERS[tab](ws);
  renderAttachments();
  rebuildFeeds(ws);
}

// The header's texts end in an ellipsis when the window is narrow: the tooltip holds the whole.
function showWhole(id, text) {
  const node = $(id);
  node.textContent = text;
  node.title = text;
}

function renderSandbox(ws) {
  const badge = $('ws-sandbox');
  const policy = ws.policy || {};
  const support = dir.sandbox || {};
  let look;
  if (policy.sandbox !== true) {
    look = ['sans bac à sable', 'sandbox off', 'Bac à sable désactivé dans Sécurité : les agents voient tout le PC.'];
  } else if (support.available === true) {
    look = ['bac à sable', 'sandbox on', 'Les agents ne voient que ce projet.'];
  } else {
    look = ['bac à sable indisponible', 'sandbox off', `Aucun agent ne démarre : ${support.reason || ''}`];
  }
  [badge.textContent, badge.className, badge.title] = look;
}

const stateOf = (ws, agentId) => {
  const status = (ws.agentStates || {})[agentId];
  return status && typeof status === 'object' ? status : { state: 'stopped' };
};
const membersIn = (ws, state) => (Array.isArray(ws.team) ? ws.team : []).filter((m) => stateOf(ws, m.id).state === state);

function renderActivity(ws) {
  const working = membersIn(ws, 'working');
  $('ws-activity').classList.toggle('working', working.length > 0);
  showWhole('ws-activity', working.length > 0 ? `${working.map((m) => m.name).join(', ')} au travail` : '');
  $('ws-stop').classList.toggle('hidden', working.length === 0);
}

// The ticket an agent is on: the first in progress that it reviews (not yet reviewed), or that
// it does when nobody reviews it.
function ticketOf(ws, agentId) {
  const tasks = Array.isArray(ws.tasks) ? ws.tasks : [];
  return tasks.find((t) => t.status === 'inProgress'
    && (t.reviewer ? t.reviewer === agentId && !t.review : t.assignee === agentId));
}

const pendingOf = (workspaceId) => approvalsOf().filter((a) => a.workspaceId === workspaceId);

function renderApprovals() {
  $('approvals').replaceChildren(...pendingOf(selectedId).map((approval) => {
    const row = el('div', 'approval');
    const what = el('div', 'what');
    what.append(el('b', '', `${approval.agentName} demande l'autorisation`), el('code', '', approval.summary));
    // The row leaves when the PC's "approval.resolved" comes back, not on click.
    const answer = (allow) => rpc('approval.answer', { id: approval.id, allow }).catch(fail);
    const refuse = el('button', '', 'Refuser');
    const allow = el('button', 'primary', 'Autoriser');
    refuse.type = 'button';
    allow.type = 'button';
    refuse.addEventListener('click', () => answer(false));
    allow.addEventListener('click', () => answer(true));
    row.append(what, refuse, allow);
    return row;
  }));
}

function nowItem(ws, cls, agentId, name, ...lines) {
  const item = el('div', cls);
  item.append(portrait(ws, agentId, 'small'), el('div', 'name', name), ...lines);
  return item;
}

function workingItem(ws, member) {
  const status = stateOf(ws, member.id);
  const ticket = ticketOf(ws, member.id);
  const lines = [];
  if (ticket) {
    const title = String(ticket.title || '').replace(/^Interface: /, '');
    lines.push(el('div', 'ticket-ref', `${ticket.id} ${ticket.reviewer ? 'relecture · ' : ''}${title}`));
  }
  lines.push(el('div', 'detail', status.detail || 'travaille'));
  return nowItem(ws, 'now-item', member.id, member.name, ...lines);
}

// The rail's "En ce moment": what waits for the user, who works, who is in error.
function renderNow(ws) {
  if (!ws) {
    $('now').replaceChildren(el('div', 'empty', ''));
    return;
  }
  const items = [
    ...pendingOf(ws.id).map((a) => nowItem(ws, 'now-item approval', a.agentId, `${a.agentName} attend votre accord`, el('div', 'detail', a.summary))),
    ...membersIn(ws, 'working').map((m) => workingItem(ws, m)),
    ...membersIn(ws, 'error').map((m) => nowItem(ws, 'now-item approval', m.id, `${m.name} est en erreur`, el('div', 'detail', stateOf(ws, m.id).detail || ''))),
  ];
  $('now').replaceChildren(...(items.length > 0 ? items : [el('div', 'empty', 'Personne ne travaille en ce moment.')]));
}

function scrollToEnd(feed) {
  feed.scrollTop = feed.scrollHeight;
}

for (const button of document.querySelectorAll('.tab')) {
  button.addEventListener('click', () => {
    tab = button.dataset.tab;
    store('tab', tab);
    renderWorkspace();
    if (tab === 'chat') scrollToEnd($('messages'));
    if (tab === 'activity') scrollToEnd($('activity'));
  });
}

function closeMenu(button) {
  const menu = button.closest('details');
  if (menu) menu.open = false;
}

$('ws-rename').addEventListener('click', () => {
  closeMenu($('ws-rename'));
  const label = document.querySelector('.project.active .name');
  const ws = selected();
  if (label && ws) renameWorkspace(label, ws);
});

$('ws-remove').addEventListener('click', async () => {
  closeMenu($('ws-remove'));
  try {
    await invoke('remove_workspace', { workspaceId: selectedId });
  } catch (e) {
    fail(e);
    return;
  }
  selectedId = null;
  await refresh();
});

const asLines = (list) => (Array.isArray(list) ? list.join('\n') : '');
const readLines = (id) => $(id).value.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');

$('ws-security').addEventListener('click', () => {
  const ws = selected();
  if (!ws) return;
  closeMenu($('ws-security'));
  const policy = ws.policy || {};
  const support = dir.sandbox || {};
  $('sec-sudo').value = policy.sudo || (policy.allowSudo ? 'allow' : 'deny');
  $('sec-ask').value = asLines(policy.askBefore);
  $('sec-forbidden').value = asLines(policy.forbidden);
  $('sec-checks').value = asLines(policy.checks);
  $('sec-parallel').value = String(policy.parallel ?? 2);
  $('sec-sandbox').checked = policy.sandbox !== false;
  $('sec-sandbox').disabled = support.available !== true;
  $('sec-sandbox-state').textContent = support.available === true
    ? 'Les agents ne voient que ce projet, les outils de compilation et Claude ; le reste du PC leur est caché.'
    : `Indisponible sur ce PC : ${support.reason || ''}. Le garde-fou de Pelko reste actif.`;
  $('security').classList.remove('hidden');
});

$('close-security').addEventListener('click', () => $('security').classList.add('hidden'));

$('security-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const ws = selected();
  if (!ws) return;
  const parallel = $('sec-parallel').valueAsNumber;
  const policy = {
    ...ws.policy,
    allowSudo: false,
    sudo: $('sec-sudo').value,
    askBefore: readLines('sec-ask'),
    forbidden: readLines('sec-forbidden'),
    checks: readLines('sec-checks'),
    parallel: Number.isNaN(parallel) ? 1 : Math.max(1, parallel),
    sandbox: $('sec-sandbox').checked, // a disabled box keeps the state it opened with
  };
  try {
    await rpc('workspace.setPolicy', { workspaceId: ws.id, policy });
  } catch (err) {
    fail(err);
  }
  // Either way the badge and the next opening show the policy as the PC holds it.
  $('security').classList.add('hidden');
  await refresh();
});

// ---- Board and reports -----------------------------------------------------------------------

const COLUMNS = [
  { title: 'À faire', status: 'todo', limit: 50 },
  { title: 'En cours', status: 'inProgress', limit: 50 },
  { title: 'À valider', status: 'review', limit: 50 },
  { title: 'Bloqué', status: 'failed', limit: 50 },
  { title: 'Fait', status: 'done', limit: 8 },
];

const COUNTERS = [
  ['todo', 'à faire'],
  ['inProgress', 'en cours'],
  ['review', 'à valider'],
  ['failed', 'bloqués'],
  ['done', 'faits'],
];

const HOUR_MINUTE = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });

const tasksOf = (ws) => (Array.isArray(ws.tasks) ? ws.tasks : []);
const memberOf = (ws, agentId) => (Array.isArray(ws.team) ? ws.team.find((m) => m.id === agentId) : undefined);

function renderPoint(ws) {
  if (tab !== 'point' || !ws) return;
  const board = points.get(ws.id) || null;
  $('point').replaceChildren(bossBlock(ws, board), counters(ws, board), columns(ws));
}

function bossBlock(ws, board) {
  const boss = el('div', 'boss');
  const words = el('div');
  const summary = board && board.summary;
  words.append(
    el('div', 'who', summaryAuthor(ws, board)),
    summary
      ? el('div', 'said', summary.text)
      : el('div', 'said empty', 'Pas encore de résumé : il arrivera avec le prochain événement.'),
  );
  boss.append(portrait(ws, 'chef'), words);
  return boss;
}

function counters(ws, board) {
  const tasks = tasksOf(ws);
  const block = el('div', 'summary');
  for (const [status, label] of COUNTERS) {
    const chip = el('span', `stat ${status}`);
    chip.append(el('b', '', String(tasks.filter((t) => t.status === status).length)), ` ${label}`);
    block.append(chip);
  }
  const update = el('button', 'ghost point-updated', board ? `mis à jour ${ago(board.updatedAt)}` : 'actualiser');
  update.type = 'button';
  update.addEventListener('click', () => reloadBoard(ws.id));
  block.append(update);
  return block;
}

function columns(ws) {
  const newestFirst = [...tasksOf(ws)].reverse();
  const board = el('div', 'board');
  for (const column of COLUMNS) {
    const cards = newestFirst.filter((t) => t.status === column.status).slice(0, column.limit);
    const block = el('div', `column ${column.status}`);
    const heading = el('h3', '', column.title);
    heading.append(el('span', 'count', String(cards.length)));
    block.append(heading, ...cards.map((t) => ticketCard(ws, t)));
    board.append(block);
  }
  return board;
}

// Both reads, one after the other; a failure leaves the board as it was, without a message.
async function reloadBoard(workspaceId) {
  const current = sinceConnect();
  try {
    const board = await rpc('point.get', { workspaceId });
    if (!current()) return;
    points.set(workspaceId, board);
    const memory = await rpc('memory.get', { workspaceId });
    if (!current()) return;
    memories.set(workspaceId, memory);
  } catch {
    return;
  }
  if (workspaceId === selectedId) renderPoint(selected());
}

function ticketCard(ws, task) {
  const card = el('div', `ticket ${task.status}`);
  const member = memberOf(ws, task.assignee);
  const head = el('div', 'ticket-head');
  head.append(el('span', 'key', task.id));
  if (member) head.append(portrait(ws, member.id, 'small'));
  card.append(
    head,
    el('div', 'ticket-title', String(task.title || '').replace(/^Interface: /, '🎨 ')),
    el('div', 'ticket-who', member ? member.name : 'non assigné'),
  );
  const eta = ticketEta(task);
  if (eta) {
    card.classList.toggle('late', eta.late);
    card.append(el('div', 'eta', eta.text));
  }
  card.append(el('div', 'ticket-body', task.report || task.brief || ''));
  card.addEventListener('click', () => card.classList.toggle('open'));
  return card;
}

// {text, late}, or null without an estimate.
function ticketEta(task) {
  const minutes = task.estimateMinutes;
  if (!minutes) return null;
  const duration = minutes < 60
    ? `${minutes} min`
    : `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, '0')}`;
  if (task.status !== 'inProgress' || !task.startedAt) return { text: `≈ ${duration}`, late: false };
  const end = task.startedAt + minutes * 60_000;
  const late = Date.now() > end;
  return { text: `≈ ${duration} · prévu pour ${HOUR_MINUTE.format(end)}${late ? ' (en retard)' : ''}`, late };
}

function ago(ms) {
  const minutes = Math.floor((Date.now() - ms) / 60_000);
  if (minutes < 1) return 'à l\'instant';
  if (minutes < 60) return `il y a ${minutes} min`;
  if (minutes < 1440) return `il y a ${Math.floor(minutes / 60)} h`;
  return `le ${new Date(ms).toLocaleDateString('fr-FR')}`;
}

function summaryAuthor(ws, board) {
  const name = chefName(ws) || 'La cheffe';
  return board && board.summary ? `${name} · ${ago(board.summary.at)}` : name;
}

function renderReports(ws) {
  const memory = memories.get(ws.id) || {};
  const reports = Array.isArray(memory.reports) ? memory.reports : [];
  const decisions = Array.isArray(memory.decisions) ? memory.decisions : [];
  $('reports').replaceChildren(
    stack('Comptes rendus', reports.map(reportCard),
      'Pas encore de compte rendu. La cheffe en écrit un à chaque étape et avant une nouvelle discussion.'),
    stack('Décisions actées', decisions.map(decisionCard), 'Aucune décision pour l\'instant.'),
  );
}

function stack(title, cards, emptyText) {
  const block = el('div', 'stack');
  block.append(el('div', 'section-title', title), ...(cards.length > 0 ? cards : [el('div', 'empty', emptyText)]));
  return block;
}

// The newest report shows open; the others wait behind "Lire".
function reportCard(report, index) {
  const card = el('div', 'card');
  const text = el('div', 'text', report.content);
  card.append(el('div', 'date', report.date), el('h3', '', report.title));
  if (index === 0) {
    card.append(text);
  } else {
    const more = el('details');
    more.append(el('summary', '', 'Lire'), text);
    card.append(more);
  }
  return card;
}

function decisionCard(line) {
  const { date, text, why } = parseDecision(String(line));
  const card = el('div', 'card');
  if (date) card.append(el('div', 'date', date));
  card.append(el('div', 'text', text));
  if (why) card.append(el('div', 'why', why));
  return card;
}

// "2026-10-13 — text (pourquoi : reason)", in French or English ("why:"), the dash an em dash
// or a hyphen; a line that does not start with a date is all text.
function parseDecision(line) {
  const head = /^(\d{4}-\d{2}-\d{2})\s*[—-]\s*/.exec(line);
  if (!head) return { date: null, text: line, why: null };
  const rest = line.slice(head[0].length);
  const body = rest.trimEnd();
  if (body.endsWith(')')) {
    const reason = /\((?:why|pourquoi)\s*:\s*/i.exec(body); // the earliest: it runs to the end
    if (reason) {
      return {
        date: head[1],
        text: body.slice(0, reason.index).trimEnd(),
        why: body.slice(reason.index + reason[0].length, -1),
      };
    }
  }
  return { date: head[1], text: rest, why: null };
}

// Relative times and late marks stay current while the board is shown.
setInterval(() => {
  const ws = selected();
  if (tab === 'point' && ws && !document.hidden) renderPoint(ws);
}, 60_000);

// ---- Team, hiring and shared skills ----------------------------------------------------------

const STATE_LABEL = { working: 'travaille', idle: 'disponible', stopped: 'en veille', error: 'en erreur' };

const DEPARTMENTS = [
  ['direction', 'Direction'],
  ['tech', 'Technique'],
  ['business', 'Business'],
  ['custom', 'Personnalisés'],
];

let editingSkill = null;

const teamOf = (ws) => (Array.isArray(ws.team) ? ws.team : []);
const totalOf = (ws, agent) => spent((ws.usage || {})[agent.id]);
// Highest token total first; the sort is stable, so ties keep team order.
const byTotal = (ws, members) => [...members].sort((a, b) => totalOf(ws, b) - totalOf(ws, a));
const firstSkill = (agent) => (Array.isArray(agent.skills) && agent.skills.length > 0 ? agent.skills[0] : agent.id);

// A controller reviewing a trade's work sits in that trade's group.
function skillFamily(agent) {
  return firstSkill(agent).replace(/-review$/, '-dev');
}

const TITLE_WORD = /^(expert|experte|ingénieur|ingénieure|contrôleur|contrôleuse|designer|responsable|technicien|rédacteur|assistant)\s+/i;
const TITLE_LINK = /^(de |d'|du |des |en )/i;

function skillLabel(family, members) {
  const reference = members.find((m) => !firstSkill(m).endsWith('-review')) || members[0];
  return String(reference.role || '').replace(TITLE_WORD, '').replace(TITLE_LINK, '');
}

function renderTeam(ws) {
  const org = $('org');
  org.replaceChildren();
  const team = teamOf(ws);
  for (const lead of byTotal(ws, team.filter((m) => !m.reportsTo))) {
    const row = el('div', 'lead-row');
    row.append(agentCard(ws, lead, true));
    org.append(row);
  }
  const groups = new Map();
  for (const member of team.filter((m) => m.reportsTo)) {
    const family = skillFamily(member);
    if (!groups.has(family)) groups.set(family, []);
    groups.get(family).push(member);
  }
  const best = (members) => Math.max(...members.map((m) => totalOf(ws, m)));
  const ordered = [...groups.entries()].sort((a, b) => best(b[1]) - best(a[1]));
  for (const [family, members] of ordered) {
    const group = el('div', 'skill-group');
    const working = members.filter((m) => stateOf(ws, m.id).state === 'working').length;
    const head = el('h4', '', skillLabel(family, members));
    head.append(el('span', 'count', working > 0 ? `${working}/${members.length} au travail` : String(members.length)));
    group.append(head, ...byTotal(ws, members).map((m) => agentCard(ws, m, false)));
    org.append(group);
  }
  renderCatalog(ws);
}

function agentCard(ws, agent, lead) {
  const card = el('div', lead ? 'agent lead' : 'agent');
  const body = el('div', 'agent-text');
  body.append(el('div', 'name', agent.name), el('div', 'role', agent.role));
  const ticket = ticketOf(ws, agent.id);
  if (ticket) {
    const title = String(ticket.title || '').replace(/^Interface: /, '🎨 ');
    body.append(el('div', 'running', `▶ ${ticket.id} ${ticket.reviewer ? 'relecture · ' : ''}${title}`));
  }
  const u = (ws.usage || {})[agent.id];
  if (u) {
    const input = (u.inputTokens || 0) + (u.cacheReadTokens || 0) + (u.cacheCreationTokens || 0);
    body.append(el('div', 'tokens', `${fmt(input)} ↑ ${fmt(u.outputTokens || 0)} ↓`));
  }
  const state = stateOf(ws, agent.id).state;
  const dot = el('span', `dot ${state}`);
  dot.title = Object.hasOwn(STATE_LABEL, state) ? STATE_LABEL[state] : state;
  card.append(portrait(ws, agent.id), body, el('div', 'model', agent.model), dot);
  card.addEventListener('click', () => openEditor(ws, agent));
  return card;
}

function openEditor(ws, agent) {
  editing = { ws, agent };
  $('agent-portrait').replaceChildren(...portrait(ws, agent.id, 'big').childNodes);
  $('agent-name').value = agent.name || '';
  $('agent-role').value = agent.role || '';
  $('agent-model').value = agent.model || '';
  $('agent-remove').classList.toggle('hidden', agent.id === 'chef');
  $('agent-editor').classList.remove('hidden');
  $('agent-name').focus();
}

// Whatever the answer, the editor closes and the directory is read again, so the chart shows
// the member as the PC holds it (and a new first name brings its new face).
async function endEdit(work) {
  try {
    await work();
  } catch (e) {
    fail(e);
  }
  $('agent-editor').classList.add('hidden');
  await refresh();
}

$('agent-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const { ws, agent } = editing;
  endEdit(() => rpc('agent.update', {
    workspaceId: ws.id, agentId: agent.id, name: $('agent-name').value, role: $('agent-role').value, model: $('agent-model').value,
  }));
});

$('agent-remove').addEventListener('click', () => {
  const { ws, agent } = editing;
  if (!confirm(`Retirer ${agent.name} de l'équipe ?`)) return;
  endEdit(() => rpc('agent.remove', { workspaceId: ws.id, agentId: agent.id }));
});

$('close-agent').addEventListener('click', () => $('agent-editor').classList.add('hidden'));

$('hire-open').addEventListener('click', async () => {
  const ws = selected();
  if (!ws) return;
  if (catalog === null) {
    try {
      catalog = await rpc('skills.list', { workspaceId: ws.id });
    } catch (e) {
      fail(e);
    }
  } else {
    catalog = null;
  }
  renderCatalog(ws);
});

function renderCatalog(ws) {
  const box = $('catalog');
  box.classList.toggle('hidden', catalog === null);
  $('hire-open').textContent = catalog === null ? 'Recruter' : 'Fermer le catalogue';
  box.replaceChildren();
  if (catalog === null) return;
  const rows = Array.isArray(catalog) ? catalog : [];
  for (const [department, heading] of DEPARTMENTS) {
    const mine = rows.filter((row) => row.department === department);
    if (mine.length === 0) continue;
    box.append(el('h4', '', heading), ...mine.map((row) => jobRow(ws, row)));
  }
}

function jobRow(ws, row) {
  const job = el('div', 'job');
  job.title = `Recruter (modèle ${row.model})`;
  job.append(el('span', 'avatar', row.avatar), el('span', 'job-role', row.role));
  if (row.suggested) job.append(el('span', 'suggested', 'pour ce projet'));
  if (row.name === undefined || row.name === null) {
    const pen = el('button', 'edit', '✎');
    pen.type = 'button';
    pen.title = 'Voir et modifier la méthode (partagée par tous les projets)';
    pen.addEventListener('click', (e) => {
      e.stopPropagation();
      openSkill(row);
    });
    job.append(pen);
  }
  job.addEventListener('click', async () => {
    catalog = null;
    renderCatalog(ws);
    try {
      await rpc('agent.hire', { workspaceId: ws.id, skill: row.id });
    } catch (e) {
      fail(e);
    }
    await refresh();
  });
  return job;
}

const PUBLISHED = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short', timeStyle: 'short' });

async function openSkill(row) {
  editingSkill = row.id;
  $('skill-title').textContent = `${row.avatar} ${row.role} — ${row.id}`;
  $('skill-state').textContent = '';
  try {
    await renderSkill();
  } catch (_) {
    // The editor simply does not open: nothing to read it from.
    return;
  }
  $('skill-editor').classList.remove('hidden');
}

async function renderSkill() {
  const skill = editingSkill;
  const answer = await rpc('skills.versions', { skill });
  $('skill-text').value = answer && typeof answer.text === 'string' ? answer.text : '';
  const list = $('skill-versions');
  list.replaceChildren();
  for (const v of Array.isArray(answer && answer.versions) ? answer.versions : []) {
    const b = el('button', v.current ? 'current' : '', `v${v.version}${v.current ? ' · en cours' : ''}`);
    b.type = 'button';
    b.title = `${PUBLISHED.format(new Date(v.publishedAt))} · ${v.bytes} o`;
    if (!v.current) b.addEventListener('click', () => rollbackSkill(skill, v.version));
    list.append(b);
  }
}

async function rollbackSkill(skill, version) {
  try {
    await rpc('skills.rollback', { skill, version });
    $('skill-state').textContent = `Version ${version} rétablie. Les experts au repos la prennent au prochain message.`;
  } catch (e) {
    fail(e);
  }
  try {
    await renderSkill();
  } catch (e) {
    fail(e);
  }
}

$('skill-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  try {
    const answer = await rpc('skills.publish', { skill: editingSkill, instructions: $('skill-text').value });
    $('skill-state').textContent = `Publié : version ${answer.version}, partagée par tous les projets.`;
    await renderSkill();
  } catch (err) {
    fail(err);
  }
});

$('close-skill').addEventListener('click', () => $('skill-editor').classList.add('hidden'));

// ---- Discussion and composer -----------------------------------------------------------------

const TASK_LABEL = {
  todo: 'planifié pour',
  inProgress: 'confié à',
  review: 'à valider —',
  done: 'terminé —',
  failed: 'bloqué —',
  cancelled: 'annulé —',
};

// Labels that only lead to the person: with nobody assigned, the line ends at the title.
const TO_SOMEONE = new Set(['todo', 'inProgress']);

function taskLine(task, assigneeName) {
  const label = Object.hasOwn(TASK_LABEL, task.status) ? TASK_LABEL[task.status] : task.status;
  if (assigneeName) return `${task.id} ${task.title} : ${label} ${assigneeName}`;
  if (TO_SOMEONE.has(task.status)) return `${task.id} ${task.title}`;
  return `${task.id} ${task.title} : ${String(label).replace(/ —$/, '')}`;
}

// The ids each feed shows: an event is never placed twice (the backlog repeated live).
const placed = { messages: new Set(), activity: new Set() };

const isActivity = (event) => event.kind === 'agent.tool' || event.kind === 'task.updated'
  || (event.kind === 'chat.message' && event.authorId === 'system');

const clock = (ms) => (ms ? HOUR_MINUTE.format(ms) : '');

// An inbox copy is named with its upload time and a hyphen before the picked name.
const fileName = (path) => String(path).split('/').pop().replace(/^\d+-/, '');

function chip(text) {
  return el('span', 'chip', `📎 ${text}`);
}

function bubble(event, cls) {
  const box = el('div', cls);
  const author = el('div', 'author');
  author.append(el('span', 'who', event.authorName), el('span', 'when', clock(event.ts)));
  box.append(author, el('div', 'body', event.text));
  if (Array.isArray(event.attachments) && event.attachments.length > 0) {
    const files = el('div', 'files');
    files.append(...event.attachments.map((path) => chip(fileName(path))));
    box.append(files);
  }
  return box;
}

function agentRow(agentId, box) {
  const ws = selected();
  const row = el('div', 'msg-row');
  row.append(ws ? portrait(ws, agentId, 'small') : el('div', 'portrait small'), box);
  return row;
}

// What an event adds to its feed, or null.
function eventNode(event) {
  switch (event.kind) {
    case 'chat.message':
      if (event.authorId === 'system') return el('div', 'system', event.text);
      if (event.authorId === 'user') return bubble(event, 'msg user');
      return agentRow(event.authorId, bubble(event, 'msg'));
    case 'agent.tool':
      return toolGroup(event);
    case 'chat.reset':
      return el('div', 'system', `Nouvelle discussion avec ${event.agentName}`);
    case 'task.updated':
      return el('div', 'system', taskLine(event.task || {}, event.assigneeName));
    default:
      return null;
  }
}

let batching = false; // a rebuild scrolls once, at its end, and its rows do not rise

function appendEvent(event) {
  const name = isActivity(event) ? 'activity' : 'messages';
  if (placed[name].has(event.id)) return;
  const feed = $(name);
  if (event.kind === 'chat.message' && event.streamId !== undefined && drafts.has(event.streamId)) {
    drafts.get(event.streamId).node.remove();
    drafts.delete(event.streamId);
  }
  const joined = event.kind === 'agent.tool' && joinToolGroup(feed, event);
  const node = joined ? null : eventNode(event);
  if (!joined && !node) return;
  placed[name].add(event.id);
  if (node) {
    node.dataset.id = event.id;
    if (batching) node.classList.add('settled');
    feed.append(node);
  }
  if (!batching) scrollToEnd(feed);
}

const toolText = (event) => `${event.tool} ${event.detail ?? ''}`;

function toolLine(event) {
  const line = el('div', 'tool-line', toolText(event));
  line.dataset.id = event.id;
  return line;
}

// Consecutive actions of one agent share a collapsible group: the action joins the feed's last
// group when that group is the same agent's. False when it starts a group of its own.
function joinToolGroup(feed, event) {
  const last = feed.lastElementChild;
  if (!last || !last.matches('details.actions') || last.dataset.agent !== String(event.agentId)) return false;
  const count = Number(last.dataset.count) + 1;
  last.dataset.count = count;
  last.querySelector('.tool-last').textContent = toolText(event);
  last.querySelector('.tool-count').textContent = `${count} actions`;
  last.append(toolLine(event));
  return true;
}

function toolGroup(event) {
  const group = el('details', 'actions');
  group.dataset.agent = event.agentId;
  group.dataset.count = 1;
  const summary = el('summary');
  summary.append(el('span', 'tool-agent', event.agentName), el('span', 'tool-last', toolText(event)), el('span', 'tool-count', '1 action'));
  group.append(summary, toolLine(event));
  return group;
}

// A piece of a reply being streamed grows its draft, made on the first piece.
function appendDelta(delta) {
  let draft = drafts.get(delta.streamId);
  if (!draft) {
    const box = el('div', 'msg draft');
    const author = el('div', 'author');
    author.append(el('span', 'who', delta.agentName), el('span', 'when', 'écrit…'));
    const body = el('div', 'body');
    body.append(document.createTextNode(''));
    box.append(author, body);
    draft = { node: agentRow(delta.agentId, box), text: '', workspaceId: delta.workspaceId, agentId: delta.agentId };
    draft.body = body.firstChild;
    drafts.set(delta.streamId, draft);
    $('messages').append(draft.node);
  }
  const piece = String(delta.text ?? '');
  draft.text += piece;
  draft.body.appendData(piece);
  scrollToEnd($('messages'));
}

// Both feeds from the log: every activity event, and the discussion from the last reset on.
function rebuildFeeds(ws) {
  $('messages').replaceChildren();
  $('activity').replaceChildren();
  placed.messages.clear();
  placed.activity.clear();
  drafts.clear();
  const log = logs.get(ws.id) || [];
  let lastReset = -1;
  log.forEach((event, i) => {
    if (event.kind === 'chat.reset') lastReset = i;
  });
  const from = Math.max(lastReset, 0);
  batching = true;
  try {
    log.forEach((event, i) => {
      if (isActivity(event) || i >= from) appendEvent(event);
    });
  } finally {
    batching = false;
  }
  scrollToEnd($('messages'));
  scrollToEnd($('activity'));
}

function renderAttachments() {
  $('attachments').replaceChildren(...attachments.map((file) => {
    const item = chip(file.name);
    const remove = el('button', '', '✕');
    remove.type = 'button';
    remove.addEventListener('click', () => {
      attachments = attachments.filter((other) => other !== file); // the uploaded copy stays
      renderAttachments();
    });
    item.append(remove);
    return item;
  }));
}

// Files are read on this PC and uploaded, one after the other, to the PC the window drives.
$('attach').addEventListener('click', async () => {
  let picked;
  try {
    picked = await openDialog({ multiple: true, title: 'Joindre des fichiers' });
  } catch (e) {
    fail(e);
    return;
  }
  if (!picked) return;
  const paths = Array.isArray(picked) ? picked : [picked];
  try {
    const files = await invoke('read_files', { paths });
    for (const file of files) {
      const stored = await rpc('file.upload', { workspaceId: selectedId, name: file.name, data: file.data });
      attachments.push({ path: stored.path, name: file.name });
    }
  } catch (e) {
    fail(e); // what was uploaded stays attached
    return;
  }
  renderAttachments();
});

function resizeInput() {
  const input = $('input');
  input.style.height = '';
  input.style.height = `${input.scrollHeight}px`;
}

// The user's message shows when its event comes back, like the replies. True when it was sent.
async function sendText(text, files = []) {
  try {
    await rpc('chat.send', { workspaceId: selectedId, text, attachments: files });
    return true;
  } catch (e) {
    fail(e);
    return false;
  }
}

$('composer').addEventListener('submit', async (e) => {
  e.preventDefault();
  const input = $('input');
  const text = input.value.trim();
  if (text === '' && attachments.length === 0) return;
  const sent = attachments;
  const to = { space, workspaceId: selectedId };
  attachments = [];
  input.value = '';
  resizeInput();
  renderAttachments();
  if (await sendText(text, sent.map((file) => file.path))) return;
  // A failed send gives the message back, unless the user has moved on.
  if (space !== to.space || selectedId !== to.workspaceId) return;
  if (input.value === '') {
    input.value = text;
    resizeInput();
  }
  attachments = [...sent, ...attachments];
  renderAttachments();
});

$('input').addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
  e.preventDefault();
  $('composer').requestSubmit();
});

$('input').addEventListener('input', resizeInput);

$('ws-stop').addEventListener('click', () => {
  rpc('agent.interrupt', { workspaceId: selectedId, agentId: null }).catch(fail);
});

// The project manager writes its report first; only its "chat.reset" event ends the clearing.
$('ws-clear').addEventListener('click', async () => {
  closeMenu($('ws-clear'));
  const ws = selected();
  if (!ws) return;
  clearing.add(ws.id);
  tab = 'chat'; // for this page only: the stored tab stays
  renderWorkspace();
  try {
    await rpc('chat.reset', { workspaceId: ws.id, agentId: null });
  } catch (e) {
    clearing.delete(ws.id);
    renderWorkspace();
    fail(e);
  }
});

// ---- Custom interface tab --------------------------------------------------------------------

let uiShown = null;   // {workspaceId, url} or {workspaceId, version}; null: the frame shows nothing
let stateTimer = null;
let uiLoads = 0;      // loadUi calls: a call overtaken by a later one applies nothing

const UI_REQUEST = "Je voudrais une interface personnalisée pour ce projet sur mon téléphone : un tableau de bord clair de l'avancement, de l'équipe et des tâches, avec des boutons pour faire le point et arrêter le travail.";
const UI_PUBLISHED = new Intl.DateTimeFormat('fr-FR', { dateStyle: 'short', timeStyle: 'short' });
const uiFrame = $('ui-frame');
const uiStage = document.querySelector('.ui-stage');
const uiBar = document.querySelector('.ui-bar');

// Taking the address away leaves the old document running: the frame is sent to a blank page.
function blankFrame() {
  uiFrame.removeAttribute('srcdoc');
  uiFrame.src = 'about:blank';
}

function pointFrame(address) {
  uiFrame.removeAttribute('srcdoc');
  uiFrame.src = address;
}

// A web application keeps its own origin, so replies and pushes go to that origin only; a
// stored page runs in an opaque origin, which no target can name.
function uiOrigin() {
  if (!uiShown || !uiShown.url) return null;
  try {
    return new URL(uiShown.url).origin;
  } catch (_) {
    return null;
  }
}

function postToUi(message) {
  const target = uiFrame.contentWindow;
  if (!target || !uiShown) return;
  const origin = uiShown.url ? uiOrigin() : '*';
  if (origin) target.postMessage(message, origin);
}

// Stored pages load through the page scheme; another PC's through its own path, which the
// shell answers from that PC.
function storedPageAddress(workspaceId, version) {
  if (isLocal()) return convertFileSrc(`${workspaceId}/${version}`, 'bgui');
  return `${convertFileSrc('remote', 'bgui')}/${encodeURIComponent(space)}/${encodeURIComponent(workspaceId)}/${version}`;
}

async function loadUi(ws, version = null) {
  const turn = ++uiLoads;
  if (ws.uiUrl && isLocal()) {
    for (const id of ['ui-empty', 'ui-error', 'ui-restore']) $(id).classList.add('hidden');
    uiStage.classList.remove('hidden');
    uiBar.classList.add('hidden');
    if (uiShown && uiShown.workspaceId === ws.id && uiShown.url === ws.uiUrl) return;
    uiShown = { workspaceId: ws.id, url: ws.uiUrl };
    uiFrame.setAttribute('sandbox', 'allow-scripts allow-same-origin allow-forms');
    pointFrame(ws.uiUrl);
    return;
  }
  let versions = [];
  let page = null;
  try {
    versions = await rpc('ui.versions', { workspaceId: ws.id });
  } catch (_) {
    versions = [];
  }
  try {
    page = await rpc('ui.get', { workspaceId: ws.id, version });
  } catch (_) {
    page = null;
  }
  if (turn !== uiLoads) return;
  const shown = page && typeof page.html === 'string' ? page : null;
  uiFrame.setAttribute('sandbox', 'allow-scripts');
  $('ui-error').classList.add('hidden');
  $('ui-empty').classList.toggle('hidden', shown !== null);
  uiStage.classList.toggle('hidden', shown === null);
  uiBar.classList.toggle('hidden', shown === null);
  fillVersions(Array.isArray(versions) ? versions : [], shown);
  $('ui-restore').classList.toggle('hidden', !shown || shown.version === ws.uiVersion);
  if (!shown) {
    uiShown = null;
    blankFrame();
    return;
  }
  if (uiShown && uiShown.workspaceId === ws.id && !uiShown.url && uiShown.version === shown.version) return;
  uiShown = { workspaceId: ws.id, version: shown.version };
  pointFrame(storedPageAddress(ws.id, shown.version));
}

function fillVersions(versions, page) {
  const picker = $('ui-version');
  picker.replaceChildren();
  for (const v of [...versions].sort((a, b) => b.version - a.version)) {
    const option = el('option', '', `v${v.version} — ${UI_PUBLISHED.format(new Date(v.publishedAt))}`);
    option.value = String(v.version);
    option.selected = Boolean(page) && page.version === v.version;
    picker.append(option);
  }
}

function uiOpen() {
  return tab === 'ui' && uiShown !== null;
}

function emitToUi(event, data) {
  if (!uiOpen()) return;
  postToUi({ pelko: 1, event, data });
}

function pushUiState() {
  if (!uiOpen()) return;
  clearTimeout(stateTimer);
  stateTimer = setTimeout(async () => {
    stateTimer = null;
    const shown = uiShown;
    if (!shown) return;
    let state;
    try {
      state = await rpc('ui.state', { workspaceId: shown.workspaceId });
    } catch (_) {
      return;
    }
    if (uiShown && uiShown.workspaceId === shown.workspaceId) emitToUi('state', state);
  }, 400);
}

function speak(text) {
  if (!window.speechSynthesis || typeof SpeechSynthesisUtterance !== 'function') return;
  const utterance = new SpeechSynthesisUtterance(String(text));
  utterance.lang = (dir && dir.preferences && dir.preferences.language) || 'fr';
  window.speechSynthesis.speak(utterance);
}

const UI_METHODS = {
  state: (workspaceId) => rpc('ui.state', { workspaceId }),
  send: async (workspaceId, params) => {
    await rpc('chat.send', { workspaceId, text: params.text, attachments: [] });
    return true;
  },
  point: (workspaceId) => rpc('point.get', { workspaceId }),
  stop: async (workspaceId) => {
    await rpc('agent.interrupt', { workspaceId, agentId: null });
    return true;
  },
  speak: (workspaceId, params) => {
    speak(params.text);
    return true;
  },
  listen: () => {
    throw new Error('La dictée vocale est disponible sur le téléphone.');
  },
};

const failureText = (e) => (e instanceof Error ? e.message : String(e));

// Only the frame's own window, with the origin of what it should hold, may speak for the page:
// the frame of a web application may have navigated anywhere.
function fromShownPage(event) {
  if (event.source !== uiFrame.contentWindow || !uiShown) return false;
  return uiShown.url ? event.origin === uiOrigin() : event.origin === 'null';
}

window.addEventListener('message', async (event) => {
  const data = event.data;
  if (!data || typeof data !== 'object' || !data.pelko || !fromShownPage(event)) return;
  const { id, method, params } = data;
  const workspaceId = uiShown.workspaceId;
  if (method === 'error') {
    $('ui-error-text').textContent = `L'interface a rencontré une erreur : ${params && params.message}`;
    $('ui-error').classList.remove('hidden');
    return;
  }
  let reply;
  try {
    if (!Object.hasOwn(UI_METHODS, method)) throw new Error(`méthode inconnue : ${method}`);
    reply = { pelko: 1, id, result: await UI_METHODS[method](workspaceId, params) };
  } catch (e) {
    reply = { pelko: 1, id, result: null, error: failureText(e) };
  }
  if (id) postToUi(reply);
});

$('ui-version').addEventListener('change', () => {
  const ws = selected();
  if (ws) loadUi(ws, Number($('ui-version').value));
});

$('ui-restore').addEventListener('click', async () => {
  const ws = selected();
  if (!ws) return;
  try {
    await rpc('ui.restore', { workspaceId: ws.id, version: Number($('ui-version').value) });
  } catch (e) {
    fail(e);
  }
});

function showNative() {
  tab = 'point'; // for this page only: the stored tab stays
  renderWorkspace();
}

$('ui-previous').addEventListener('click', async () => {
  const ws = selected();
  if (!ws) return;
  let versions;
  try {
    versions = await rpc('ui.versions', { workspaceId: ws.id });
  } catch (_) {
    return;
  }
  const current = uiShown && !uiShown.url ? uiShown.version : 0;
  const below = (Array.isArray(versions) ? versions : []).map((v) => v.version).filter((n) => n < current);
  if (below.length > 0) loadUi(ws, Math.max(...below));
  else showNative();
});

$('ui-native').addEventListener('click', showNative);

$('ui-ask').addEventListener('click', () => sendText(UI_REQUEST));

// ---- Render ----------------------------------------------------------------------------------

// Redraws the whole window from the state; notices redraw only the parts they touch.
function render() {
  renderSpaces();
  renderProjects();
  renderWorkspace();
  renderSettings();
  renderPairing();
  renderBudget();
}

// ---- Start -----------------------------------------------------------------------------------

$('offline-retry').addEventListener('click', () => connect());

loadSpaces().then(connect);
