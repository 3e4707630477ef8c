// The web test harness: Debian's chromium driven by playwright-core, headless, French and on
// Paris time, opening the interface from a loopback server under the window's policy with a
// stub shell. A test file calls `useBrowser()` once and `web.open(...)` per test; each page is
// checked when its test ends: no script error, no policy violation, no request off loopback.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, afterEach, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { directory, hello, point, snapshot, space } from './records.mjs';
import { serveUi } from './server.mjs';
import { installShellStub } from './shell-stub.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SOURCE = join(here, '../../..');
export const UI_ROOT = process.env.PELKO_UI_DIR || join(SOURCE, 'ui');
export const ARTIFACTS = process.env.PELKO_WEB_ARTIFACTS || join(tmpdir(), 'pelko-web');
const CHROMIUM = process.env.PELKO_CHROMIUM || '/usr/lib/chromium/chromium';
export const VIEWPORT = { width: 1180, height: 780 }; // the window's inner size

// Answers of the stub shell (see shell-stub.mjs).
export const ok = (value) => ({ value });
export const err = (error) => ({ error });
export const hold = (name) => ({ hold: name });
export const seq = (...answers) => answers;

function playwright() {
  const path = process.env.PELKO_PLAYWRIGHT_CORE
    || execFileSync(join(SOURCE, 'scripts/playwright-core'), ['--path'], { encoding: 'utf8' }).trim();
  return createRequire(import.meta.url)(path);
}

// A connected PC with no project: what every test starts from before its own answers.
export function baseShell() {
  return {
    commands: {
      spaces_list: ok([space('local', 'Atelier')]),
      get_state: ok(snapshot()),
    },
    rpc: {
      '*': {
        'session.hello': ok(hello()),
        'accounts.list': ok(directory()),
        'team.portraits': ok({}),
        'memory.get': ok({ decisions: [], reports: [] }),
        'point.get': ok(point()),
      },
    },
  };
}

function mergeShell(base, extra = {}) {
  const rpc = { ...base.rpc };
  for (const [key, table] of Object.entries(extra.rpc || {})) rpc[key] = { ...rpc[key], ...table };
  return { ...base, ...extra, commands: { ...base.commands, ...extra.commands }, rpc };
}

// Runs in the page before its scripts: policy violations become console errors, which the
// harness counts as failures.
function reportViolations() {
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`policy violation: ${e.effectiveDirective} ${e.blockedURI}`);
  });
}

function seedStorage(entries) {
  if (window !== window.top || sessionStorage.getItem('__seeded')) return;
  sessionStorage.setItem('__seeded', '1');
  for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
}

// An element id alone, or any CSS selector.
export const css = (target) => (/^[a-z][\w-]*$/.test(target) ? `#${target}` : target);

export class PelkoPage {
  constructor(page, context) {
    this.page = page;
    this.context = context;
    this.problems = [];
    this.alerts = [];
    page.on('pageerror', (e) => this.problems.push(`page error: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error') this.problems.push(`console error: ${m.text()}`);
    });
    page.on('dialog', async (dialog) => {
      this.alerts.push({ type: dialog.type(), message: dialog.message() });
      await dialog.accept();
    });
  }

  // Every invocation so far ({command, args}), or those of one command.
  async calls(command) {
    const calls = await this.page.evaluate(() => window.__shell.calls);
    return command ? calls.filter((call) => call.command === command) : calls;
  }

  // The arguments of the "rpc" invocations, optionally of one method.
  async rpcCalls(method) {
    const calls = (await this.calls('rpc')).map((call) => call.args);
    return method ? calls.filter((call) => call.method === method) : calls;
  }

  // Lets the page finish what it does with the answers it has: the stub answers through
  // promises only, so once one task of the test has run, the page's continuations have too.
  async settle() {
    await this.page.evaluate(() => 0);
    await this.page.evaluate(() => 0);
  }

  // Pauses the page's clock at `earliest`, or a little ahead of its present when opening the
  // page took longer than that: never in the clock's past, however loaded the machine.
  async pauseClock(earliest) {
    for (let ahead = 50; ; ahead *= 2) {
      const now = await this.page.evaluate(() => Date.now());
      try {
        await this.context.clock.pauseAt(Math.max(earliest, now + ahead));
        return;
      } catch (e) {
        if (!/Cannot fast-forward to the past/.test(e.message)) throw e;
      }
    }
  }

  async waitHeld(name) {
    await this.page.waitForFunction((n) => window.__shell.isHeld(n), name);
  }

  async release(name, answer) {
    await this.page.evaluate(([n, a]) => window.__shell.release(n, a), [name, answer]);
    await this.settle();
  }

  async answer(command, answer, spaceId) {
    await this.page.evaluate(([c, a, s]) => window.__shell.answer(c, a, s), [command, answer, spaceId]);
  }

  // Fires a window event; gives the number of handlers that got it.
  async emit(name, payload) {
    const reached = await this.page.evaluate(([n, p]) => window.__shell.emit(n, p), [name, payload]);
    await this.settle();
    return reached;
  }

  storage() {
    return this.page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
  }

  text(target) {
    return this.page.locator(css(target)).first().evaluate((node) => node.textContent);
  }

  shown(target) {
    return this.page.locator(css(target)).first().isVisible();
  }

  async click(target) {
    await this.page.locator(css(target)).first().click();
    await this.settle();
  }

  // Computed style properties of the first element that matches.
  style(target, ...properties) {
    return this.page.locator(css(target)).first().evaluate(
      (node, names) => Object.fromEntries(names.map((name) => [name, getComputedStyle(node).getPropertyValue(name).trim()])),
      properties,
    );
  }

  // Problems a test provokes on purpose are taken out so that the end-of-test check passes.
  takeProblems() {
    return this.problems.splice(0);
  }

  async screenshot(name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const path = join(ARTIFACTS, `${name}.png`);
    await this.page.screenshot({ path, animations: 'disabled' });
    return path;
  }

  async close() {
    await this.context.close();
  }
}

class Web {
  // `root`: the folder served, the interface's by default.
  async start(root = UI_ROOT) {
    this.home = mkdtempSync(join(tmpdir(), 'pelko-web-'));
    this.server = await serveUi(root);
    const env = {
      ...process.env,
      HOME: this.home,
      TMPDIR: this.home,
      XDG_CONFIG_HOME: join(this.home, 'config'),
      XDG_CACHE_HOME: join(this.home, 'cache'),
    };
    // Playwright gives the browser a fresh profile folder, made inside TMPDIR.
    this.browser = await playwright().chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      env,
      args: [
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      ],
    });
    this.pages = [];
  }

  // Opens a page of the interface. Options: `shell` (answers merged over `baseShell()`; false
  // for none, as the preview brings its own), `storage` (local storage before the scripts run),
  // `time` (Playwright's clock installed at that time), `path` (default the window's page).
  async open({ shell = {}, storage, time, path = '/index.html' } = {}) {
    const context = await this.browser.newContext({ locale: 'fr-FR', timezoneId: 'Europe/Paris', viewport: VIEWPORT });
    await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
    if (time !== undefined) await context.clock.install({ time });
    await context.addInitScript(reportViolations);
    if (storage) await context.addInitScript(seedStorage, storage);
    if (shell !== false) await context.addInitScript(installShellStub, mergeShell(baseShell(), shell));
    const page = new PelkoPage(await context.newPage(), context);
    page.page.on('request', (request) => {
      const url = new URL(request.url());
      if (/^https?:$/.test(url.protocol) && url.hostname !== '127.0.0.1') page.problems.push(`request off loopback: ${url}`);
    });
    this.pages.push(page);
    await page.page.goto(this.server.url + path);
    await page.settle();
    return page;
  }

  get url() {
    return this.server.url;
  }

  async closePages() {
    const pages = this.pages.splice(0);
    const problems = pages.flatMap((page) => page.problems);
    await Promise.all(pages.map((page) => page.close()));
    if (problems.length > 0) throw new Error(`the page reported:\n${problems.join('\n')}`);
  }

  async stop() {
    await this.browser?.close();
    await this.server?.close();
    if (this.home) rmSync(this.home, { recursive: true, force: true });
  }
}

// A browser and server for scripts outside the test runner (the benchmarks); `stop()` ends both.
export async function launch() {
  const web = new Web();
  await web.start();
  return web;
}

// Options: `root`, a folder of pages to serve in place of the interface.
export function useBrowser({ root } = {}) {
  const web = new Web();
  before(() => web.start(root));
  afterEach(() => web.closePages());
  after(() => web.stop());
  return web;
}
