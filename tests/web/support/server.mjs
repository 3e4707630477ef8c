// A static server for the interface folder on 127.0.0.1, serving every page under the window's
// content security policy exactly as the shell builds it, so that what the policy would refuse
// in the window is refused here too.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, relative, resolve, sep } from 'node:path';

export const WINDOW_POLICY =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
  + 'frame-src bgui: http://bgui.localhost http: https:';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

const hashSource = (text) => `'sha256-${createHash('sha256').update(text).digest('base64')}'`;

function filesUnder(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    return entry.isDirectory() ? filesUnder(path) : [path];
  });
}

// The text of each inline script of a page (a script that names a source file has none).
export function inlineScripts(html) {
  const found = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(match[1]) && match[2].length > 0) found.push(match[2]);
  }
  return found;
}

// The policy a page goes out with: the window's policy, with a script directive that allows
// the own origin, the page's inline scripts and every script file of the set by hash.
export function policyFor(html, globalHashes) {
  const sources = ["'self'", ...inlineScripts(html).map(hashSource), ...globalHashes];
  return `${WINDOW_POLICY}; script-src ${sources.join(' ')}`;
}

function assetSet(root) {
  const files = new Map();
  for (const path of filesUnder(root)) {
    files.set('/' + relative(root, path).split(sep).join('/'), readFileSync(path));
  }
  const globalHashes = [...files].filter(([path]) => path.endsWith('.js')).map(([, bytes]) => hashSource(bytes));
  return { files, globalHashes };
}

// The shell's lookup: the path itself, then with ".html", then with "/index.html", else the page.
function lookup(files, path) {
  const wanted = path === '/' ? '/index.html' : path.replace(/\/+$/, '') || '/index.html';
  for (const candidate of [wanted, `${wanted}.html`, `${wanted}/index.html`]) {
    if (files.has(candidate)) return candidate;
  }
  return '/index.html';
}

export async function serveUi(root) {
  const folder = resolve(root);
  statSync(join(folder, 'index.html'));
  const { files, globalHashes } = assetSet(folder);
  const server = createServer((request, response) => {
    let path;
    try {
      path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
    } catch {
      response.writeHead(400).end();
      return;
    }
    const found = lookup(files, path);
    const bytes = files.get(found);
    const headers = { 'Content-Type': TYPES[extname(found)] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (found.endsWith('.html')) headers['Content-Security-Policy'] = policyFor(bytes.toString('utf8'), globalHashes);
    response.writeHead(200, headers).end(bytes);
  });
  await new Promise((done, failed) => {
    server.once('error', failed);
    server.listen(0, '127.0.0.1', done);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((done) => server.close(done)),
  };
}
