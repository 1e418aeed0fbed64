// The command palette, the global shortcuts, the shortcut help and the
// Alt mnemonics in Chromium against a real demo daemon.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {collect, launch, openPage, skipReason, withDaemon} from './harness.mjs';

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const palette = (page) => page.locator('dialog.palette[open]');
const rows = (page) => palette(page).locator('.palette-row .palette-label');
const help = (page) => page.getByRole('dialog', {name: 'Keyboard shortcuts'});
const openDialogs = (page) => page.evaluate(() => document.querySelectorAll('dialog[open]').length);

async function showProject(page, name = 'tessavine') {
  await page.locator('button.project', {has: page.locator('.project-name', {hasText: new RegExp(`^${name}$`)})}).click();
  await page.locator('h2', {hasText: new RegExp(`^${name}$`)}).waitFor();
}

// openClocked opens the app with the page's clock installed, so that the
// test can stop it and move it by hand.
async function openClocked(d) {
  const ctx = await browser.newContext();
  await ctx.clock.install();
  const page = await ctx.newPage();
  const seen = collect(page);
  await page.goto(d.baseURL + '/');
  await page.locator('.dot[title="Daemon connected"]').waitFor();
  return {ctx, page, seen};
}

describe('keyboard', {skip: skip || false}, () => {
  test('F1 and Ctrl+Shift+P open the commands, Ctrl+P opens Go to, where the label match ranks first', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await openPage(browser, d);
      await showProject(page);
      const input = palette(page).getByRole('combobox');
      for (const [keys, value, placeholder] of [
        ['F1', '>', 'Type the name of a command'],
        ['Control+Shift+P', '>', 'Type the name of a command'],
        ['Control+P', '', 'Go to a project, workstream or session (type > for commands)'],
      ]) {
        await page.keyboard.press(keys);
        await input.waitFor();
        assert.equal(await input.inputValue(), value, keys);
        assert.equal(await input.getAttribute('placeholder'), placeholder, keys);
        await page.keyboard.press('Escape');
        await palette(page).waitFor({state: 'detached'});
      }
      // Every item of the project matches "webshop" through its detail;
      // the project's own name comes first.
      await page.keyboard.press('Control+P');
      await input.fill('webshop');
      await page.waitForFunction(() => document.querySelectorAll('dialog.palette .palette-row').length > 1);
      assert.equal(await rows(page).first().textContent(), 'acme-webshop');
      assert.ok((await rows(page).allTextContents()).includes('Fix rounding in tax calculation'));
      // Choosing a session goes to its project and focuses its row.
      await input.fill('rounding tax');
      await rows(page).first().filter({hasText: 'Fix rounding in tax calculation'}).waitFor();
      await page.keyboard.press('Enter');
      await palette(page).waitFor({state: 'detached'});
      await page.locator('h2', {hasText: /^acme-webshop$/}).waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute('data-id') === 'sess-shop-fix');
      await ctx.close();
    });
  });

  test('commands run from the palette: ">" lists them, Enter runs the chosen one', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await openPage(browser, d);
      await showProject(page);
      await page.keyboard.press('F1');
      const input = palette(page).getByRole('combobox');
      await input.fill('>toggle logs');
      await rows(page).first().filter({hasText: 'Toggle logs'}).waitFor();
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => location.hash === '#!/logs');
      // The workstream list's current item brings its actions along.
      await page.locator('.session-row[data-id="sess-tv-verify"]').focus();
      await page.keyboard.press('F1');
      await input.fill('>verify rename');
      await rows(page).first().filter({hasText: 'Session "Verify update flow end-to-end": Rename'}).waitFor();
      await page.keyboard.press('Enter');
      await page.locator('.session-row[data-id="sess-tv-verify"]').getByLabel('Session name').waitFor();
      await page.keyboard.press('Escape');
      // The new-session shortcut starts one in the current workstream.
      const docs = page.locator('article[data-id="ws-tv-docs"]');
      await docs.focus();
      await page.keyboard.press('Control+Shift+Backquote');
      await docs.getByRole('region', {name: 'New session'}).waitFor();
      assert.equal(await page.locator('article[data-id="ws-tv-self-update"]').getByRole('region', {name: 'New session'}).count(), 0);
      await ctx.close();
    });
  });

  test('Ctrl+K Ctrl+S opens the shortcut help, but not after a pause of two seconds; "?" in a field stays there', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await openClocked(d);
      await showProject(page);
      await page.locator('body').click({position: {x: 1, y: 1}});
      // With the clock stopped the chord's time limit moves only by hand;
      // the page draws once the clock runs a moment.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      const draw = () => page.clock.runFor(50);
      const cases = [
        {name: 'chord', pause: 0, opens: true},
        {name: 'chord after two seconds', pause: 2000, opens: false},
        {name: 'chord late inside its time', pause: 1400, opens: true},
      ];
      for (const c of cases) {
        await page.keyboard.press('Control+K');
        if (c.pause) await page.clock.fastForward(c.pause);
        await page.keyboard.press('Control+S');
        await draw();
        if (c.opens) {
          await help(page).waitFor();
          await page.keyboard.press('Escape');
          await draw();
          await help(page).waitFor({state: 'detached'});
        } else {
          assert.equal(await openDialogs(page), 0, c.name);
        }
      }
      await page.clock.resume();
      // "?" typed into a field is text; outside a field it opens the help.
      const box = page.locator('.session-row[data-id="sess-tv-implement"]').getByLabel('Send text to the session…');
      await box.click();
      await page.keyboard.type('why?');
      assert.equal(await box.inputValue(), 'why?');
      assert.equal(await openDialogs(page), 0);
      await page.locator('body').click({position: {x: 1, y: 1}});
      await page.keyboard.press('?');
      await help(page).waitFor();
      for (const t of ['Anywhere', 'In the workstream list', 'In the folder picker'])
        await help(page).getByRole('table', {name: t}).waitFor();
      await help(page).getByRole('button', {name: 'Close'}).click();
      await help(page).waitFor({state: 'detached'});
      await ctx.close();
    });
  });

  test('Alt and a letter presses the button of the innermost dialog, not one behind it', async () => {
    await withDaemon({env: {TESSAVINE_NO_NATIVE_DIALOG: '1'}}, async (d) => {
      const {ctx, page, seen} = await openPage(browser, d);
      await showProject(page);
      // The folder picker over the add-project form: both have Cancel on c.
      await page.keyboard.press('Alt+KeyA');
      const form = page.getByRole('form', {name: 'Add project'});
      await form.waitFor();
      await form.getByPlaceholder('/path/to/project').fill('/nonexistent');
      await page.keyboard.press('Alt+KeyB');
      const picker = page.getByRole('dialog', {name: 'Select folder'});
      await picker.waitFor();
      await page.keyboard.press('Alt+KeyC');
      await picker.waitFor({state: 'detached'});
      assert.equal(await form.isVisible(), true);
      // The picker hands the focus back to the form once it has gone.
      await page.waitForFunction(() => document.activeElement?.closest('form[aria-label="Add project"]'));
      await page.keyboard.press('Alt+KeyC');
      await form.waitFor({state: 'detached'});

      // A delete dialog over its workstream card: Alt+O would open the
      // workstream behind it; only the dialog's Keep files answers.
      const card = page.locator('article[data-id="ws-tv-self-update"]');
      await card.getByRole('button', {name: 'Delete this workstream'}).click();
      const ask = page.getByRole('dialog', {name: 'Delete "feature/self-update"?'});
      await ask.waitFor();
      await page.keyboard.press('Alt+KeyO');
      const deleted = page.waitForResponse((x) => x.request().method() === 'DELETE' && new URL(x.url()).pathname.endsWith('/ws-tv-self-update'));
      await page.keyboard.press('Alt+KeyK');
      await deleted;
      assert.deepEqual(seen.filter((x) => x.path.endsWith('/ws-tv-self-update/open')), []);
      assert.deepEqual(
        seen.filter((x) => x.method === 'DELETE' && x.path.endsWith('/ws-tv-self-update')).map((x) => JSON.parse(x.body)),
        [{keepFiles: true, force: false}],
      );
      await ctx.close();
    });
  });
});
