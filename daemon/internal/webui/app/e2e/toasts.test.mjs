// Notification toasts in Chromium against a real demo daemon: the cap of
// three, holding by hover, their tones, and a waiting session's toast that
// leads to it.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {audioStub, launch, openPage, skipReason, withDaemon} from './harness.mjs';

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const toasts = (page) => page.getByRole('region', {name: 'Notifications'}).locator('.toast');

async function waitForCount(locator, n) {
  await locator.page().waitForFunction(
    ([sel, want]) => document.querySelectorAll(sel).length === want,
    ['section[aria-label="Notifications"] .toast', n],
  );
  assert.equal(await locator.count(), n);
}

describe('toasts', {skip: skip || false}, () => {
  test('five in-app test notifications leave three toasts; hovering holds them past their time', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await openPage(browser, d, '', audioStub);
      // The page's clock stands still from here on and moves only when told.
      await page.clock.install();
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      for (let i = 0; i < 5; i++) {
        const r = await d.api('POST', '/api/notifications/test', JSON.stringify({style: 'in-app'}));
        assert.deepEqual(await r.json(), {style: 'in-app', channels: ['in-app']});
      }
      await page.waitForFunction(() => window.__tones.length === 5);
      // Each toast played the default tone.
      assert.deepEqual(await page.evaluate(() => window.__tones), [880, 880, 880, 880, 880]);
      const list = toasts(page);
      await waitForCount(list, 3);
      assert.equal(await list.first().locator('strong').textContent(), 'Test notification');
      assert.equal(await list.first().getByRole('button', {name: 'Dismiss notification'}).count(), 1);

      await list.first().hover();
      await page.clock.runFor(20000);
      assert.equal(await list.count(), 3, 'held while hovered');

      // Leaving gives each toast its full time again.
      await page.mouse.move(5, 5);
      await page.clock.runFor(5900);
      assert.equal(await list.count(), 3);
      await page.clock.runFor(200);
      await waitForCount(list, 0);

      // The cross dismisses one toast at once.
      await d.api('POST', '/api/notifications/test', JSON.stringify({style: 'in-app'}));
      await waitForCount(list, 1);
      await list.first().getByRole('button', {name: 'Dismiss notification'}).click();
      await waitForCount(list, 0);
      await ctx.close();
    });
  });

  test("with the style in-app the simulator's waiting session raises a toast whose click opens that session", async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await openPage(browser, d, '', audioStub);
      const settings = await (await d.api('GET', '/api/settings')).json();
      settings.notifications.style = 'in-app';
      const put = await d.api('PUT', '/api/settings', JSON.stringify(settings));
      assert.equal(put.status, 200);
      // The simulator's sessions start waiting a few seconds into each run.
      const toast = toasts(page).filter({hasText: 'is waiting for input'}).first();
      await toast.waitFor({timeout: 60000});
      const title = await toast.locator('strong').textContent();
      const run = /Demo run #(\d+)/.exec(title);
      assert.ok(run, title);
      const id = `sess-demo-${run[1]}`;
      await toast.getByRole('button', {name: /is waiting for input/}).click();
      await page.locator('h2', {hasText: /^release-tools$/}).waitFor();
      const row = page.locator(`.session-row[data-id="${id}"]`);
      await page.waitForFunction((want) => document.activeElement?.dataset?.id === want, id);
      assert.equal(await row.locator('.caret').getAttribute('aria-expanded'), 'true');
      assert.equal(await toasts(page).filter({hasText: title}).count(), 0, 'the clicked toast is dismissed');
      await ctx.close();
    });
  });
});
