// The logs pane in Chromium against a real demo daemon: request rows at the
// debug level, the overflow note, copying, and the resizable height.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {collect, launch, skipReason, withDaemon} from './harness.mjs';

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

// open loads the app in a context with the given options and storage.
async function open(d, hash, {storage = {}, options = {}} = {}) {
  const ctx = await browser.newContext(options);
  await ctx.addInitScript((s) => {
    // Only the first load of the test gets the storage; a reload keeps what the page wrote.
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
  }, storage);
  const page = await ctx.newPage();
  const seen = collect(page);
  await page.goto(d.baseURL + '/' + hash);
  await page.locator('.dot[title="Daemon connected"]').waitFor();
  return {ctx, page, seen};
}

const pane = (page) => page.getByRole('region', {name: 'Logs'});
const rows = (page) => pane(page).locator('tr.log-row');

async function live(page) {
  await pane(page).locator('.logs-state', {hasText: /^live$/}).waitFor();
}

async function setLevel(d, level) {
  const r = await d.api('PATCH', '/api/config', JSON.stringify({logLevel: level}));
  assert.equal(r.status, 200);
}

// Expected text of a duration in nanoseconds.
function readable(ns) {
  if (ns < 1000) return `${ns}ns`;
  if (ns < 1e6) return `${(ns / 1e3).toFixed(1)}µs`;
  if (ns < 1e9) return `${(ns / 1e6).toFixed(1)}ms`;
  return `${(ns / 1e9).toFixed(2)}s`;
}

describe('logs pane', {skip: skip || false}, () => {
  test('with the level at debug api request rows appear, with their durations readable, and Copy all copies them', async () => {
    await withDaemon({}, async (d) => {
      // No notification may log (a desktop one without its tool warns) while the table is read.
      const settings = await (await d.api('GET', '/api/settings')).json();
      settings.notifications.style = 'none';
      assert.equal((await d.api('PUT', '/api/settings', JSON.stringify(settings))).status, 200);
      const {ctx, page, seen} = await open(d, '#!/logs', {options: {permissions: ['clipboard-read', 'clipboard-write']}});
      await live(page);
      await pane(page).getByText('Waiting for log activity…', {exact: false}).waitFor();
      // The pane's level select changes the daemon's level.
      await pane(page).getByLabel('Level').selectOption('debug');
      const row = rows(page).filter({has: page.locator('td', {hasText: /^PATCH$/})}).filter({hasText: '/api/config'}).first();
      await row.waitFor();
      assert.ok(seen.some((r) => r.method === 'PATCH' && r.path === '/api/config' && JSON.parse(r.body).logLevel === 'debug'));
      assert.equal((await row.locator('td').nth(4).textContent()).trim(), '200');
      assert.equal((await row.locator('td').nth(7).textContent()).trim(), 'api request');

      // The details show the raw nanoseconds that the row shows in units.
      await row.click();
      const details = page.getByRole('complementary', {name: 'Log entry details'});
      const raw = await details.locator('dt', {hasText: /^duration$/}).locator('xpath=following-sibling::dd[1]').textContent();
      assert.match(raw, /^\d+$/);
      assert.equal((await row.locator('td').nth(6).textContent()).trim(), readable(Number(raw)));
      await pane(page).getByRole('button', {name: 'Copy 1 selected'}).waitFor();

      // Back at info no more request rows come, so the table holds still.
      await setLevel(d, 'info');
      // The pane's select follows a level change made elsewhere.
      await page.waitForFunction(() => document.querySelector('section[aria-label="Logs"] select')?.value === 'info');
      // Its own line is the last one the daemon logs now.
      await rows(page).last().filter({hasText: 'log level changed'}).waitFor();
      await page.getByRole('button', {name: 'Copy 1 selected'}).click();
      const one = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(one, /^\S+ DEBUG api request \{.*"method":"PATCH".*\}$/);
      assert.ok(one.includes('"path":"/api/config"'), one);

      await row.click({modifiers: ['Control']});
      const all = pane(page).getByRole('button', {name: 'Copy all'});
      await all.click();
      const text = await page.evaluate(() => navigator.clipboard.readText());
      const lines = text.split('\n');
      const msgs = await rows(page).locator('td:nth-child(8)').allTextContents();
      assert.equal(lines.length, msgs.length);
      lines.forEach((l, i) => assert.match(l, new RegExp(`^\\S+ [A-Z]+ ${msgs[i]}( \\{.*\\})?$`), l));
      await ctx.close();
    });
  });

  test('a buffer of 100 keeps the last 100 records under the overflow note', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d, '#!/logs', {storage: {'tv-log-buffer': '100'}});
      await live(page);
      await setLevel(d, 'debug');
      for (let i = 0; i < 130; i++) await d.api('GET', `/api/config?n=${i}`);
      await pane(page).getByText('Earlier entries were dropped — showing the most recent 100.').waitFor();
      // Every request is logged. The daemon's own debug records (a refresh of
      // the demo's folders) may come after the loop's last one.
      await rows(page).filter({hasText: '/api/config'}).last().waitFor();
      assert.equal(await rows(page).count(), 100);
      await ctx.close();
    });
  });

  test('the route is the switch of the pane; its separator resizes by 32 px a key and the height survives a reload', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d, '', {options: {viewport: {width: 1200, height: 800}}});
      assert.equal(await pane(page).count(), 0);
      await page.getByRole('button', {name: 'Logs', exact: true}).click();
      await pane(page).waitFor();
      assert.equal(new URL(page.url()).hash, '#!/logs');

      const sep = page.getByRole('separator', {name: 'Resize logs pane'});
      const height = async () => Math.round((await pane(page).boundingBox()).height);
      assert.equal(await height(), 260);
      await sep.focus();
      for (const [key, want] of [
        ['ArrowUp', 292],
        ['ArrowUp', 324],
        ['ArrowDown', 292],
      ]) {
        await page.keyboard.press(key);
        assert.equal(await height(), want, key);
        assert.equal(await page.evaluate(() => localStorage.getItem('tv-logpane-height')), String(want));
      }
      await page.reload();
      await pane(page).waitFor();
      assert.equal(await height(), 292);

      // Clamped to 120 and to the window height less 160.
      await sep.focus();
      for (let i = 0; i < 8; i++) await page.keyboard.press('ArrowDown');
      assert.equal(await height(), 120);
      for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowUp');
      assert.equal(await height(), 800 - 160);

      await pane(page).getByRole('button', {name: 'Close logs pane'}).click();
      await pane(page).waitFor({state: 'detached'});
      assert.equal(new URL(page.url()).hash, '#!/');
      // A hash change from outside opens it again.
      await page.evaluate(() => (location.hash = '#!/logs'));
      await pane(page).waitFor();
      await ctx.close();
    });
  });

  test('on the settings page the toggle opens the pane and the page stays', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d, '#!/settings/notifications');
      const settings = page.locator('.settings');
      await settings.waitFor();
      const toggle = page.getByRole('button', {name: 'Logs', exact: true});
      await toggle.click();
      await live(page);
      assert.equal(new URL(page.url()).hash, '#!/settings/notifications');
      assert.equal(await settings.isVisible(), true);
      // The palette's command is the same toggle.
      await page.keyboard.press('F1');
      await page.locator('dialog.palette[open]').getByRole('combobox').fill('>toggle logs');
      await page.locator('dialog.palette .palette-row', {hasText: 'Toggle logs'}).first().waitFor();
      await page.keyboard.press('Enter');
      await pane(page).waitFor({state: 'detached'});
      assert.equal(await settings.isVisible(), true);
      await toggle.click();
      await pane(page).getByRole('button', {name: 'Close logs pane'}).click();
      await pane(page).waitFor({state: 'detached'});
      assert.equal(new URL(page.url()).hash, '#!/settings/notifications');
      await ctx.close();
    });
  });
});
