// Stands in for the window shell's global object so that the interface runs in any browser. It
// answers from fixed sample records, written in the formats the PC really sends, and keeps no
// state: a change is written to the console, answered true and never shows.
(() => {
  const now = Date.now();
  const MINUTE = 60 * 1000;
  const HOUR = 60 * MINUTE;
  const DAY = 24 * HOUR;
  const ago = (ms) => now - ms;
  const seconds = (ms) => Math.floor(ms / 1000);
  const today = new Date(now).toISOString().slice(0, 10);
  const yesterday = new Date(now - DAY).toISOString().slice(0, 10);

  const team = [
    { id: 'chef', name: 'Maëlle', role: 'Cheffe de projet', avatar: '🧭', model: 'sonnet' },
    { id: 'ui', name: 'Inès', role: 'Designer UI/UX', avatar: '🎨', model: 'sonnet', reportsTo: 'chef', skills: ['ui-designer'] },
    { id: 'android', name: 'Hugo', role: 'Expert Android', avatar: '🤖', model: 'opus', reportsTo: 'chef', skills: ['android-dev'] },
    { id: 'web', name: 'Léa', role: 'Experte web', avatar: '🌐', model: 'sonnet', reportsTo: 'chef', skills: ['web-dev'] },
    { id: 'backend', name: 'Karim', role: 'Expert backend', avatar: '🗄️', model: 'opus', reportsTo: 'chef', skills: ['backend-dev'] },
    { id: 'android-review', name: 'Noé', role: 'Contrôleur Android', avatar: '🔍', model: 'sonnet', reportsTo: 'chef', skills: ['android-review'] },
    { id: 'firmware', name: 'Yanis', role: 'Expert firmware embarqué', avatar: '📟', model: 'opus', reportsTo: 'chef', skills: ['embedded-dev'] },
  ];

  const tasks = [
    {
      id: 'T-21', title: 'Écran de connexion', brief: 'Écran de connexion par e-mail avec lien magique.',
      assignee: 'android', status: 'done', files: ['app/src/main/java/fr/resa/LoginActivity.kt'],
      report: 'Écran de connexion fait, lien magique testé sur l\'émulateur.',
      createdAt: ago(90 * MINUTE), updatedAt: ago(5 * MINUTE), estimateMinutes: 30, startedAt: ago(80 * MINUTE),
      reviewer: 'android-review', review: 'VERDICT: APPROVED — the flow matches the brief and the tests pass.',
    },
    {
      id: 'T-22', title: 'Interface: tableau de bord', brief: 'Une page de suivi des réservations du jour.',
      assignee: 'ui', status: 'review', report: 'Tableau de bord publié dans l\'onglet Interface.',
      createdAt: ago(90 * MINUTE), updatedAt: ago(5 * MINUTE), estimateMinutes: 30, startedAt: ago(60 * MINUTE),
      reviewer: 'android-review',
    },
    {
      id: 'T-23', title: 'API des réservations', brief: 'Créer, lister et annuler une réservation.',
      assignee: 'backend', status: 'todo',
      createdAt: ago(90 * MINUTE), updatedAt: ago(5 * MINUTE), estimateMinutes: 25,
    },
    {
      id: 'T-24', title: 'Pilote du capteur de présence', brief: 'Lire le capteur BLE de la salle.',
      assignee: 'firmware', status: 'failed',
      report: '[BLOCKED] Le capteur ne répond pas aux trames du protocole documenté ; il faut sa fiche technique.',
      createdAt: ago(90 * MINUTE), updatedAt: ago(5 * MINUTE), estimateMinutes: 30, startedAt: ago(70 * MINUTE),
    },
    {
      id: 'T-25', title: "Page d'accueil", brief: "Page d'accueil du site avec les créneaux libres.",
      assignee: 'web', status: 'inProgress',
      createdAt: ago(90 * MINUTE), updatedAt: ago(5 * MINUTE), estimateMinutes: 30, startedAt: ago(20 * MINUTE),
    },
    {
      id: 'T-26', title: 'Notifications de rappel', brief: 'Rappel une heure avant chaque réservation.',
      assignee: 'android', status: 'inProgress', files: ['app/src/main/java/fr/resa/ReminderWorker.kt'],
      createdAt: ago(90 * MINUTE), updatedAt: ago(5 * MINUTE), estimateMinutes: 30, startedAt: ago(40 * MINUTE),
    },
  ];

  const usage = (inputTokens, outputTokens, cacheReadTokens, cacheCreationTokens, turns) =>
    ({ inputTokens, outputTokens, cacheReadTokens, cacheCreationTokens, turns });

  const workspace = {
    id: 'ws-1',
    accountId: 'personal',
    name: 'Réservations',
    path: '/home/camille/projets/reservations',
    available: true,
    team,
    agentStates: {
      chef: { state: 'idle' },
      android: { state: 'working', detail: 'Edit ReminderWorker.kt' },
      web: { state: 'working', detail: 'Bash npm run build' },
      firmware: { state: 'stopped' },
    },
    usage: {
      chef: usage(18230, 6120, 412500, 30210, 14),
      android: usage(9120, 15400, 920300, 64530, 9),
      web: usage(4100, 7300, 210000, 18200, 1),
    },
    tasks,
    stack: ['Android (Kotlin)', 'React'],
    policy: { sudo: 'deny', askBefore: ['git push'], forbidden: [], sandbox: true, checks: ['./gradlew --offline testDebugUnitTest'] },
    uiVersion: null,
    uiUrl: null,
  };
  const workspaces = [
    workspace,
    { ...workspace, id: 'ws-2', name: 'Site vitrine', path: '/home/camille/projets/vitrine', agentStates: {}, usage: {}, tasks: [] },
  ];

  const approvals = [
    { id: 'ap-1', workspaceId: 'ws-1', agentId: 'web', agentName: 'Léa', tool: 'Bash', summary: 'git push origin main' },
  ];
  const limits = {
    personal: [
      { kind: 'five_hour', status: 'allowed', utilization: 0.42, resetsAt: seconds(now + HOUR) },
      { kind: 'seven_day', status: 'allowed', utilization: 0.81, resetsAt: seconds(now + DAY) },
    ],
  };
  const identities = { personal: { loggedIn: true, email: 'camille@exemple.fr', subscriptionType: 'max' } };

  // What the directory and the snapshot share, in their order.
  const shared = {
    preferences: { language: 'fr' },
    accounts: [{ id: 'personal', name: 'Personnel' }],
    workspaces,
    limits,
    identities,
    approvals,
    sandbox: { available: true },
  };
  const directory = { serverName: 'Atelier', ...shared };

  const snapshot = {
    version: '2.0.0',
    serverName: 'Atelier',
    port: 7777,
    fingerprint: '3f9a1c0e5b7d2f4a6c8e0b1d3f5a7c9e1b3d5f7a9c0e2b4d6f8a1c3e5b7d9f02',
    hosts: [
      { ip: '192.168.1.24', interface: 'wlp2s0', tailscale: false },
      { ip: '100.101.12.7', interface: 'tailscale0', tailscale: true },
    ],
    pairingUri: 'pelko://pair?v=1',
    ...shared,
    devices: [{ id: 'dev-1', name: 'Pixel de Camille' }],
    skillsServer: null,
    localModel: { state: 'ready', model: 'Gemma 3 1B' },
    localModelId: 'gemma-3-1b',
  };

  const event = (id, minutesAgo, kind, fields) =>
    ({ id, ts: ago(minutesAgo * MINUTE), workspaceId: 'ws-1', kind, ...fields });
  const events = [
    event(100, 48, 'chat.message', { authorId: 'user', authorName: 'Desktop', text: 'Peux-tu ajouter un rappel avant chaque réservation ?' }),
    event(101, 46, 'chat.message', { authorId: 'chef', authorName: 'Maëlle', text: 'Bien reçu. Hugo prend les rappels, Léa la page d\'accueil.' }),
    event(102, 45, 'agent.tool', { agentId: 'chef', agentName: 'Maëlle', tool: 'delegate', detail: '→ Hugo : T-26 Notifications de rappel' }),
    event(103, 44, 'task.updated', { task: tasks[5], assigneeName: 'Hugo' }),
    event(104, 35, 'agent.tool', { agentId: 'android', agentName: 'Hugo', tool: 'Edit', detail: 'app/src/main/java/fr/resa/ReminderWorker.kt' }),
    event(105, 30, 'agent.tool', { agentId: 'android', agentName: 'Hugo', tool: 'Bash', detail: './gradlew --offline testDebugUnitTest' }),
    event(106, 20, 'chat.message', { authorId: 'system', authorName: 'Pelko', text: '✅ T-21 approuvé par Noé : écran de connexion conforme' }),
    event(107, 19, 'task.updated', { task: tasks[0], assigneeName: 'Hugo' }),
    event(108, 3, 'chat.message', { authorId: 'chef', authorName: 'Maëlle', text: 'Point rapide : la connexion est faite, les rappels avancent, le capteur bloque.' }),
  ];

  const board = {
    updatedAt: ago(2 * MINUTE),
    summary: { text: 'La connexion est livrée. Les rappels et la page d\'accueil avancent ; le capteur de présence attend sa fiche technique.', at: ago(10 * MINUTE) },
    counts: { todo: 1, inProgress: 2, review: 1, blocked: 1, done: 1 },
    remainingMinutes: 85,
    eta: now + 85 * MINUTE,
    decisions: [
      `${today} — Les rappels partent du téléphone, pas du serveur. (pourquoi : ils marchent aussi hors ligne.)`,
      `${yesterday} — Connexion par lien magique plutôt que par mot de passe. (pourquoi : moins de support.)`,
    ],
    reports: [
      {
        date: today,
        title: 'Connexion livrée',
        content: 'L\'écran de connexion est fait et relu par Noé.\n\nReste : les rappels (Hugo) et la page d\'accueil (Léa).',
      },
      {
        date: yesterday,
        title: 'Lancement du projet',
        content: 'L\'équipe est en place : une designer, trois experts et un contrôleur.\n\nPremier objectif : se connecter et réserver.',
      },
    ],
  };

  const catalog = [
    { id: 'android-dev', role: 'Expert Android', department: 'tech', model: 'opus', avatar: '🤖', suggested: true, person: 'Hugo' },
    { id: 'web-dev', role: 'Experte web', department: 'tech', model: 'sonnet', avatar: '🌐', suggested: true, person: 'Léa' },
    { id: 'ui-designer', role: 'Designer UI/UX', department: 'tech', model: 'sonnet', avatar: '🎨', suggested: false, person: 'Inès' },
    { id: 'product-manager', role: 'Responsable produit', department: 'direction', model: 'opus', avatar: '🧩', suggested: false, person: 'Claire' },
    { id: 'copywriter', role: 'Rédacteur marketing', department: 'business', model: 'sonnet', avatar: '✍️', suggested: false, person: 'Paul' },
  ];
  const SKILL_TEXT = 'You are the team\'s Android expert. Work on the ticket you are given, keep the build green, and write a short report of what you changed.';

  const METHODS = {
    'session.hello': () => ({ ...directory, events }),
    'accounts.list': () => directory,
    'team.portraits': () => ({}),
    'memory.get': () => ({ decisions: board.decisions, reports: board.reports }),
    'point.get': () => board,
    'skills.list': () => catalog,
    'skills.versions': (params) => ({
      versions: params && params.skill === catalog[0].id
        ? [
          { version: 1, bytes: 180, publishedAt: ago(DAY), current: false },
          { version: 2, bytes: 240, publishedAt: ago(HOUR), current: true },
        ]
        : [],
      text: SKILL_TEXT,
    }),
    'ui.get': () => null,
    'ui.versions': () => [],
    'ui.state': () => ({}),
  };

  const QR = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">'
    + '<rect width="10" height="10" fill="#fff"/>'
    + '<rect x="1" y="1" width="3" height="3" fill="#000"/>'
    + '<rect x="6" y="1" width="3" height="3" fill="#000"/>'
    + '<rect x="1" y="6" width="3" height="3" fill="#000"/></svg>';

  const COMMANDS = {
    rpc: ({ method, params }) => {
      if (Object.hasOwn(METHODS, method)) return METHODS[method](params);
      console.log('rpc', method, params);
      return true;
    },
    spaces_list: () => [
      { id: 'local', name: 'Atelier', local: true },
      { id: 'pc-2', name: 'Portable', local: false },
    ],
    get_state: () => snapshot,
    read_files: () => [],
    get_qr: () => QR,
  };

  // Answers are copies: the page changes the records it is given.
  const answer = (value) => Promise.resolve(value === undefined ? null : structuredClone(value));

  window.PelkoShell = {
    core: {
      invoke(command, args = {}) {
        if (Object.hasOwn(COMMANDS, command)) return answer(COMMANDS[command](args));
        console.log('invoke', command, args);
        return answer(true);
      },
      convertFileSrc: (path) => path,
    },
    event: {
      listen: () => Promise.resolve(() => {}),
    },
    dialog: {
      open: () => Promise.resolve(null),
    },
  };
})();
