// The page skeleton: its elements, texts and attributes as the page loads, what the body's
// `remote` class hides, and the dialogs' close buttons.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { css, hold, ok, useBrowser } from './support/harness.mjs';
import { hello, snapshot, space, workspace } from './support/records.mjs';

const web = useBrowser();

// The space list never answers: the page stays as it loads.
const unconnected = { shell: { commands: { spaces_list: hold('never') } } };

const TEXTS = [
  ['.brand', 'Pelko'],
  ['space-name', '…'],
  ['#space-button .caret', '▾'],
  ['show-pairing', 'Téléphone'],
  ['.topbar > .menu:not(.space-menu) > summary', 'Réglages'],
  ['.settings .hint', 'Autre profil : dans un terminal, CLAUDE_CONFIG_DIR=<dossier> claude auth login'],
  ['server-sync', 'Synchroniser les skills'],
  ['check-update', 'Vérifier les mises à jour'],
  ['settings-save', 'Enregistrer'],
  ['update-text', ''],
  ['update-later', 'Plus tard'],
  ['update-install', 'Installer et relancer'],
  ['offline-text', 'Connexion au PC perdue.'],
  ['offline-retry', 'Réessayer'],
  ['.sidebar-head .section-title', 'Projets'],
  ['add-folder', '+ Dossier'],
  ['ws-stop', 'Stop'],
  ['.ws-head .menu > summary', '⋯'],
  ['ws-clear', 'Nouvelle discussion'],
  ['ws-security', 'Sécurité…'],
  ['ws-rename', 'Renommer…'],
  ['ws-remove', 'Retirer ce projet de Pelko'],
  ['hire-open', 'Recruter'],
  ['agenda-mock', 'Données de démonstration'],
  ['agenda-add', '+ Ajouter'],
  ['.ui-bar > label', 'Version'],
  ['.ui-bar > span', 'Aperçu au format téléphone'],
  ['ui-restore', 'Rétablir cette version'],
  ['ui-previous', 'Version précédente'],
  ['ui-native', 'Écran natif'],
  ['#ui-empty h2', "Pas encore d'interface personnalisée"],
  ['#ui-empty p', "La designer de l'équipe peut en créer une : tableau de bord, boutons d'action, ce que vous voulez."],
  ['ui-ask', 'Demander une interface'],
  ['attach', '+'],
  ['send', '↑'],
  ['#no-workspace h2', 'Aucun projet sélectionné'],
  ['no-workspace-hint', 'Ajoutez un dossier de projet avec « + Dossier ».'],
  ['.rail > .section-title', 'En ce moment'],
  ['.rail > .section-title.spaced', 'Budget Claude'],
  ['close-pairing', '✕'],
  ['#pairing h2', 'Connecter un téléphone'],
  ['#pairing p', "Scannez avec l'app Pelko. Le code est à usage unique et donne accès à tous les projets de ce PC."],
  ['#pairing h3', 'Adresses'],
  ['#pairing h3 ~ h3', 'Appareils appairés'],
  ['.fingerprint > summary', 'Empreinte TLS'],
  ['close-agent', '✕'],
  ['.editor-head p', 'Le visage change avec le prénom.'],
  ['agent-remove', "Retirer de l'équipe"],
  ['#agent-form button[type=submit]', 'Enregistrer'],
  ['close-skill', '✕'],
  ['skill-title', 'Skill'],
  ['#skill-form > p', 'Méthode partagée par tous les projets, et par tous vos PC si un serveur est configuré. Chaque publication crée une version ; une mauvaise version se rétablit d\'un clic.'],
  ['#skill-form button[type=submit]', 'Publier une version'],
  ['close-security', '✕'],
  ['#security h2', 'Sécurité du projet'],
  ['#security-form > p', "Si une commande échoue, le ticket repart chez l'expert avec la sortie, sans réveiller la cheffe."],
  ['#security-form > p ~ p', "Un ticket donné à un expert occupé va à un collègue du même métier, recruté sur-le-champ tant que l'équipe est sous cette limite."],
  ['#security-form .editor-actions > span', 'Les agents au repos redémarrent avec ces règles.'],
  ['#security-form button[type=submit]', 'Enregistrer'],
  ['close-event', '✕'],
  ['event-form-title', 'Nouvel événement'],
  ['event-delete', 'Supprimer'],
  ['#event-form button[type=submit]', 'Enregistrer'],
];

// Each control and the text of its label.
const LABELS = [
  ['language', "Langue de l'équipe"],
  ['pc-name', 'Nom de ce PC'],
  ['claude-profile', 'Profil Claude'],
  ['server-url', 'Serveur Pelko'],
  ['server-token', 'Jeton du serveur'],
  ['agent-name', 'Prénom'],
  ['agent-role', 'Poste'],
  ['agent-model', 'Modèle'],
  ['skill-text', 'Instructions (en anglais)'],
  ['sec-sudo', 'sudo'],
  ['sec-ask', 'Commandes à valider (une par ligne)'],
  ['sec-forbidden', 'Dossiers interdits aux agents (un par ligne, relatifs au projet)'],
  ['sec-checks', "Vérifications à chaque rapport d'expert (une commande par ligne, lancée dans le projet)"],
  ['sec-parallel', 'Experts en parallèle par métier'],
  ['sec-sandbox', 'Bac à sable système'],
  ['event-title', 'Titre'],
  ['event-date', 'Date'],
  ['event-time', 'Heure'],
  ['event-end', 'Fin (facultatif)'],
  ['event-kind', 'Type'],
  ['event-note', 'Note (facultatif)'],
  ['event-done', 'Fait'],
  ['ui-version', 'Version'],
];

const OPTIONS = {
  language: [['fr', 'Français'], ['en', 'English'], ['es', 'Español'], ['de', 'Deutsch'], ['it', 'Italiano']],
  'agent-model': [['sonnet', 'Sonnet (équilibré)'], ['opus', 'Opus (le plus capable)']],
  'sec-sudo': [['deny', 'Interdit'], ['ask', 'Sur autorisation (téléphone ou PC)'], ['allow', 'Autorisé']],
  'event-kind': [['deadline', '⏰ Échéance'], ['render', '📦 Rendu'], ['meeting', '👥 Réunion']],
};

// [element, attribute, value]
const ATTRIBUTES = [
  ['space-button', 'title', "L'espace : le PC que cette fenêtre pilote"],
  ['budget', 'title', "Ce qu'il reste de votre abonnement Claude"],
  ['show-pairing', 'title', 'Appairer un téléphone avec ce PC'],
  ['.topbar > .menu:not(.space-menu) > summary', 'title', 'Réglages de ce PC'],
  ['add-folder', 'title', 'Ajouter un dossier de projet'],
  ['ridad', 'title', "Ridad, le modèle local : il trie vos messages et répond aux questions d'état sans réveiller la cheffe"],
  ['ws-stop', 'title', 'Arrêter le travail en cours'],
  ['.ws-head .menu > summary', 'title', "Plus d'options"],
  ['agenda-mock', 'title', "Le calendrier du cœur n'est pas encore branché : ces événements restent sur ce PC."],
  ['attach', 'title', 'Joindre des fichiers'],
  ['send', 'title', 'Envoyer'],
  ['ui-frame', 'title', 'Interface du projet'],
  ['ui-frame', 'sandbox', 'allow-scripts'],
  ['claude-profile', 'placeholder', '~/.claude (par défaut)'],
  ['server-token', 'placeholder', 'inchangé'],
  ['server-token', 'type', 'password'],
  ['input', 'placeholder', 'Écrire à la cheffe de projet…'],
  ['input', 'rows', '1'],
  ['sec-ask', 'placeholder', 'git push'],
  ['sec-forbidden', 'placeholder', 'secrets/'],
  ['sec-parallel', 'min', '1'],
  ['sec-parallel', 'max', '8'],
  ['sec-parallel', 'step', '1'],
  ['sec-parallel', 'type', 'number'],
  ['sec-sandbox', 'type', 'checkbox'],
  ['skill-text', 'rows', '14'],
  ['event-title', 'maxlength', '120'],
  ['event-note', 'maxlength', '1000'],
  ['event-date', 'type', 'date'],
  ['event-time', 'type', 'time'],
  ['event-end', 'type', 'time'],
  ['send', 'type', 'submit'],
];

const TABS = [['point', 'Le point'], ['chat', 'Discussion'], ['activity', 'Activité'], ['team', 'Équipe'],
  ['reports', 'Rapports'], ['agenda', 'Agenda'], ['ui', 'Interface']];

test('the page as it loads: texts, labels, options, attributes and tabs', async () => {
  const pelko = await web.open(unconnected);
  const { page } = pelko;
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'fr');
  assert.equal(await page.title(), 'Pelko');
  const texts = await page.evaluate((targets) => targets.map((t) => document.querySelector(t)?.textContent.trim()), TEXTS.map(([t]) => css(t)));
  assert.deepEqual(texts.map((text, i) => [TEXTS[i][0], text]), TEXTS);
  const labels = await page.evaluate((ids) => ids.map((id) => {
    const control = document.getElementById(id);
    const label = control.labels[0];
    return label.textContent.replace(control.textContent, '').trim();
  }), LABELS.map(([id]) => id));
  assert.deepEqual(labels, LABELS.map(([, text]) => text));
  for (const [id, expected] of Object.entries(OPTIONS)) {
    const options = await page.evaluate((i) => [...document.getElementById(i).options].map((o) => [o.value, o.text]), id);
    assert.deepEqual(options, expected, id);
  }
  const attributes = await page.evaluate(
    (rows) => rows.map(([target, name]) => document.querySelector(target)?.getAttribute(name)),
    ATTRIBUTES.map(([target, name]) => [css(target), name]),
  );
  assert.deepEqual(attributes.map((value, i) => [...ATTRIBUTES[i].slice(0, 2), value]), ATTRIBUTES);
  assert.deepEqual(
    await page.$$eval('.tabs > button.tab', (tabs) => tabs.map((t) => [t.dataset.tab, t.textContent, t.classList.contains('active')])),
    TABS.map(([key, label]) => [key, label, key === 'point']),
  );
  assert.deepEqual(
    await page.$$eval('#agenda-views > button', (buttons) => buttons.map((b) => [b.dataset.view, b.textContent])),
    [['list', 'Liste'], ['week', 'Semaine']],
  );
  assert.equal((await page.locator('#sec-checks').getAttribute('placeholder')).split('\n').length, 2);
  assert.equal(await page.evaluate(() => document.getElementById('event-form').noValidate), true);
  assert.deepEqual(
    await page.$$eval('input[type=text], input[type=password]', (fields) => fields.filter((f) => f.autocomplete !== 'off').map((f) => f.id)),
    [],
  );
});

test('the page as it loads: what shows, ids, scripts and no inline code', async () => {
  const pelko = await web.open(unconnected);
  const { page } = pelko;
  for (const id of ['no-workspace', 'no-workspace-hint', '.rail > .section-title', '.rail > .spaced']) assert.equal(await pelko.shown(id), true, id);
  assert.deepEqual(await page.$$eval('.banner, .modal', (nodes) => nodes.filter((n) => n.checkVisibility()).map((n) => n.id)), []);
  assert.equal(await pelko.shown('ws-header'), false);
  const duplicates = await page.evaluate(() => {
    const seen = new Map();
    for (const node of document.querySelectorAll('[id]')) seen.set(node.id, (seen.get(node.id) || 0) + 1);
    return [...seen].filter(([, n]) => n > 1).map(([id]) => id);
  });
  assert.deepEqual(duplicates, []);
  // The three scripts close the body, in this order, as plain classic scripts.
  assert.deepEqual(
    await page.evaluate(() => [...document.body.children].slice(-3).map((s) => [s.tagName, s.getAttribute('src'), s.type, s.async, s.defer])),
    ['calendar-data.js', 'calendar.js', 'app.js'].map((src) => ['SCRIPT', src, '', false, false]),
  );
  assert.deepEqual(await page.$$eval('link[rel=stylesheet]', (links) => links.map((l) => l.getAttribute('href'))), ['style.css']);
  const inline = await page.evaluate(async () => {
    const source = new DOMParser().parseFromString(await (await fetch('/index.html')).text(), 'text/html');
    const nodes = [...source.querySelectorAll('*')];
    return {
      scripts: nodes.filter((n) => n.tagName === 'SCRIPT' && (!n.src || n.textContent.trim())).length,
      styles: nodes.filter((n) => n.tagName === 'STYLE' || n.hasAttribute('style')).length,
      handlers: nodes.flatMap((n) => [...n.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)),
    };
  });
  assert.deepEqual(inline, { scripts: 0, styles: 0, handlers: [] });
});

test('the window policy refuses a script the page did not ship', async () => {
  const pelko = await web.open(unconnected);
  await pelko.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'window.injected = true';
    document.body.append(script);
  });
  await pelko.settle();
  assert.equal(await pelko.page.evaluate(() => window.injected), undefined);
  assert.match(pelko.takeProblems().join('\n'), /policy violation: script-src/);
});

// Elements whose own display is "none", apart from those hidden by class or empty error lines.
function undisplayed(page) {
  return page.evaluate(() => [...document.body.querySelectorAll('*')]
    .filter((n) => n.tagName !== 'SCRIPT' && getComputedStyle(n).display === 'none')
    .filter((n) => !n.classList.contains('hidden') && !n.matches('.field-error:empty, .budget:empty, .attachments:empty'))
    .map((n) => n.id || `.${n.className.replaceAll(' ', '.')}`));
}

test('driving another PC hides exactly the elements for this PC only', async () => {
  const shell = {
    commands: { spaces_list: ok([space('local', 'Atelier'), space('pc-2', 'Portable')]) },
    rpc: { '*': { 'session.hello': ok(hello({ workspaces: [workspace('ws-1')] })) } },
  };
  const local = await web.open({ shell });
  assert.deepEqual(await undisplayed(local.page), []);
  const remote = await web.open({ shell, storage: { space: 'pc-2' } });
  assert.equal(await remote.page.evaluate(() => document.body.classList.contains('remote')), true);
  assert.deepEqual(
    (await undisplayed(remote.page)).sort(),
    ['.local-only', 'add-folder', 'ridad', 'show-pairing', 'ws-remove'].sort(),
  );
  // What stays in the settings menu for another PC.
  await remote.click('.topbar > .menu:not(.space-menu) > summary');
  for (const id of ['language', 'pc-name', 'settings-save']) assert.equal(await remote.shown(id), true, id);
  for (const id of ['claude-profile', 'server-url', 'server-token', 'server-sync', 'check-update']) {
    assert.equal(await remote.shown(id), false, id);
  }
});

test('the close buttons of the dialogs do not submit their forms', async () => {
  const pelko = await web.open({ shell: { commands: { get_state: ok(snapshot()) } } });
  const { page } = pelko;
  await page.evaluate(() => {
    window.submitted = [];
    for (const form of document.forms) {
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        window.submitted.push(form.id);
      });
    }
  });
  for (const [dialog, close] of [['agent-editor', 'close-agent'], ['skill-editor', 'close-skill'],
    ['security', 'close-security'], ['event-editor', 'close-event']]) {
    await page.evaluate((id) => document.getElementById(id).classList.remove('hidden'), dialog);
    await pelko.click(close);
    await page.evaluate((id) => document.getElementById(id).classList.add('hidden'), dialog);
  }
  assert.deepEqual(await page.evaluate(() => window.submitted), []);
  // The check itself can fail: a submit button does submit.
  await page.evaluate(() => document.getElementById('security').classList.remove('hidden'));
  await pelko.click('#security-form button[type=submit]');
  assert.deepEqual(await page.evaluate(() => window.submitted), ['security-form']);
});
