// The project view in Chromium against a real demo daemon: the demo project's
// workstreams and sessions, sending text, the busy delete, a removal not
// saved, a rename sent once and titles as text.
import assert from 'node:assert/strict';
import {chmod, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {launch, openPage, skipReason, withDaemon} from './harness.mjs';
import {tapStateEvents} from './tap.mjs';

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const open = (d) => openPage(browser, d, '');
const card = (page, name) => page.locator('article[data-nav="card"]', {has: page.locator('h3', {hasText: name})});
const row = (page, id) => page.locator(`.session-row[data-id="${id}"]`);

async function demoProject(d) {
  const {projects} = await (await d.api('GET', '/api/projects')).json();
  return projects.find((p) => p.id === 'proj-tessavine');
}

// showProject selects the demo project in the sidebar and waits for its view.
async function showProject(page, name = 'tessavine') {
  await page.locator('button.project', {has: page.locator('.project-name', {hasText: new RegExp(`^${name}$`)})}).click();
  await page.locator('h2', {hasText: new RegExp(`^${name}$`)}).waitFor();
}

describe('project view', {skip: skip || false}, () => {
  test('the demo project shows its workstreams in their sections and sessions with state labels', async () => {
    await withDaemon({}, async (d) => {
      const p = await demoProject(d);
      const {ctx, page} = await open(d);
      await showProject(page);
      const here = page.getByRole('region', {name: 'In the project folder'});
      const apart = page.getByRole('region', {name: 'Separate folders'});
      await here.getByRole('heading', {name: 'docs pass'}).waitFor();
      await apart.getByRole('heading', {name: 'feature/self-update'}).waitFor();
      const want = [
        ['sess-tv-verify', 'Verify update flow end-to-end', 'Waiting for input'],
        ['sess-tv-docs-ask', 'Review glossary changes', 'Waiting for input'],
      ];
      for (const [id, title, label] of want) {
        const r = row(page, id);
        await r.locator('.session-title', {hasText: title}).waitFor();
        assert.equal((await r.locator('.state-label').textContent()).trim(), label, id);
      }
      // Every live session of the demo project has a row and a dot.
      for (const w of p.workstreams)
        for (const s of w.sessions.filter((s) => !s.ended)) {
          await row(page, s.id).waitFor();
          assert.equal(await row(page, s.id).locator('.dot').count(), 1, s.id);
        }
      // Ended sessions fold after the first three.
      const docs = card(page, 'docs pass');
      const ended = p.workstreams.find((w) => w.id === 'ws-tv-docs').sessions.filter((s) => s.ended).length;
      await docs.locator('.divider', {hasText: `Ended · ${ended}`}).waitFor();
      assert.equal(await docs.locator('.session-row.row-ended').count(), Math.min(3, ended));
      await ctx.close();
    });
  });

  test('send-text posts the text and the preview shows the echo', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      await showProject(page);
      const r = row(page, 'sess-tv-implement');
      const box = r.getByLabel('Send text to the session…');
      await box.waitFor();
      assert.equal(await r.locator('.preview-tail', {hasText: '> ls'}).count(), 0);
      await box.fill('ls');
      const sent = page.waitForResponse((x) => x.request().method() === 'POST' && new URL(x.url()).pathname.endsWith('/sess-tv-implement/prompt'));
      await r.getByRole('button', {name: 'Send'}).click();
      assert.equal((await sent).status() < 300, true);
      const posts = seen.filter((x) => x.method === 'POST' && x.path.endsWith('/sess-tv-implement/prompt'));
      assert.equal(posts.length, 1);
      assert.deepEqual(JSON.parse(posts[0].body), {text: 'ls'});
      await r.locator('.preview-tail', {hasText: '> ls'}).waitFor();
      assert.equal(await box.inputValue(), '');
      await ctx.close();
    });
  });

  test('deleting a workstream with a running session asks, then resends with force and the same keepFiles', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      await showProject(page);
      const c = card(page, 'feature/self-update');
      await c.getByRole('button', {name: 'Delete this workstream'}).click();
      const ask = page.getByRole('dialog', {name: 'Delete "feature/self-update"?'});
      const refused = page.waitForResponse((x) => x.request().method() === 'DELETE' && new URL(x.url()).pathname.endsWith('/ws-tv-self-update'));
      await ask.getByRole('button', {name: 'Keep files'}).click();
      assert.equal((await refused).status(), 409);
      const busy = page.getByRole('dialog', {name: /^"feature\/self-update" has (a session|\d+ sessions) still busy$/});
      await busy.waitFor();
      assert.match(await busy.textContent(), /Implement self-update/);
      await busy.getByRole('button', {name: 'Stop and delete'}).click();
      await c.waitFor({state: 'detached'});
      const dels = seen.filter((x) => x.method === 'DELETE' && x.path.endsWith('/ws-tv-self-update')).map((x) => JSON.parse(x.body));
      assert.deepEqual(dels, [
        {keepFiles: true, force: false},
        {keepFiles: true, force: true},
      ]);
      const p = await demoProject(d);
      assert.equal(p.workstreams.some((w) => w.id === 'ws-tv-self-update'), false);
      await ctx.close();
    });
  });

  test('a removal the daemon made but could not save says so in a toast, its own place being gone', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d);
      const text =
        'removed but not saved: writing temp file: write /data/.state.json-1.tmp: no space left on device; it stays in memory and is saved once the disk has room';
      // The daemon removes the project; the answer is the one a full disk gives.
      await ctx.route('**/api/projects/proj-tessavine', async (r) => {
        if (r.request().method() !== 'DELETE') return r.fallback();
        await r.fetch();
        await r.fulfill({status: 500, json: {error: text}});
      });
      await showProject(page);
      await page.getByRole('button', {name: 'Stop tracking this project'}).click();
      await page.getByRole('dialog', {name: 'Delete "tessavine"?'}).getByRole('button', {name: 'Delete'}).click();
      const toast = page.getByRole('region', {name: 'Notifications'}).locator('.toast', {hasText: 'Project "tessavine"'});
      await toast.waitFor();
      assert.equal((await toast.locator('.toast-body').textContent()).trim(), text);
      assert.equal(await demoProject(d), undefined);
      // The view moved on to another project: the line is not its.
      await page.locator('.project-head h2').waitFor();
      assert.notEqual(await page.locator('.project-head h2').textContent(), 'tessavine');
      assert.equal(await page.locator('.project-head [role="alert"]').count(), 0);
      await ctx.close();
    });
  });

  test('a project rename ended by Enter is sent once, though the input that goes is blurred', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      await showProject(page);
      await page.locator('.project-head h2').dblclick();
      const name = page.getByLabel('Project name');
      await name.fill('renamed');
      await name.press('Enter');
      await page.locator('.project-head h2', {hasText: /^renamed$/}).waitFor();
      const patches = seen.filter((x) => x.method === 'PATCH' && x.path === '/api/projects/proj-tessavine');
      assert.deepEqual(patches.map((x) => JSON.parse(x.body)), [{name: 'renamed'}]);
      await ctx.close();
    });
  });

  test('a session title with markup shows as text', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d);
      await showProject(page);
      const r = row(page, 'sess-tv-verify');
      await r.locator('.session-title').dblclick();
      const name = r.getByLabel('Session name');
      await name.fill('<b>x</b>');
      const renamed = page.waitForResponse((x) => x.request().method() === 'PATCH' && new URL(x.url()).pathname.endsWith('/sess-tv-verify'));
      await name.press('Enter');
      assert.equal((await renamed).ok(), true);
      const title = r.locator('.session-title', {hasText: '<b>x</b>'});
      await title.waitFor();
      assert.equal(await title.textContent(), '<b>x</b>');
      assert.equal(await r.locator('b').count(), 0);
      const s = (await demoProject(d)).workstreams.flatMap((w) => w.sessions).find((s) => s.id === 'sess-tv-verify');
      assert.equal(s.title, '<b>x</b>');
      await ctx.close();
    });
  });

  test('ArrowUp in the empty send box sends the key, not text', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      await showProject(page);
      const box = row(page, 'sess-tv-implement').getByLabel('Send text to the session…');
      await box.focus();
      const sent = page.waitForResponse((x) => x.request().method() === 'POST' && new URL(x.url()).pathname.endsWith('/sess-tv-implement/key'));
      await box.press('ArrowUp');
      assert.equal((await sent).ok(), true);
      const posts = seen.filter((x) => x.method === 'POST' && /\/sess-tv-implement\/(key|prompt)$/.test(x.path));
      assert.deepEqual(posts.map((x) => [x.path.split('/').pop(), JSON.parse(x.body)]), [['key', {key: 'up'}]]);
      await ctx.close();
    });
  });

  test('a simulated demo run shows Waiting for input, then Done while unseen, then Idle once expanded', async () => {
    await withDaemon({}, async (d) => {
      const {projects} = await (await d.api('GET', '/api/projects')).json();
      const sim = projects.find((p) => p.id === 'proj-release-tools');
      const {ctx, page} = await open(d);
      await showProject(page, sim.name);
      const label = (r, text) => r.locator('.state-label', {hasText: new RegExp(`^${text}$`)});
      // Each run holds a state for a few seconds; a run missed on a busy
      // machine is retried on the next one rather than failing by chance.
      let shown = false;
      for (let n = 1; n <= 5 && !shown; n++) {
        const r = row(page, `sess-demo-${n}`);
        try {
          await r.waitFor({timeout: 20000});
          await label(r, 'Waiting for input').waitFor({timeout: 10000});
          await label(r, 'Done').waitFor({timeout: 10000});
          await r.getByRole('button', {name: 'Show details'}).click({timeout: 2000});
          await label(r, 'Idle').waitFor({timeout: 2000});
          shown = true;
        } catch (e) {
          if (!(e instanceof Error) || e.name !== 'TimeoutError') throw e;
        }
      }
      assert.ok(shown, 'no demo run went through Waiting for input, Done and Idle');
      await ctx.close();
    });
  });

  test('the Web IDE link opens in a new window without opener, else through the daemon', async () => {
    // A stub xdg-open on the daemon's PATH records what it was asked to open.
    const bin = await mkdtemp(join(tmpdir(), 'tv-bin-'));
    const log = join(bin, 'opened');
    await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
    await chmod(join(bin, 'xdg-open'), 0o755);
    try {
      await withDaemon({env: {PATH: `${bin}:${process.env.PATH}`}}, async (d) => {
        const reply = await d.api('POST', '/api/projects/proj-tessavine/workstreams/ws-tv-self-update/open-with', JSON.stringify({mode: 'link:web-ide'}));
        const want = (await reply.json()).data.url;
        assert.match(want, /^http:\/\/127\.0\.0\.1:3000\/\?fake=sess-/);
        const openIDE = async (page) => {
          await showProject(page);
          const c = card(page, 'feature/self-update');
          await c.getByRole('button', {name: 'Open with'}).click();
          await page.getByRole('menuitem', {name: 'Open with Web IDE'}).click();
        };

        const {ctx, page} = await open(d);
        await ctx.route('http://127.0.0.1:3000/**', (r) => r.fulfill({contentType: 'text/html', body: 'ide'}));
        const popup = ctx.waitForEvent('page');
        await openIDE(page);
        const w = await popup;
        await w.waitForURL(want);
        assert.equal(await w.evaluate(() => window.opener), null);
        await ctx.close();

        // With popups refused the daemon opens the link.
        const refused = await openPage(browser, d, '', () => (window.open = () => null));
        const posted = refused.page.waitForResponse((x) => new URL(x.url()).pathname === '/api/open-url');
        await openIDE(refused.page);
        assert.equal((await posted).ok(), true);
        const body = refused.seen.filter((x) => x.path === '/api/open-url').map((x) => JSON.parse(x.body));
        assert.deepEqual(body, [{url: want}]);
        await refused.ctx.close();
      });
      // The stub may be started after the reply; give it a bounded while.
      for (let i = 0; i < 100; i++) {
        const got = await readFile(log, 'utf8').catch(() => '');
        if (got) {
          assert.match(got.trim(), /^http:\/\/127\.0\.0\.1:3000\/\?fake=sess-[^\n]*$/);
          return;
        }
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.fail('xdg-open was not run');
    } finally {
      await rm(bin, {recursive: true, force: true});
    }
  });

  test('two claude sessions in one folder lock Start a fresh conversation', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      await showProject(page);
      const r = row(page, 'sess-tv-implement');
      await r.getByRole('button', {name: 'Session actions'}).click();
      await page.getByRole('menuitem', {name: 'Restart with settings…'}).click();
      const dialog = page.getByRole('dialog', {name: 'Restart Implement self-update'});
      const fresh = dialog.getByLabel('Start a fresh conversation');
      await fresh.waitFor();
      assert.equal(await fresh.isChecked(), true);
      assert.equal(await fresh.isDisabled(), true);
      await dialog.getByText(/^Cannot continue the session's conversation: another Claude Code session works in /).waitFor();
      const restarted = page.waitForResponse((x) => x.request().method() === 'POST' && new URL(x.url()).pathname.endsWith('/sess-tv-implement/restart'));
      await dialog.getByRole('button', {name: 'Restart'}).click();
      await restarted;
      const body = JSON.parse(seen.filter((x) => x.path.endsWith('/sess-tv-implement/restart')).at(-1).body);
      assert.equal(body.fresh, true);
      await ctx.close();
    });
  });

  test('the workstream draft comes 150 ms after the last change and leaves a typed name alone', async () => {
    await withDaemon({}, async (d) => {
      // Page-side times of every input event and every draft request.
      const init = () => {
        window.__inputs = [];
        window.__drafts = [];
        addEventListener('input', () => window.__inputs.push(performance.now()), true);
        const f = window.fetch;
        window.fetch = (url, opts) => {
          const r = f(url, opts);
          if (String(url).endsWith('/workstream-draft')) {
            const x = {at: performance.now(), body: opts?.body, done: false};
            window.__drafts.push(x);
            r.finally(() => setTimeout(() => (x.done = true))).catch(() => {});
          }
          return r;
        };
      };
      const {ctx, page} = await openPage(browser, d, '', init);
      await showProject(page);
      await page.getByRole('button', {name: 'New workstream'}).click();
      const form = page.getByRole('region', {name: 'New workstream'});
      const name = form.getByPlaceholder('defaults to a generated name');
      await page.waitForFunction(() => window.__drafts.length > 0);
      await name.fill('');
      await name.pressSequentially('mine');
      await page.waitForFunction(() => window.__drafts.some((x) => JSON.parse(x.body).name === 'mine' && x.done));
      const {inputs, drafts} = await page.evaluate(() => ({inputs: window.__inputs, drafts: window.__drafts}));
      for (const x of drafts) {
        const last = inputs.filter((t) => t <= x.at).at(-1);
        if (last !== undefined) assert.ok(x.at - last >= 149, `draft ${x.at - last} ms after a change`);
      }
      assert.equal(JSON.parse(drafts.at(-1).body).name, 'mine');
      assert.equal(await name.inputValue(), 'mine');
      await ctx.close();
    });
  });

  test('Create focuses the placeholder, then the real workstream', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await openPage(browser, d, '', tapStateEvents);
      await showProject(page);
      await page.getByRole('button', {name: 'New workstream'}).click();
      const form = page.getByRole('region', {name: 'New workstream'});
      await form.getByRole('radio', {name: 'Fake Provider'}).click();
      await form.getByPlaceholder('defaults to a generated name').fill('focus-me');
      await form.getByLabel('Branch *').fill('focus-me');
      // The daemon's state events wait until the test hands them over, so
      // the placeholder is on screen for as long as the test looks at it.
      await page.evaluate(() => (window.__tap.hold = true));
      const created = page.waitForResponse((x) => x.request().method() === 'POST' && new URL(x.url()).pathname === '/api/projects/proj-tessavine/workstreams');
      await form.getByRole('button', {name: 'Create'}).click();
      const placeholder = (await (await created).json()).id;
      assert.match(placeholder, /^creating-/);
      const focusedId = () => page.evaluate(() => document.activeElement?.dataset?.id ?? '');
      // Hand over one event at a time until the placeholder's card is drawn
      // (the check waits for the redraw that the event starts).
      const handOver = (id) =>
        page.evaluate(async (id) => {
          window.__tap.release(1);
          await new Promise((r) => setTimeout(r, 0));
          return document.querySelector(`[data-id="${id}"]`) !== null;
        }, id);
      for (let shown = false; !shown; ) {
        await page.waitForFunction(() => window.__tap.queue.length > 0);
        shown = await handOver(placeholder);
      }
      await page.waitForFunction((id) => document.activeElement?.dataset?.id === id, placeholder);
      await page.evaluate(() => {
        window.__tap.hold = false;
        window.__tap.release();
      });
      const real = page.locator(`article[data-placeholder-id="${placeholder}"]`);
      await real.waitFor();
      const id = await real.getAttribute('data-id');
      assert.doesNotMatch(id, /^creating-/);
      await page.waitForFunction((want) => document.activeElement?.dataset?.id === want, id);
      assert.equal(await focusedId(), id);
      assert.equal(await real.locator('h3').textContent(), 'focus-me');
      await ctx.close();
    });
  });

  test('the sandboxed option shows inherited values locked, leaves them out and disables domains under all network', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      await showProject(page);
      await card(page, 'docs pass').getByRole('button', {name: 'New session'}).click();
      const form = page.getByRole('region', {name: 'New session'});
      await form.getByRole('radio', {name: 'Sandboxed demo'}).click();
      await form.getByRole('button', {name: /Container/}).click();
      // Inherited entries are locked: no delete button, a title naming where they are set.
      const locked = [
        ['Directories', '/home/demo/shared · Read-only', 'From Zorvane global config; change it there'],
        ['Open from your browser', '3000', 'From Zorvane project config; change it there'],
      ];
      for (const [field, text, title] of locked) {
        const chip = form.locator('[data-ptr^="/zorvane/"]', {hasText: field}).locator('.chip.locked', {hasText: text});
        await chip.waitFor();
        assert.equal(await chip.getAttribute('title'), title, field);
        assert.equal(await chip.locator('button').count(), 0, field);
      }
      const domains = form.getByLabel('Add to Extra allowed domains');
      assert.equal(await domains.isDisabled(), false);
      await form.getByLabel('Allow all network access').check();
      assert.equal(await domains.isDisabled(), true);
      await form.getByLabel('Allow all network access').uncheck();
      assert.equal(await domains.isDisabled(), false);

      const sent = page.waitForResponse((x) => x.request().method() === 'POST' && new URL(x.url()).pathname.endsWith('/ws-tv-docs/sessions'));
      await form.getByRole('button', {name: 'Start session'}).click();
      assert.equal((await sent).ok(), true);
      const body = JSON.parse(seen.filter((x) => x.method === 'POST' && x.path.endsWith('/ws-tv-docs/sessions')).at(-1).body);
      assert.equal(body.optionId, 'sandboxed');
      assert.deepEqual(body.config.zorvane.dirs ?? [], []);
      assert.deepEqual(body.config.zorvane.ports ?? [], []);
      await form.waitFor({state: 'detached'});
      await ctx.close();
    });
  });

  test('a model the daemon does not offer shows its error under Model', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d);
      // The page is shown a model that the daemon's own schema refuses.
      await ctx.route('**/ws-tv-docs/session-schemas', async (r) => {
        const list = await (await r.fetch()).json();
        for (const o of list.flatMap((p) => p.options)) if (o.id === 'claude') o.schema.properties.model.enum.push('fable');
        await r.fulfill({json: list});
      });
      const refusal = await (
        await d.api('POST', '/api/projects/proj-tessavine/workstreams/ws-tv-docs/sessions', JSON.stringify({providerId: 'fake', optionId: 'claude', config: {model: 'fable'}}))
      ).json();
      assert.ok(refusal.fields?.['/model'], JSON.stringify(refusal));
      await showProject(page);
      await card(page, 'docs pass').getByRole('button', {name: 'New session'}).click();
      const form = page.getByRole('region', {name: 'New session'});
      await form.getByRole('radio', {name: 'Claude Code'}).click();
      await form.getByRole('radio', {name: 'fable'}).click();
      await form.getByRole('button', {name: 'Start session'}).click();
      const err = form.locator('[data-ptr="/model"] .error');
      await err.waitFor();
      assert.equal(await err.textContent(), refusal.fields['/model']);
      assert.equal(await form.count(), 1, 'the form stays open');
      await ctx.close();
    });
  });

  test('the list moves with the keys and keeps the focus when a state event takes the focused row away', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d);
      await showProject(page);
      const focused = () => page.evaluate(() => document.activeElement?.closest('[data-nav]')?.dataset.id ?? document.activeElement?.tagName);
      await card(page, 'docs pass').focus();
      const expanded = (id) => row(page, id).locator('button.caret').getAttribute('aria-expanded');
      // [key, item focused after it]: the docs pass card (in the project
      // folder) comes first, the last item is the other card's last session.
      const keys = [
        ['ArrowRight', 'sess-tv-docs-live'],
        ['ArrowDown', 'sess-tv-docs-ask'],
        ['ArrowUp', 'sess-tv-docs-live'],
        ['End', 'sess-tv-verify'],
        ['Home', 'ws-tv-docs'],
        ['ArrowDown', 'sess-tv-docs-live'],
        ['ArrowRight', 'sess-tv-docs-live'], // expands the row
        ['ArrowLeft', 'sess-tv-docs-live'], // collapses it
        ['ArrowLeft', 'ws-tv-docs'],
      ];
      for (const [i, [key, want]] of keys.entries()) {
        await page.keyboard.press(key);
        assert.equal(await focused(), want, `step ${i}: ${key}`);
        if (i === 6) assert.equal(await expanded('sess-tv-docs-live'), 'true');
        if (i === 7) assert.equal(await expanded('sess-tv-docs-live'), 'false');
      }
      // One tab stop: only the focused item is in the tab order.
      assert.deepEqual(await page.locator('.project-view [data-nav][tabindex="0"]').evaluateAll((l) => l.map((x) => x.dataset.id)), ['ws-tv-docs']);

      // Shift+F10 opens the card's actions menu with the focus in it; Escape
      // closes it.
      await page.keyboard.press('Shift+F10');
      await page.getByRole('menuitem', {name: 'Rename'}).waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'menuitem');
      await page.keyboard.press('Escape');
      await page.getByRole('menu').waitFor({state: 'detached'});
      // F2 renames the focused session.
      await card(page, 'docs pass').focus();
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('F2');
      const rename = row(page, 'sess-tv-docs-live').getByLabel('Session name');
      await rename.waitFor();
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Session name');
      await page.keyboard.press('Escape');
      await rename.waitFor({state: 'detached'});
      assert.equal(await focused(), 'sess-tv-docs-live');
      // F2 on a card renames the workstream; Enter commits and the card
      // keeps the focus.
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('F2');
      await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Workstream name');
      await page.keyboard.press('Control+A');
      await page.keyboard.type('docs pass 2');
      await page.keyboard.press('Enter');
      await card(page, 'docs pass 2').waitFor();
      assert.equal(await focused(), 'ws-tv-docs');

      // The daemon removes the focused row: the focus goes to the item now
      // in its place, not to the page.
      await row(page, 'sess-tv-docs-ask').focus();
      const at = await page.locator('.project-view [data-nav]').evaluateAll((l) => l.findIndex((x) => x === document.activeElement));
      const r = await d.api('DELETE', '/api/projects/proj-tessavine/workstreams/ws-tv-docs/sessions/sess-tv-docs-ask');
      assert.equal(r.ok, true);
      await row(page, 'sess-tv-docs-ask').waitFor({state: 'detached'});
      const next = await page.locator('.project-view [data-nav]').nth(at).getAttribute('data-id');
      await page.waitForFunction((id) => document.activeElement?.dataset?.id === id, next);
      assert.equal(await focused(), next);
      await ctx.close();
    });
  });
  test('the typed name moves the drafted Branch and Destination until they are edited; a copy has no branch; Create sends the typed name or none', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      await showProject(page);
      const creates = () => seen.filter((x) => x.method === 'POST' && x.path === '/api/projects/proj-tessavine/workstreams').map((x) => JSON.parse(x.body));
      const value = (ptr) => page.locator(`[aria-label="New workstream"] [data-ptr="${ptr}"] input`);
      const until = (ptr, test, arg) =>
        page.waitForFunction(
          ([ptr, test, arg]) => {
            const v = document.querySelector(`[aria-label="New workstream"] [data-ptr="${ptr}"] input`)?.value ?? '';
            return test === 'is' ? v === arg : v.endsWith(arg);
          },
          [ptr, test, arg],
        );
      const openForm = async () => {
        await page.getByRole('button', {name: 'New workstream'}).click();
        const form = page.getByRole('region', {name: 'New workstream'});
        await form.getByRole('radio', {name: 'Default'}).click();
        await form.locator('[data-ptr="/path"]').waitFor();
        return form;
      };

      // Nothing typed: the daemon names it, from the draft it makes itself.
      let form = await openForm();
      await page.waitForFunction(() => document.querySelector('[aria-label="New workstream"] [data-ptr="/path"] input')?.value !== '');
      await form.getByRole('button', {name: 'Create'}).click();
      await form.waitFor({state: 'detached'});
      assert.deepEqual(creates().map((x) => x.name), ['']);

      form = await openForm();
      const name = form.getByPlaceholder('defaults to a generated name');
      await name.fill('feature-x');
      await until('/branch', 'is', 'feature-x');
      await until('/path', 'ends', '/tessavine-feature-x');
      // An edited branch stays; the destination still follows the name.
      await value('/branch').fill('my-branch');
      await name.fill('feature-y');
      await until('/path', 'ends', '/tessavine-feature-y');
      assert.equal(await value('/branch').inputValue(), 'my-branch');
      // A copy takes neither a branch nor a base ref.
      await form.getByRole('radio', {name: 'Folder: a copy of the project'}).click();
      await form.locator('[data-ptr="/branch"]').waitFor({state: 'detached'});
      assert.equal(await form.locator('[data-ptr="/baseRef"]').count(), 0);
      const posted = page.waitForRequest((x) => x.method() === 'POST' && new URL(x.url()).pathname === '/api/projects/proj-tessavine/workstreams');
      await form.getByRole('button', {name: 'Create'}).click();
      const sent = JSON.parse((await posted).postData());
      assert.equal(sent.name, 'feature-y');
      assert.equal(sent.config.strategy, 'copy');
      assert.match(sent.config.path, /\/tessavine-feature-y$/);
      assert.deepEqual(Object.keys(sent.config).sort(), ['path', 'strategy']);
      await ctx.close();
    });
  });

  test('New session says why no provider can start one, and follows the providers without a reload', async () => {
    await withDaemon({}, async (d) => {
      // While down, every session provider reports itself unavailable: the
      // button then gives each one's reason, which only the page's own
      // request for the providers can have brought.
      const providers = await (await d.api('GET', '/api/providers')).json();
      assert.ok(providers.length > 0, JSON.stringify(providers));
      const reasons = providers.map((p) => `${p.label}: ${p.id} is not installed`).join('\n');
      const ctx = await browser.newContext();
      let down = true;
      await ctx.route('**/api/providers', async (r) => {
        const list = await (await r.fetch()).json();
        if (down) for (const p of list) p.status = {state: 'unavailable', reason: `${p.id} is not installed`};
        await r.fulfill({json: list});
      });
      const page = await ctx.newPage();
      await page.goto(d.baseURL + '/');
      await showProject(page);
      const sel = 'article[aria-label="docs pass"] .ws-buttons button[data-mnemonic="n"]';
      // shows waits until the button is disabled or not with the given
      // title; a button that never gets there fails with what it shows.
      const shows = async (disabled, title) => {
        await page
          .waitForFunction(([s, d, t]) => document.querySelector(s)?.disabled === d && document.querySelector(s).title === t, [sel, disabled, title], {timeout: 30000})
          .catch((e) => {
            if (e?.name !== 'TimeoutError') throw e;
          });
        const b = page.locator(sel);
        assert.deepEqual([await b.isDisabled(), await b.getAttribute('title')], [disabled, title]);
      };
      await shows(true, reasons);
      // An agent that appears is seen while the page stays as it is.
      down = false;
      await shows(false, 'Start a new session');
      // One that goes is seen when the page comes back into focus.
      down = true;
      await page.evaluate(() => dispatchEvent(new Event('focus')));
      await shows(true, reasons);
      await ctx.close();
    });
  });

  test('a long name ends in an ellipsis, whole in its tooltip; the state, Open and menu stay on screen', async () => {
    await withDaemon({}, async (d) => {
      const width = 1200;
      const ctx = await browser.newContext({viewport: {width, height: 800}});
      await ctx.addInitScript(tapStateEvents);
      const page = await ctx.newPage();
      await page.goto(d.baseURL + '/');
      await showProject(page);
      // The daemon's own events wait; the page is handed one with long names.
      const long = 'n'.repeat(3000);
      const {projects} = await (await d.api('GET', '/api/projects')).json();
      const p = projects.find((x) => x.id === 'proj-tessavine');
      const w = p.workstreams.find((x) => x.id === 'ws-tv-self-update');
      const s = w.sessions.find((x) => x.id === 'sess-tv-verify');
      p.name = w.name = s.title = long;
      w.branch = 'b' + long; // shown where it differs from the name
      await page.evaluate((data) => {
        window.__tap.hold = true;
        window.__tap.deliver(data);
      }, JSON.stringify({projects}));
      const c = page.locator('article[data-id="ws-tv-self-update"]');
      const r = row(page, 'sess-tv-verify');
      await r.locator('.session-title', {hasText: long}).waitFor();
      const onScreen = async (loc, what) => {
        const b = await loc.boundingBox();
        assert.ok(b && b.x >= 0 && b.x + b.width <= width, `${what}: ${JSON.stringify(b)}`);
      };
      await onScreen(page.getByRole('button', {name: 'Stop tracking this project'}), 'project delete');
      await onScreen(c.locator('.ws-status'), 'workstream state');
      await onScreen(c.locator('.ws-buttons').getByRole('button', {name: 'Open', exact: true}), 'workstream Open');
      await onScreen(c.locator('.ws-buttons').getByRole('button', {name: 'More actions'}), 'workstream menu');
      await onScreen(r.locator('.state-label'), 'session state');
      await onScreen(r.getByRole('button', {name: 'Open', exact: true}), 'session Open');
      await onScreen(r.getByRole('button', {name: 'Session actions'}), 'session menu');
      for (const [loc, what, whole = long] of [
        [page.locator('.project-head h2'), 'project'],
        [page.locator('.sidebar .project-name', {hasText: long}), 'sidebar entry'],
        [c.locator('h3'), 'workstream'],
        [c.locator('.branch'), 'branch', w.branch],
        [r.locator('.session-title'), 'session'],
      ]) {
        assert.equal(await loc.getAttribute('title'), whole, what);
        assert.equal(await loc.evaluate((e) => getComputedStyle(e).textOverflow), 'ellipsis', what);
      }
      const sideways = await page.evaluate(() => [document.documentElement.scrollWidth - innerWidth, ...[...document.querySelectorAll('.main, .sidebar')].map((e) => e.scrollWidth - e.clientWidth)]);
      assert.deepEqual(sideways, [0, 0, 0], 'nothing scrolls sideways');
      await ctx.close();
    });
  });

  test('a link that is not an http or https address is not opened', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page, seen} = await open(d);
      let url = '';
      await ctx.route('**/ws-tv-self-update/open-with', (r) => r.fulfill({json: {mode: 'link:web-ide', data: {target: 'ide', url}}}));
      await showProject(page);
      const c = card(page, 'feature/self-update');
      for (const u of ['javascript:alert(1)', 'file:///etc/passwd', 'data:text/html,<b>x</b>']) {
        url = u;
        await c.getByRole('button', {name: 'Open with'}).click();
        await page.getByRole('menuitem', {name: 'Open with Web IDE'}).click();
        await c.getByRole('alert').filter({hasText: `Could not open ${u}: only http and https addresses open.`}).waitFor();
        // The window opened on the click closes again, never pointed at it.
        for (let i = 0; i < 200 && ctx.pages().length > 1; i++) await new Promise((r) => setTimeout(r, 25));
        assert.deepEqual(ctx.pages().map((x) => x.url()), [page.url()], u);
      }
      assert.deepEqual(seen.filter((x) => x.path === '/api/open-url'), []);
      await ctx.close();
    });
  });

  test('a form takes the focus as it opens, and Escape closes it', async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await open(d);
      await showProject(page);
      const docs = card(page, 'docs pass');
      const cases = [
        {name: 'Add project', opener: page.getByRole('button', {name: 'Add project'}), form: 'form[aria-label="Add project"]', field: 'path'},
        {name: 'New workstream', opener: page.getByRole('button', {name: 'New workstream'}), form: 'section[aria-label="New workstream"]', field: 'name', back: true},
        {name: 'New session', opener: docs.getByRole('button', {name: 'New session', exact: true}), form: 'article[data-id="ws-tv-docs"] section[aria-label="New session"]', back: true},
      ];
      for (const c of cases) {
        await c.opener.click();
        await page.locator(c.form).waitFor();
        // Inside the form; on its named field where it has one.
        await page.waitForFunction(
          ([form, field]) => {
            const a = document.activeElement;
            return !!a?.closest(form) && (!field || a.getAttribute('name') === field);
          },
          [c.form, c.field ?? ''],
        );
        await page.keyboard.press('Escape');
        await page.locator(c.form).waitFor({state: 'detached'});
        if (c.back) assert.equal(await c.opener.evaluate((b) => b === document.activeElement), true, c.name);
      }
      // Escape in the folder picker over a form closes only the picker.
      await docs.getByRole('button', {name: 'New session', exact: true}).click();
      const form = docs.getByRole('region', {name: 'New session'});
      await form.getByRole('radio', {name: 'Sandboxed demo'}).click();
      await form.getByRole('button', {name: /Container/}).click();
      await form.getByRole('button', {name: 'Add directory'}).click();
      await form.getByRole('button', {name: 'Browse'}).click();
      const picker = page.getByRole('dialog', {name: 'Select folder'});
      await picker.waitFor();
      await page.keyboard.press('Escape');
      await picker.waitFor({state: 'detached'});
      assert.equal(await form.isVisible(), true);
      await ctx.close();
    });
  });
});
