// Builders of the records the PC sends the window, in their real formats and key orders, with
// plain defaults; each takes the fields a test cares about as overrides.

export const NOW = Date.UTC(2026, 9, 14, 12, 0, 0); // 14:00 in Paris

export function agent(fields = {}) {
  return { id: 'chef', name: 'Maëlle', role: 'Cheffe de projet', avatar: '🧭', model: 'sonnet', ...fields };
}

export function expert(id, fields = {}) {
  return agent({ id, name: id, role: 'Expert', avatar: '🛠️', model: 'opus', reportsTo: 'chef', skills: [`${id}-dev`], ...fields });
}

export function policy(fields = {}) {
  return { allowSudo: false, askBefore: ['git push'], forbidden: [], sandbox: true, parallel: 2, ...fields };
}

export function usage(fields = {}) {
  return { inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0, turns: 0, ...fields };
}

export function task(id, fields = {}) {
  return {
    id,
    title: `Ticket ${id}`,
    brief: `Faire ${id}.`,
    assignee: 'chef',
    status: 'todo',
    branch: `pelko/${id.toLowerCase()}`,
    files: [],
    reworks: 0,
    createdAt: NOW - 3600_000,
    updatedAt: NOW - 60_000,
    ...fields,
  };
}

export function workspace(id, fields = {}) {
  return {
    id,
    accountId: 'personal',
    name: `Projet ${id}`,
    path: `/home/camille/${id}`,
    available: true,
    team: [agent()],
    agentStates: {},
    usage: {},
    tasks: [],
    stack: [],
    policy: policy(),
    uiVersion: null,
    uiUrl: null,
    ...fields,
  };
}

export function directory(fields = {}) {
  return {
    serverName: 'Atelier',
    preferences: { language: 'fr' },
    accounts: [{ id: 'personal', name: 'Personnel' }],
    workspaces: [],
    limits: {},
    identities: {},
    approvals: [],
    sandbox: { available: true },
    ...fields,
  };
}

// The answer of "session.hello": a directory with the backlog of events.
export function hello(fields = {}, events = []) {
  return { ...directory(fields), events };
}

export function snapshot(fields = {}) {
  const { serverName, preferences, accounts, workspaces, limits, identities, approvals, sandbox } = directory(fields);
  return {
    version: '2.0.0',
    serverName,
    port: 7777,
    fingerprint: 'ab'.repeat(32),
    hosts: [{ ip: '192.168.1.24', interface: 'wlp2s0', tailscale: false }],
    pairingUri: 'pelko://pair?v=1&t=test',
    preferences,
    accounts,
    workspaces,
    limits,
    identities,
    approvals,
    sandbox,
    devices: [],
    skillsServer: null,
    localModel: { state: 'off' },
    localModelId: 'gemma-3-1b',
    ...fields,
  };
}

export function space(id, name, local = id === 'local') {
  return { id, name, local };
}

export function point(fields = {}) {
  return {
    updatedAt: NOW - 60_000,
    counts: { todo: 0, inProgress: 0, review: 0, blocked: 0, done: 0 },
    remainingMinutes: 0,
    eta: null,
    decisions: [],
    reports: [],
    ...fields,
  };
}

let nextEventId = 100;

export function event(kind, fields = {}) {
  return { id: nextEventId++, ts: NOW - 60_000, kind, ...fields };
}

export function chatMessage(workspaceId, authorId, text, fields = {}) {
  const authorName = authorId === 'user' ? 'Desktop' : authorId === 'system' ? 'Pelko' : authorId;
  return event('chat.message', { workspaceId, authorId, authorName, text, ...fields });
}

export function toolEvent(workspaceId, agentId, tool, detail, fields = {}) {
  return event('agent.tool', { workspaceId, agentId, agentName: agentId, tool, detail, ...fields });
}

export function taskUpdated(workspaceId, record, assigneeName = record.assignee) {
  return event('task.updated', { workspaceId, task: record, assigneeName });
}

export function registryChanged() {
  return event('registry.changed');
}

export function devicePaired(deviceId = 'dev-1', deviceName = 'Pixel') {
  return event('device.paired', { deviceId, deviceName });
}

// The payload of a "pelko://notice" window event: one JSON-RPC notification as text.
export function notice(spaceId, method, params) {
  return { space: spaceId, text: JSON.stringify({ jsonrpc: '2.0', method, params }) };
}

export function approval(id, fields = {}) {
  return { id, workspaceId: 'ws-1', agentId: 'chef', agentName: 'Maëlle', tool: 'Bash', summary: 'git push origin main', createdAt: NOW - 60_000, ...fields };
}

export function rateLimit(kind, utilization, fields = {}) {
  return { kind, status: 'allowed', utilization, resetsAt: null, ...fields };
}

export function chatReset(workspaceId, agentName = 'Maëlle') {
  return event('chat.reset', { workspaceId, agentId: 'chef', agentName });
}

// A live notice of this PC, as the shell hands it over.
export const live = (kind, fields = {}) => notice('local', 'live', { kind, ...fields });
