// The test stand-in for the window shell's global object. `installShellStub` runs in the page
// before any of its scripts (Playwright serialises it, so it uses nothing from outside), defines
// `window.PelkoShell` with the answers a test gives, records every invocation and lets the test
// fire window events, all through `window.__shell`.
//
// An answer is {value}, {error} (a rejection with that text, as the shell rejects), {hold: name}
// (waits until the test releases that name) or a list of answers used one per call, the last
// one repeating. Answers are looked up as config.commands[command] and, for "rpc",
// config.rpc[space][method], then config.rpc['*'][method]. A command or method without an answer
// is rejected the way the shell or the PC would.

export function installShellStub(config) {
  if (window !== window.top) return; // the shell serves the top frame only
  const calls = [];
  const listeners = new Map();
  const held = new Map();      // hold name → pending settle functions
  const released = new Map();  // hold name → answer for holds not yet reached
  const used = new Map();      // answer list → how many were used

  const copy = (value) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));

  function pick(answer) {
    if (!Array.isArray(answer)) return answer;
    const n = used.get(answer) || 0;
    used.set(answer, n + 1);
    return answer[Math.min(n, answer.length - 1)];
  }

  function settle(answer) {
    if (answer && Object.hasOwn(answer, 'error')) return Promise.reject(String(answer.error));
    return Promise.resolve(copy(answer ? answer.value : null));
  }

  function answerWith(answer) {
    const chosen = pick(answer);
    if (!chosen || !Object.hasOwn(chosen, 'hold')) return settle(chosen);
    const name = chosen.hold;
    if (released.has(name)) {
      const later = released.get(name);
      released.delete(name);
      return settle(later);
    }
    return new Promise((resolve) => {
      if (!held.has(name)) held.set(name, []);
      held.get(name).push(resolve);
    }).then(settle);
  }

  function lookup(command, args) {
    if (command !== 'rpc') {
      const answer = (config.commands || {})[command];
      return answer !== undefined ? answer : { error: `Command ${command} not found` };
    }
    const spaces = config.rpc || {};
    for (const key of [args.space, '*']) {
      const table = spaces[key];
      if (table && Object.hasOwn(table, args.method)) return table[args.method];
    }
    return { error: `méthode inconnue : ${args.method}` };
  }

  function record(command, args) {
    calls.push({ command, args: copy(args) });
  }

  const shell = {
    core: {
      invoke(command, args = {}) {
        record(command, args);
        return answerWith(lookup(command, args));
      },
      convertFileSrc: (path, scheme) => `${scheme}://localhost/${encodeURIComponent(path)}`,
    },
    event: {
      listen(name, handler) {
        record('event.listen', { name });
        if (!listeners.has(name)) listeners.set(name, new Set());
        listeners.get(name).add(handler);
        return Promise.resolve(() => listeners.get(name).delete(handler));
      },
    },
    dialog: {
      open(options) {
        record('dialog.open', options);
        return answerWith(config.dialog || { value: null });
      },
    },
  };
  if (config.windowPart !== false) {
    shell.window = {
      setTitle(title) {
        record('window.setTitle', { title });
        return answerWith((config.commands || {})['window.setTitle'] || { value: null });
      },
    };
  }
  window.PelkoShell = shell;

  window.__shell = {
    calls,
    // Delivers a window event to the handlers listening now; nothing is kept for later ones.
    emit(name, payload) {
      const handlers = [...(listeners.get(name) || [])];
      for (const handler of handlers) handler({ event: name, payload: copy(payload) });
      return handlers.length;
    },
    isHeld: (name) => (held.get(name) || []).length > 0,
    // Settles every call waiting on that hold; with none waiting yet, the next one.
    release(name, answer) {
      const waiting = held.get(name) || [];
      held.delete(name);
      if (waiting.length === 0) released.set(name, answer);
      for (const resolve of waiting) resolve(answer);
      return waiting.length;
    },
    // Replaces answers while the page runs: a command, or an rpc method of one space ('*': any).
    answer(command, answer, space) {
      if (command.startsWith('rpc:')) {
        const key = space || '*';
        config.rpc = config.rpc || {};
        config.rpc[key] = config.rpc[key] || {};
        config.rpc[key][command.slice(4)] = answer;
      } else {
        config.commands = config.commands || {};
        config.commands[command] = answer;
      }
    },
  };
}
