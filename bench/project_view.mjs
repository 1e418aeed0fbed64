#!/usr/bin/env node
// The web app's project view under a stream of state events: Chromium shows
// a project of 20 workstreams with 5 sessions each (beside the demo's own),
// then takes 100 state events in which sessions change state, preview and
// title (see step), with the keyboard focus on a session row. Each figure is
// the time from handing an event to the app's listener until the view is
// redrawn and laid out (aim: under 16 ms). Prints the median, p90, worst and
// mean.
// Usage: node bench/project_view.mjs [path/to/tessavine]   (EVENTS=100 GAP_MS=100)
// Needs the app's npm packages (scripts/deps) and Chromium (TV_CHROMIUM).
import {resolve} from 'node:path';

process.env.TV_TESSAVINE = resolve(process.argv[2] ?? process.env.TV_TESSAVINE ?? 'build/tessavine');
const app = new URL('../daemon/internal/webui/app/e2e/', import.meta.url);
const {launch, openPage, skipReason, withDaemon} = await import(new URL('harness.mjs', app));
const {tapStateEvents} = await import(new URL('tap.mjs', app));

const events = Number(process.env.EVENTS ?? 100);
const gap = Number(process.env.GAP_MS ?? 100);
const warmup = 5;
const workstreams = 20;
const perWorkstream = 5;

// The sessions' states move on as the daemon would see them: each event
// advances two sessions to their next state, adds an output line to the
// preview of every running session and retitles one session.
const cycle = ['running', 'waiting', 'running', 'idle', 'done', 'starting', 'error'];
const count = workstreams * perWorkstream;
const at = Array.from({length: count}, (_, k) => (k * 3) % cycle.length);
const lines = Array.from({length: count}, () => []);

function step(n) {
  for (const k of [(2 * n) % count, (2 * n + 1) % count]) at[k] = (at[k] + 1) % cycle.length;
  for (let k = 0; k < count; k++)
    if (cycle[at[k]] === 'running' || n === 0) lines[k] = [...lines[k], `step ${n}: output of session ${k}`].slice(-40);
}

// benchProject is the big project as the daemon would send it after step n.
function benchProject(n) {
  const ws = [];
  for (let w = 0; w < workstreams; w++) {
    const sessions = [];
    for (let s = 0; s < perWorkstream; s++) {
      const k = w * perWorkstream + s;
      const id = `sess-bench-${w}-${s}`;
      // The first session of each workstream never ends: the focus is on one.
      const state = s === 0 && cycle[at[k]] === 'done' ? 'idle' : cycle[at[k]];
      const ended = state === 'done';
      sessions.push({
        id,
        title: s === 0 && w === n % workstreams ? `Task ${w}.${s} (step ${n})` : `Task ${w}.${s}`,
        agent: 'claude',
        provider: 'fake',
        state,
        ended,
        ...(ended ? {endedAt: new Date(Date.UTC(2026, 0, 1, 12, k)).toISOString()} : {}),
        preview: lines[k].join('\n'),
        ...(state === 'error' ? {error: 'agent exited with status 1'} : {}),
        restartable: true,
        capabilities: {live: true},
        details: [{label: 'Session', value: id}],
      });
    }
    const running = sessions.some((x) => x.state === 'running');
    ws.push({
      id: `ws-bench-${w}`,
      name: `feature/bench-${w}`,
      provider: 'fake',
      providerLabel: 'Fake Provider',
      strategyId: w === 0 ? 'in-place' : 'worktree',
      strategy: w === 0 ? 'in place' : 'worktree',
      branch: `feature/bench-${w}`,
      workingDir: w === 0 ? '/home/demo/bench' : `/home/demo/bench-${w}`,
      inProjectFolder: w === 0,
      state: running ? 'running' : 'idle',
      runtimeState: running ? 'running' : 'idle',
      effectiveState: running ? 'running' : 'idle',
      openModes: [{id: 'terminal', label: 'Terminal', default: true}],
      actions: [{id: 'note', label: 'Note'}],
      sessions,
      sessionCount: sessions.length,
    });
  }
  return {id: 'proj-bench', name: 'bench', path: '/home/demo/bench', gitBacked: true, state: 'running', workstreams: ws, untrackedWorktrees: []};
}

const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];

const skip = skipReason();
if (skip) {
  console.error(`project_view: ${skip}`);
  process.exit(1);
}
const browser = await launch();
try {
  await withDaemon({}, async (d) => {
    const {projects} = await (await d.api('GET', '/api/projects')).json();
    const {page} = await openPage(browser, d, '', tapStateEvents);
    // The daemon's own events would replace the list; the bench sends its own.
    await page.evaluate(() => (window.__tap.hold = true));
    const data = (n) => (step(n), JSON.stringify({projects: [...projects, benchProject(n)]}));
    await page.evaluate((x) => window.__tap.deliver(x), data(0));
    await page.locator('button.project', {has: page.locator('.project-name', {hasText: /^bench$/})}).click();
    await page.locator('h2', {hasText: /^bench$/}).waitFor();
    await page.locator('.session-row[data-id="sess-bench-0-0"]').focus();

    // Every event is in the page before the clock starts; the page hands
    // them over one after the other, GAP_MS apart (the daemon sends a few a
    // second at most), and times each.
    const run = (from, to) =>
      page.evaluate(
        async ([from, to, gap]) => {
          const out = [];
          for (let n = from; n < to; n++) {
            await new Promise((r) => setTimeout(r, gap));
            const t0 = performance.now();
            window.__tap.deliver(window.__events[n]);
            // Rendering runs in microtasks after the listener; a message
            // task comes after all of them. Reading a box then forces style
            // and layout.
            await new Promise((r) => {
              const c = new MessageChannel();
              c.port1.onmessage = r;
              c.port2.postMessage(0);
            });
            void document.body.offsetHeight;
            out.push(performance.now() - t0);
          }
          return out;
        },
        [from, to, gap],
      );
    const all = [];
    for (let n = 1; n <= warmup + events; n++) all.push(data(n));
    await page.evaluate((xs) => (window.__events = xs), all);
    await page.evaluate(() => (window.__tap.queue.length = 0));
    await run(0, warmup);
    const times = await run(warmup, warmup + events);
    // The last event is on screen and the focus stayed on its row.
    const last = warmup + events;
    await page.locator('.session-title', {hasText: `(step ${last})`}).waitFor({timeout: 5000});
    const focused = await page.evaluate(() => document.activeElement?.dataset?.id ?? '');
    if (focused !== 'sess-bench-0-0') throw new Error(`the focus moved to "${focused}"`);

    const rows = await page.locator('.session-row').count();
    times.sort((a, b) => a - b);
    const mean = times.reduce((a, b) => a + b, 0) / times.length;
    console.log(
      `project view, one state event of ${workstreams} workstreams x ${perWorkstream} sessions (${rows} rows drawn): ` +
        `median ${pct(times, 50).toFixed(2)} ms, p90 ${pct(times, 90).toFixed(2)} ms, worst ${times.at(-1).toFixed(2)} ms, ` +
        `mean ${mean.toFixed(2)} ms over ${times.length} events ${gap} ms apart`,
    );
  });
} finally {
  await browser.close();
}
