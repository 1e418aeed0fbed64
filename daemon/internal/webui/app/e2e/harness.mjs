// Shared pieces of the browser tests: Debian's Chromium driven by
// playwright-core against a real daemon in a temporary home.
import {existsSync} from 'node:fs';
import {mkdtemp, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {chromium} from 'playwright-core';
import {startDaemon} from '../../../../../tests/fixture/daemon.mjs';

export const chromiumPath = process.env.TV_CHROMIUM || '/usr/bin/chromium';
export const tessavine = process.env.TV_TESSAVINE;

// Why the browser tests cannot run here, or "" when they can.
export function skipReason() {
  if (!tessavine) return 'TV_TESSAVINE is not set';
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath}`;
  return '';
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
}

// withDaemon runs fn with a demo daemon in a fresh home and stops it after.
export async function withDaemon(opts, fn) {
  const home = await mkdtemp(join(tmpdir(), 'tv-web-'));
  const daemons = [];
  const start = async (more = {}) => {
    const d = await startDaemon({tessavine, home, demo: true, ...opts, ...more});
    daemons.push(d);
    return d;
  };
  try {
    return await fn(await start(), {home, start});
  } finally {
    for (const d of daemons) await d.stop();
    await rm(home, {recursive: true, force: true});
  }
}

// routeServed tells whether the daemon answers a route at all (the API
// grows while the app is built against all of it).
export async function routeServed(d, method, path) {
  const r = await d.api(method, path, '{}');
  return r.status !== 404 && r.status !== 405;
}

// collect records the app's API requests of a page.
export function collect(page) {
  const seen = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith('/api/')) seen.push({method: r.method(), path: u.pathname, headers: r.headers(), body: r.postData()});
  });
  return seen;
}

// openPage opens the app in a fresh browser context and waits until it is
// connected to the daemon.
export async function openPage(browser, d, hash = '', init = null) {
  const ctx = await browser.newContext();
  if (init) await ctx.addInitScript(init);
  const page = await ctx.newPage();
  const seen = collect(page);
  await page.goto(d.baseURL + '/' + hash);
  await page.locator('.dot[title="Daemon connected"]').waitFor();
  return {ctx, page, seen};
}

// audioStub, an init script: the page's Web Audio records the frequency of
// every tone in window.__tones instead of playing it.
export const audioStub = () => {
  window.__tones = [];
  window.AudioContext = class {
    currentTime = 0;
    destination = {};
    resume() {
      return Promise.resolve();
    }
    createOscillator() {
      return {frequency: {setValueAtTime: (f) => window.__tones.push(f)}, connect: (n) => n, start() {}, stop() {}};
    }
    createGain() {
      return {gain: {setValueAtTime() {}, exponentialRampToValueAtTime() {}}, connect: (n) => n};
    }
  };
};
