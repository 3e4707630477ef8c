// Render benchmark of the window interface, in headless chromium through the web test harness:
//
// 1. The first render of the workspace view on its Discussion tab, with 500 chat messages and
//    200 tickets, against a minimal script that builds the same elements in the same page,
//    as a ratio (the median of several fresh pages). Goal: 2 or below.
// 2. A reply streamed at 50 pieces a second into that view: the long tasks (over 50 ms) it
//    causes. Goal: none.
//
//   node bench/web_render_bench.mjs [runs]
//
// Exits 1 when a goal is missed. Not a test: timings depend on the machine.
import { hold, launch, ok } from '../tests/web/support/harness.mjs';
import { agent, chatMessage, expert, hello, notice, point, task, workspace } from '../tests/web/support/records.mjs';

const RUNS = Number(process.argv[2] || 5);
const MESSAGES = 500;
const TICKETS = 200;
const STREAM = { perSecond: 50, seconds: 3 };
const STATUSES = ['todo', 'inProgress', 'review', 'done', 'failed'];

function bigWorkspace() {
  const team = [agent(), ...['android', 'web', 'backend', 'ui', 'review', 'firmware'].map((id) => expert(id))];
  const tasks = Array.from({ length: TICKETS }, (_, i) => task(`T-${i + 1}`, {
    title: `Ticket numéro ${i + 1} avec un titre assez long pour passer sur deux lignes`,
    assignee: team[1 + (i % 6)].id,
    status: STATUSES[i % STATUSES.length],
    estimateMinutes: 30,
    createdAt: Date.now() - (TICKETS - i) * 60_000,
  }));
  const ws = workspace('ws-1', { name: 'Banc d\'essai', team, tasks });
  const events = Array.from({ length: MESSAGES }, (_, i) => chatMessage(
    'ws-1',
    i % 2 ? 'chef' : 'user',
    `Message ${i + 1} : ${'une phrase de discussion ordinaire, '.repeat(1 + (i % 4))}`,
  ));
  return { ws, events };
}

// In the page: times the app's render once its last answer is released, then a minimal script
// that builds the same new elements in the same places; both include a forced layout.
async function timeFirstRender(page) {
  return page.evaluate(async (answer) => {
    const added = [];
    const observer = new MutationObserver((records) => {
      for (const r of records) for (const node of r.addedNodes) added.push(node);
    });
    observer.observe(document.body, { childList: true, subtree: true });
    const start = performance.now();
    window.__shell.release('extras', answer);
    await new Promise((done) => setTimeout(done, 0)); // the render runs in the answer's promise chain
    document.body.getBoundingClientRect();
    const app = performance.now() - start;
    observer.disconnect();

    // The outermost new elements still in the page, each with where it went.
    const roots = added.filter((n) => n.isConnected && !added.some((o) => o !== n && o.contains(n)));
    const describe = (node) => (node.nodeType === Node.TEXT_NODE
      ? { text: node.data }
      : {
        tag: node.localName,
        ns: node.namespaceURI,
        attrs: [...node.attributes].map((a) => [a.name, a.value]),
        children: [...node.childNodes].map(describe),
      });
    const plan = roots.map((node) => ({ parent: node.parentNode, next: node.nextSibling, tree: describe(node) }));
    const nodes = plan.reduce(function count(sum, { tree }) {
      return sum + 1 + (tree.children || []).reduce((s, child) => count(s, { tree: child }), 0);
    }, 0);
    const inView = roots.filter((node) => node.parentNode.closest('.center, .rail')).length;
    for (const node of roots) node.remove();
    document.body.getBoundingClientRect();

    const build = (tree) => {
      if (tree.text !== undefined) return document.createTextNode(tree.text);
      const node = tree.ns === 'http://www.w3.org/1999/xhtml'
        ? document.createElement(tree.tag)
        : document.createElementNS(tree.ns, tree.tag);
      for (const [name, value] of tree.attrs) node.setAttribute(name, value);
      for (const child of tree.children) node.appendChild(build(child));
      return node;
    };
    const referenceStart = performance.now();
    for (const { parent, next, tree } of plan) parent.insertBefore(build(tree), next && next.isConnected ? next : null);
    document.body.getBoundingClientRect();
    const reference = performance.now() - referenceStart;
    return { app, reference, nodes, inView };
  }, ok(point()));
}

// In the page: long tasks while pieces of one reply arrive at the given rate.
async function longTasksWhileStreaming(page, delta) {
  return page.evaluate(({ payload, perSecond, seconds }) => new Promise((done) => {
    const long = [];
    const observer = new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) if (entry.duration > 50) long.push(entry.duration);
    });
    observer.observe({ type: 'longtask' });
    let sent = 0;
    const timer = setInterval(() => {
      window.__shell.emit('pelko://notice', payload);
      if (++sent === perSecond * seconds) {
        clearInterval(timer);
        setTimeout(() => {
          observer.disconnect();
          done({ sent, long });
        }, 200);
      }
    }, 1000 / perSecond);
  }), { payload: delta, ...STREAM });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const web = await launch();
  const { ws, events } = bigWorkspace();
  const shell = {
    rpc: { '*': { 'session.hello': ok(hello({ workspaces: [ws] }, events)), 'point.get': hold('extras') } },
  };
  const storage = { tab: 'chat', selectedWorkspace: 'ws-1' };
  const runs = [];
  let streaming = null;
  try {
    for (let run = 0; run < RUNS; run++) {
      const pelko = await web.open({ shell, storage });
      await pelko.waitHeld('extras');
      runs.push(await timeFirstRender(pelko.page));
      if (run === RUNS - 1) {
        const delta = notice('local', 'live', {
          kind: 'chat.delta', workspaceId: 'ws-1', agentId: 'chef', agentName: 'Maëlle', streamId: 'bench', text: 'mot ',
        });
        streaming = await longTasksWhileStreaming(pelko.page, delta);
      }
      if (pelko.problems.length > 0) throw new Error(pelko.problems.join('\n'));
      await pelko.close();
    }
  } finally {
    await web.stop();
  }

  let missed = false;
  const { nodes, inView } = runs[0];
  if (inView === 0) {
    console.log('first render: the workspace view draws nothing yet; no ratio to measure');
  } else {
    const ratio = median(runs.map((r) => r.app / Math.max(r.reference, 0.01)));
    missed ||= ratio > 2;
    console.log(`first render, Discussion tab, ${MESSAGES} messages and ${TICKETS} tickets (${nodes} elements): `
      + `app ${median(runs.map((r) => r.app)).toFixed(1)} ms, minimal script ${median(runs.map((r) => r.reference)).toFixed(1)} ms, `
      + `ratio ${ratio.toFixed(2)} (median of ${RUNS}; goal 2 or below)`);
  }
  missed ||= streaming.long.length > 0;
  console.log(`streaming ${streaming.sent} pieces at ${STREAM.perSecond} a second: ${streaming.long.length} long tasks over 50 ms`
    + (streaming.long.length ? ` (${streaming.long.map((d) => d.toFixed(0)).join(', ')} ms)` : '') + ' (goal: none)');
  process.exitCode = missed ? 1 : 0;
}

await main();
