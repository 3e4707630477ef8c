// Markup that comes from a PC: SVG pictures keep only what they draw, everything else shows
// as text.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ok, useBrowser } from './support/harness.mjs';
import { agent, approval, expert, hello, snapshot, task, workspace } from './support/records.mjs';

const web = useBrowser();

const HOSTILE = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" viewBox="0 0 128 128" onload="window.__hit = 1" style="position:fixed">
  <script>window.__hit = 2</script>
  <style>body { display: none }</style>
  <defs><clipPath id="c"><circle cx="64" cy="64" r="64"/></clipPath><linearGradient id="g"/></defs>
  <g clip-path="url(#c)" onclick="window.__hit = 3">
    <rect width="128" height="128" fill="#dfe7ff"/>
    <rect width="10" height="10" fill="url(https://exemple.fr/x.svg#p)"/>
    <path d="M26 128 C26 102 44 92 64 92 Z" fill="#345" stroke="#000" stroke-width="2" stroke-linecap="round" opacity="0.5"/>
    <ellipse cx="64" cy="58" rx="35" ry="32" fill="#ffe3cc"/>
    <a href="javascript:window.__hit = 4"><circle cx="1" cy="1" r="1"/></a>
    <foreignObject width="10" height="10"><div xmlns="http://www.w3.org/1999/xhtml">texte</div></foreignObject>
    <image xlink:href="https://exemple.fr/x.png" width="1" height="1"/>
    <use href="#c"/>
    <circle cx="5" cy="5" r="2" xlink:href="#c" data-x="1"/>
  </g>
</svg>`;

const CLEAN = '<svg viewBox="0 0 128 128"><defs><clipPath id="c"><circle cx="64" cy="64" r="64"></circle></clipPath></defs>'
  + '<g clip-path="url(#c)"><rect width="128" height="128" fill="#dfe7ff"></rect><rect width="10" height="10"></rect>'
  + '<path d="M26 128 C26 102 44 92 64 92 Z" fill="#345" stroke="#000" stroke-width="2" stroke-linecap="round" opacity="0.5"></path>'
  + '<ellipse cx="64" cy="58" rx="35" ry="32" fill="#ffe3cc"></ellipse><circle cx="5" cy="5" r="2"></circle></g></svg>';

test('a hostile portrait and pairing code keep only what they draw', async () => {
  const pelko = await web.open({
    shell: {
      commands: { get_state: ok(snapshot()), get_qr: ok(HOSTILE) },
      rpc: {
        '*': {
          'session.hello': ok(hello({ workspaces: [workspace('ws-1', { team: [agent(), expert('dev')] })], approvals: [approval('ap-1')] })),
          'team.portraits': ok({ chef: HOSTILE }),
        },
      },
    },
  });
  const faces = await pelko.page.$$eval('.portrait', (boxes) => boxes.filter((b) => b.firstElementChild).map((b) => b.innerHTML));
  assert.ok(faces.length >= 2, 'the board and the rail show the face');
  for (const face of faces) assert.equal(face, CLEAN);
  await pelko.click('show-pairing');
  assert.equal(await pelko.page.$eval('#qr', (box) => box.innerHTML), CLEAN);
  await pelko.page.click('#qr svg g', { force: true });
  assert.equal(await pelko.page.evaluate(() => window.__hit), undefined, 'no script ran');
  assert.equal(await pelko.shown('no-workspace'), false);
  // Parsing the markup meets its handlers: the window's policy refuses them even there.
  const problems = pelko.takeProblems();
  assert.ok(problems.every((p) => /inline event handler|policy violation: script-src-attr/.test(p)), problems.join('\n'));
});

test('markup that is not an SVG document gives the avatar, and an empty pairing box', async () => {
  const notSvg = ['<b>pas une image</b>', '<svg xmlns="http://www.w3.org/2000/svg"><rect></svg', '<html xmlns="http://www.w3.org/1999/xhtml"/>', '<svg><rect/></svg>'];
  const pelko = await web.open({ shell: { commands: { get_state: ok(snapshot()), get_qr: ok(notSvg[1]) } } });
  const boxes = await pelko.page.evaluate((markups) => markups.map((markup) => {
    portraits.set('ws-x', { dev: markup });
    const box = portrait({ id: 'ws-x', team: [{ id: 'dev', avatar: '🤖' }] }, 'dev');
    return [box.childElementCount, box.textContent];
  }), notSvg);
  assert.deepEqual(boxes, notSvg.map(() => [0, '🤖']));
  await pelko.click('show-pairing');
  assert.equal(await pelko.page.$eval('#qr', (box) => box.childNodes.length), 0);
  assert.equal(await pelko.shown('pairing'), true);
});

test('names and texts of agents, users and PCs show literally wherever they appear', async () => {
  const mark = (text) => `<img src=x onerror="window.__hit=1">${text}`;
  const team = [agent({ name: mark('Maëlle') }), expert('dev', { name: mark('Hugo') })];
  const pelko = await web.open({
    storage: { tab: 'point' },
    shell: {
      commands: { get_state: ok(snapshot({ devices: [{ id: 'd', name: mark('Pixel') }], hosts: [{ ip: '10.0.0.2', interface: mark('eth0'), tailscale: false }] })) },
      rpc: {
        '*': {
          'session.hello': ok(hello({
            serverName: mark('Atelier'),
            workspaces: [workspace('ws-1', {
              name: mark('Résa'), team, agentStates: { dev: { state: 'working', detail: mark('Edit') } },
              tasks: [task('T-1', { title: mark('Ticket'), assignee: 'dev', status: 'inProgress', brief: mark('Brief') })],
            })],
            approvals: [approval('ap-1', { agentName: mark('Hugo'), summary: mark('git push') })],
            identities: { personal: { loggedIn: true, email: mark('c@e.fr'), subscriptionType: mark('max') } },
          })),
          'point.get': ok({ updatedAt: Date.now(), summary: { text: mark('Résumé'), at: Date.now() } }),
        },
      },
    },
  });
  for (const target of ['.project .name', 'ws-name', 'ws-activity', '#approvals .what', '#now', '#point .said', '#point .ticket', 'identity', 'pc-name']) {
    const text = target === 'pc-name' ? await pelko.page.inputValue('#pc-name') : await pelko.text(target);
    assert.ok(text.includes('<img src=x onerror="window.__hit=1">'), target);
  }
  assert.equal(await pelko.page.locator('body img').count(), 0);
  assert.equal(await pelko.page.evaluate(() => window.__hit), undefined);
});
