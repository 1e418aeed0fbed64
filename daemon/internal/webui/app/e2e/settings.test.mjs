// The settings page, the folder picker and the tones in Chromium against a
// real demo daemon.
import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {audioStub, launch, openPage, skipReason, withDaemon} from './harness.mjs';

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const puts = (seen) => seen.filter((r) => r.method === 'PUT' && r.path === '/api/settings');
const settle = (page) => page.waitForTimeout(800); // past the 300 ms save delay
const putDone = (page) =>
  page.waitForResponse((r) => r.request().method() === 'PUT' && new URL(r.url()).pathname === '/api/settings');

const open = (d, hash, init) => openPage(browser, d, hash, init);

async function daemonSettings(d) {
  return (await d.api('GET', '/api/settings')).json();
}

describe('settings', {skip: skip || false}, () => {
  test('Browse falls back to the in-app picker: Backspace goes up, Ctrl+Enter selects', async () => {
    await withDaemon({env: {TESSAVINE_NO_NATIVE_DIALOG: '1'}}, async (d, {home}) => {
      const deep = join(home, 'work', 'inner');
      await mkdir(deep, {recursive: true});
      const {ctx, page} = await open(d, '');
      await page.getByRole('button', {name: 'Add project'}).click();
      const path = page.getByPlaceholder('/path/to/project');
      await path.fill(deep);
      await page.getByRole('button', {name: 'Browse'}).click();
      const dialog = page.getByRole('dialog', {name: 'Select folder'});
      await dialog.locator('.picker-path', {hasText: deep}).waitFor();
      await dialog.getByText('No subdirectories').waitFor();
      await page.keyboard.press('Backspace');
      await dialog.locator('.picker-path', {hasText: new RegExp(`^${join(home, 'work')}$`)}).waitFor();
      await dialog.getByRole('option', {name: 'inner'}).waitFor();
      await page.keyboard.press('Control+Enter');
      await dialog.waitFor({state: 'detached'});
      assert.equal(await path.inputValue(), join(home, 'work'));
      await ctx.close();
    });
  });

  test('three quick edits send one PUT with the last state', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d, '#!/settings/projects');
      const box = page.getByLabel('Confirm before deleting a project');
      await box.waitFor();
      await page.waitForFunction(() => !document.querySelector('.category input:disabled'));
      const done = putDone(page);
      // Three changes in one task: well inside the save delay on any machine.
      await box.evaluate((el) => [1, 2, 3].forEach(() => el.click()));
      await done;
      await settle(page);
      assert.equal(puts(seen).length, 1);
      assert.equal(JSON.parse(puts(seen)[0].body).projects.confirmRemove, false);
      assert.equal((await daemonSettings(d)).projects.confirmRemove, false);
      await ctx.close();
    });
  });

  test('a rejected PUT shows its error under the field, which returns to the daemon value', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d, '#!/settings/workstreams');
      const input = page.getByLabel('Worktree / copy location');
      await page.waitForFunction(() => !document.querySelector('.category input:disabled'));
      await input.fill('~nosuchuser-tv/wt');
      const field = page.locator('.field', {has: input});
      await field.getByRole('alert').waitFor();
      assert.match(await field.getByRole('alert').textContent(), /^workstreams\.location /);
      await page.waitForFunction(() => document.querySelector('.field input[placeholder^="e.g. ~"]').value === '');
      await ctx.close();
    });
  });

  test('open-with rows: incomplete, then saved', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d, '#!/settings/open-with');
      await page.waitForFunction(() => !document.querySelector('.category button:disabled:not([aria-label^="Move"])'));
      await page.getByRole('button', {name: 'Add entry'}).click();
      const row = page.locator('.ow-row').last();
      await row.getByText('unsaved').waitFor();
      await row.getByLabel('Label').fill('Vim');
      await row.getByLabel('Label').blur();
      assert.equal(await row.getByText('unsaved').count(), 1);
      await row.getByLabel('Command').fill('vim .');
      assert.equal(await row.getByText('unsaved').count(), 0);
      await settle(page);
      assert.equal(puts(seen).length, 0); // nothing until the field is left
      const done = putDone(page);
      await row.getByLabel('Command').blur();
      await done;
      assert.equal(puts(seen).length, 1);
      const entries = (await daemonSettings(d)).openWith.entries.map((e) => [e.label, e.command]);
      assert.deepEqual(entries, [['Terminal', ''], ['Vim', 'vim .']]);
      await ctx.close();
    });
  });

  test('Custom command saves nothing until it has {command}', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d, '#!/settings/terminal');
      const select = page.getByLabel('Terminal emulator');
      await page.waitForFunction(() => !document.querySelector('.category select:disabled'));
      await select.selectOption('custom');
      const cmd = page.getByLabel('Custom terminal command');
      await cmd.fill('xterm -e');
      await page.getByText('Not saved until it includes {command}.').waitFor();
      await settle(page);
      assert.equal(puts(seen).length, 0);
      const done = putDone(page);
      await cmd.fill('xterm -e {command}');
      await done;
      assert.equal(puts(seen).length, 1);
      assert.deepEqual((await daemonSettings(d)).terminal, {emulator: 'custom', command: 'xterm -e {command}'});
      await ctx.close();
    });
  });

  test('choosing a sound plays its tone', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d, '#!/settings/notifications', audioStub);
      const sound = page.getByLabel('Sound effect');
      await page.waitForFunction(() => !document.querySelector('.category select:disabled'));
      await sound.selectOption('chime');
      await sound.selectOption('default');
      await sound.selectOption('none');
      assert.deepEqual(await page.evaluate(() => window.__tones), [1047, 880]);
      await ctx.close();
    });
  });

  test('a sidebarSort the page does not know shows as insertion', async () => {
    await withDaemon({}, async (d) => {
      const ctx = await browser.newContext();
      await ctx.route('**/api/settings', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const r = await route.fetch();
        const json = await r.json();
        json.projects.sidebarSort = 'size';
        await route.fulfill({response: r, json});
      });
      const page = await ctx.newPage();
      await page.goto(d.baseURL + '/#!/settings/projects');
      const select = page.getByLabel('Sidebar order');
      // Enabled once the page has the daemon's settings; until then it shows
      // the default, which is also the answer here.
      await page.waitForFunction(() => document.querySelector('.category select')?.disabled === false);
      assert.equal(await select.inputValue(), 'insertion');
      assert.equal(await select.locator('option:checked').textContent(), 'Order added');
      await ctx.close();
    });
  });
});
