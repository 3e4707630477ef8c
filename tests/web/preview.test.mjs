// The developer preview: the real page, style and scripts booted against the product's own stub
// shell, under the same policy as the window (its one inline script allowed by hash).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useBrowser } from './support/harness.mjs';

const web = useBrowser();

async function openPreview() {
  const pelko = await web.open({ shell: false, path: '/preview/' });
  await pelko.page.locator('#space-list .space-item').nth(1).waitFor({ state: 'attached' });
  await pelko.settle();
  return pelko;
}

test('the preview boots the page on its stub: two spaces, its own title and no error', async () => {
  const pelko = await openPreview();
  const { page } = pelko;
  assert.equal(await page.title(), 'Pelko — aperçu');
  assert.equal(await pelko.text('space-name'), 'Atelier');
  assert.deepEqual(
    await page.$$eval('#space-list .space-item', (items) => items.map((i) => [i.querySelector('.name').textContent, i.querySelector('.tag').textContent])),
    [['Atelier', 'ce PC'], ['Portable', 'par le serveur']],
  );
  // The page's own elements and scripts were moved in, in their order, and ran.
  assert.equal(await page.locator('#no-workspace').count(), 1);
  assert.deepEqual(
    await page.$$eval('body > script[src]', (scripts) => scripts.map((s) => s.getAttribute('src'))),
    ['../calendar-data.js', '../calendar.js', '../app.js'],
  );
  assert.equal(await page.evaluate(() => typeof window.PelkoShell.window), 'undefined');
  assert.equal(await pelko.shown('offline-banner'), false);
});

test('choosing the second space of the preview connects to it through the same stub', async () => {
  const pelko = await openPreview();
  await pelko.click('space-button');
  await pelko.page.locator('#space-list .space-item', { hasText: 'Portable' }).click();
  await pelko.settle();
  assert.equal(await pelko.text('space-name'), 'Portable');
  assert.equal(await pelko.page.evaluate(() => document.body.classList.contains('remote')), true);
  assert.equal(await pelko.shown('offline-banner'), false);
  assert.deepEqual(await pelko.storage(), { space: 'pc-2' });
});
