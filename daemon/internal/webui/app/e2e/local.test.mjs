// Sessions of the local provider in Chromium against a real daemon, with
// stand-in agent CLIs on the daemon's PATH: a first run that asks a
// question, a stop of an agent that ignores it, and an agent that fails as
// it starts.
import assert from 'node:assert/strict';
import {chmod, mkdir, mkdtemp, rm, writeFile} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {launch, openPage, skipReason, withDaemon} from './harness.mjs';

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

// Claude's first run: a dialog under a rule line, nothing above it.
const firstRun = [
  '─'.repeat(80),
  ' Accessing workspace:',
  '',
  ' ⎿ /home/user/project',
  '',
  ' Quick safety check: Is this a project you created or one you trust?',
  '',
  ' ❯ 1. Yes, I trust this folder',
  '   2. No, exit',
  '',
  ' Enter to confirm · Esc to cancel',
];

// withLocal runs fn with a daemon whose PATH holds the given scripts (name
// to shell text) and a project whose folder holds one workstream.
async function withLocal(scripts, fn) {
  const bin = await mkdtemp(join(tmpdir(), 'tv-agents-'));
  try {
    for (const [name, text] of Object.entries(scripts)) {
      await writeFile(join(bin, name), `#!/bin/sh\n${text}\n`);
      await chmod(join(bin, name), 0o755);
    }
    await withDaemon({demo: false, env: {PATH: `${bin}:${process.env.PATH}`}}, async (d, {home}) => {
      const dir = join(home, 'project');
      await mkdir(dir);
      const added = await (await d.api('POST', '/api/projects', JSON.stringify({path: dir, name: 'project'}))).json();
      assert.ok(added.workstreams?.length === 1, JSON.stringify(added));
      const newSession = async (agent) => {
        const path = `/api/projects/${added.id}/workstreams/${added.workstreams[0].id}/sessions`;
        const r = await d.api('POST', path, JSON.stringify({providerId: 'local', optionId: agent}));
        assert.equal(r.status, 202, await r.text());
      };
      // reached waits, a bounded while, for the daemon to report the one
      // session in the given state (and as also wants it), and returns it:
      // the page is looked at only once the daemon has the state.
      const reached = async (state, also = () => true) => {
        let sessions = [];
        for (let i = 0; i < 600; i++) {
          const {projects} = await (await d.api('GET', '/api/projects')).json();
          sessions = projects.flatMap((p) => p.workstreams.flatMap((w) => w.sessions));
          if (sessions.length === 1 && sessions[0].state === state && also(sessions[0])) return sessions[0];
          await new Promise((r) => setTimeout(r, 100));
        }
        assert.fail(`no session reached ${state}: ${JSON.stringify(sessions)}`);
      };
      try {
        await fn(d, newSession, reached);
      } finally {
        // Bridges outlive the daemon: remove the sessions, and with them their agents.
        const {projects} = await (await d.api('GET', '/api/projects')).json();
        for (const p of projects)
          for (const w of p.workstreams)
            for (const s of w.sessions) await d.api('DELETE', `/api/projects/${p.id}/workstreams/${w.id}/sessions/${s.id}`);
      }
    });
  } finally {
    await rm(bin, {recursive: true, force: true});
  }
}

// sessionRow waits for the one session row of an agent.
async function sessionRow(page, agent) {
  const row = page.locator('.session-row', {has: page.locator('.agent', {hasText: agent})});
  await row.waitFor();
  return row;
}

describe('local sessions', {skip: skip || false}, () => {
  test('with no agent on the PATH New session names the programs looked for, and is offered once one is there', async () => {
    const bin = await mkdtemp(join(tmpdir(), 'tv-agents-'));
    try {
      // Only the system's folders beside it: an agent installed elsewhere
      // on this machine must not be found.
      await withDaemon({demo: false, env: {PATH: `${bin}:/usr/bin:/bin`}}, async (d, {home}) => {
        const dir = join(home, 'project');
        await mkdir(dir);
        const added = await d.api('POST', '/api/projects', JSON.stringify({path: dir, name: 'project'}));
        assert.equal(added.status, 201, await added.text());
        const {ctx, page} = await openPage(browser, d);
        const sel = 'article[data-nav="card"] .ws-buttons button[data-mnemonic="n"]';
        const state = async (disabled) => {
          await page.waitForFunction(([s, want]) => document.querySelector(s)?.disabled === want, [sel, disabled], {timeout: 30000});
          return page.locator(sel).getAttribute('title');
        };
        assert.match(await state(true), /^Local System: no agent CLI found on the daemon's PATH \(looked for claude, codex, gemini, [^)]*\bqwen\b/m);
        await writeFile(join(bin, 'claude'), '#!/bin/sh\nexec sleep 300\n');
        await chmod(join(bin, 'claude'), 0o755);
        assert.equal(await state(false), 'Start a new session');
        await ctx.close();
      });
    } finally {
      await rm(bin, {recursive: true, force: true});
    }
  });

  test('a first-run question is the preview of the waiting session, its glyphs drawn', async () => {
    const script = `printf '%s\\n' ${firstRun.map((l) => `'${l}'`).join(' ')}\nexec sleep 300`;
    await withLocal({claude: script}, async (d, newSession, reached) => {
      await newSession('claude');
      assert.match((await reached('waiting')).preview, /Yes, I trust this folder/);
      const {ctx, page} = await openPage(browser, d);
      const row = await sessionRow(page, 'Claude Code');
      await row.locator('.state-label', {hasText: /^Waiting for input$/}).waitFor({timeout: 30000});
      // The collapsed line shows the dialog's last line, the details all of it.
      await row.locator('.preview-tail', {hasText: 'Enter to confirm · Esc to cancel'}).waitFor();
      await row.getByRole('button', {name: 'Show details'}).click();
      const output = row.locator('.session-output');
      await output.waitFor();
      const text = await output.textContent();
      for (const line of [' Accessing workspace:', ' ❯ 1. Yes, I trust this folder', ' ⎿ /home/user/project']) assert.ok(text.includes(line), text);
      assert.equal(await row.getByText('No output captured yet.').count(), 0);

      // ⎿ is drawn from a font that has it (a font missing a glyph counts
      // it as its own, an empty box): the monospace fonts' fallback.
      const cdp = await ctx.newCDPSession(page);
      await cdp.send('DOM.enable');
      await cdp.send('CSS.enable');
      const {root} = await cdp.send('DOM.getDocument', {depth: -1});
      const {nodeId} = await cdp.send('DOM.querySelector', {nodeId: root.nodeId, selector: '.session-output'});
      const {fonts} = await cdp.send('CSS.getPlatformFontsForNode', {nodeId});
      assert.ok(
        fonts.some((f) => f.familyName === 'FreeMono' && f.glyphCount > 0),
        JSON.stringify(fonts),
      );
      await ctx.close();
    });
  });

  test('a stop is shown while it runs, and the error of a send it refused goes with it', async () => {
    // The agent ignores SIGTERM, so the stop lasts until it is killed: by
    // the test once it has looked (its bridge would at the end of the
    // stop's grace). It shows its pid once it ignores the signal: a stop
    // sent before then could end at once.
    const script = "trap '' TERM\nprintf 'ready %s\\n' $$\nexec sleep 300";
    await withLocal({claude: script}, async (d, newSession, reached) => {
      await newSession('claude');
      const s = await reached('idle', (x) => /\bready \d+/.test(x.preview ?? ''));
      const pid = Number(/\bready (\d+)/.exec(s.preview)[1]);
      const {projects} = await (await d.api('GET', '/api/projects')).json();
      const path = `/api/projects/${projects[0].id}/workstreams/${projects[0].workstreams[0].id}/sessions/${s.id}`;
      const {ctx, page} = await openPage(browser, d);
      const row = await sessionRow(page, 'Claude Code');
      // The text goes out as a stop begins elsewhere (the command line, say),
      // and reaches the daemon once that shows the stop.
      let stop;
      await page.route('**/prompt', async (route) => {
        stop = d.api('POST', `${path}/stop`);
        await reached('stopping');
        await route.continue();
      });
      await row.getByRole('textbox', {name: 'Send text to the session…'}).fill('hello');
      await row.getByRole('button', {name: 'Send'}).click();
      const card = page.locator('article[data-nav="card"]');
      const refused = card.locator('[role="alert"]', {hasText: `"${s.title}": session is stopping; wait for the stop to finish`});
      await refused.waitFor({timeout: 30000});
      await row.locator('.state-label', {hasText: /^Stopping$/}).waitFor({timeout: 30000});
      assert.equal(await row.locator('.session-line .dot.dot-pulse').count(), 1);
      await card.locator('.ws-state', {hasText: 'Stopping'}).waitFor();
      await row.getByRole('button', {name: 'Session actions'}).click();
      await page.getByRole('menuitem', {name: 'Delete'}).waitFor();
      const items = await page.getByRole('menuitem').allTextContents();
      assert.ok(items.includes('Delete') && !items.includes('Stop'), JSON.stringify(items));
      await page.keyboard.press('Escape');
      assert.equal(await row.getByRole('textbox', {name: 'Send text to the session…'}).count(), 0);

      // All of that ran while the agent held the stop open; now it goes,
      // killed as its bridge would kill it.
      const {projects: held} = await (await d.api('GET', '/api/projects')).json();
      assert.equal(held[0].workstreams[0].sessions[0].state, 'stopping', "the stop's grace ran out before the test let the agent go");
      process.kill(pid, 'SIGKILL');
      // The bridge done, the session is stopped and the error gone with its cause.
      assert.equal((await stop).status, 204);
      await row.locator('.state-label', {hasText: /^Stopped · /}).waitFor({timeout: 30000});
      await refused.waitFor({state: 'detached'});
      assert.equal(await card.locator('[role="alert"]').count(), 0);
      await ctx.close();
    });
  });

  test('an agent that fails as it starts shows why in its row', async () => {
    // The agent fails only once its create has answered: one that dies
    // before its bridge serves fails the create itself, with the same reason.
    const go = join(tmpdir(), `tv-go-${process.pid}-${Date.now()}`);
    const script = `while [ ! -e '${go}' ]; do sleep 0.05; done\necho 'error: no API key for http://127.0.0.1:9'\nexit 3`;
    const why = 'the agent exited with status 3: error: no API key for http://127.0.0.1:9';
    await withLocal({codex: script}, async (d, newSession, reached) => {
      await newSession('codex');
      try {
        for (let i = 0; i < 600; i++) {
          const {projects} = await (await d.api('GET', '/api/projects')).json();
          const sessions = projects.flatMap((p) => p.workstreams.flatMap((w) => w.sessions));
          if (sessions.length === 1 && !sessions[0].id.startsWith('starting-')) break;
          await new Promise((r) => setTimeout(r, 100));
        }
        await writeFile(go, '');
      } catch (e) {
        await rm(go, {force: true});
        throw e;
      }
      assert.equal((await reached('stopped')).error, why);
      const {ctx, page} = await openPage(browser, d);
      const row = await sessionRow(page, 'Codex');
      await row.locator('.state-label', {hasText: /^Stopped · /}).waitFor({timeout: 30000});
      await row.locator('.error', {hasText: why}).waitFor();
      await ctx.close();
    });
    await rm(go, {force: true});
  });
});
