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

// The one door for markup into the page: an SVG document drawn by the PC. Gives false, leaving
// the box untouched, when the markup is not an SVG document.
function putSvg(box, markup) {
  if (typeof markup !== 'string') return false;
  const doc = new DOMParser().parseFromString(markup, 'image/svg+xml');
  const root = doc.documentElement;
  const isSvg = root && root.localName === 'svg' && root.namespaceURI === 'http://www.w3.org/2000/svg';
  if (!isSvg || doc.getElementsByTagName('parsererror').length > 0) return false;
  box.replaceChildren(document.importNode(root, true));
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

async function connect() {
  const turn = ++connectTurn;
  refreshTurn++;
  const current = () => turn === connectTurn;
  const local = isLocal();
  document.body.classList.toggle('remote', !local);
  for (const map of [logs, portraits, memories, points, drafts, unread]) map.clear();
  $('offline-banner').classList.add('hidden');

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
  admin = snapshot;
  chooseWorkspace();
  titleWindow(`Pelko — ${dir.serverName}`);
  await loadWorkspaceExtras(current);
  if (!current()) return;
  render();
}

async function refresh() {
  const turn = ++refreshTurn;
  const current = () => turn === refreshTurn;
  const local = isLocal();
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
  dir = { ...dir, ...listed };
  admin = snapshot;
  chooseWorkspace();
  await loadWorkspaceExtras(current);
  if (!current()) return;
  render();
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
  const [faces, memory, point] = await Promise.all([
    rpc('team.portraits', params).catch(() => ({})),
    rpc('memory.get', params).catch(() => ({ decisions: [], reports: [] })),
    rpc('point.get', params).catch(() => null),
  ]);
  if (!current()) return;
  portraits.set(ws.id, faces || {});
  memories.set(ws.id, memory || { decisions: [], reports: [] });
  if (point) points.set(ws.id, point);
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
  $('space-name').textContent = listed ? listed.name : dir ? dir.serverName : '…';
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

// ---- Sidebar, settings, budget and pairing ---------------------------------------------------

function renderProjects() {}

function renderSettings() {}

function renderPairing() {}

function renderBudget() {}

// ---- Workspace view --------------------------------------------------------------------------

function renderWorkspace() {}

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
