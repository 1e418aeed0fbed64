// The app shell in Chromium against a real demo daemon.
import assert from 'node:assert/strict';
import {mkdir} from 'node:fs/promises';
import {createServer} from 'node:http';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';
import {collect, launch, openPage, routeServed, skipReason, withDaemon} from './harness.mjs';

const skip = skipReason();
let browser;
before(async () => {
  if (!skip) browser = await launch();
});
after(async () => browser?.close());

const statusText = (page) => page.locator('.status-text');

describe('shell', {skip: skip || false}, () => {
  test('the page load sets the HttpOnly cookie and the app calls the API without a header', async () => {
    await withDaemon({}, async (d) => {
      const ctx = await browser.newContext();
      const page = await ctx.newPage();
      const seen = collect(page);
      const res = await page.goto(d.baseURL + '/');
      assert.match(res.headers()['content-security-policy'], /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/=]+'; frame-ancestors 'none'$/);
      assert.equal(res.headers()['x-frame-options'], 'DENY');
      const [cookie] = await ctx.cookies();
      assert.equal(cookie.name, 'tv_api_token');
      assert.match(cookie.value, /^[0-9a-f]{64}$/);
      assert.notEqual(cookie.value, d.token); // the cookie is worth nothing as a bearer token
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, 'Strict');
      await page.locator('.status-text', {hasText: /^daemon \d/}).waitFor();
      assert.ok(seen.some((r) => r.path === '/api/version'));
      assert.ok(seen.every((r) => !('authorization' in r.headers)));
      // The demo project arrives on the state stream.
      await page.getByRole('button', {name: /tessavine/}).waitFor();
      await ctx.close();
    });
  });

  test('a page of another loopback port is refused', async () => {
    await withDaemon({}, async (d) => {
      const other = createServer((req, res) => {
        res.setHeader('Content-Type', 'text/html');
        res.end('<!doctype html><title>other</title>');
      });
      await new Promise((r) => other.listen(0, '127.0.0.1', r));
      try {
        const ctx = await browser.newContext();
        const page = await ctx.newPage();
        await page.goto(d.baseURL + '/'); // holds the cookie now
        await page.goto(`http://127.0.0.1:${other.address().port}/`);
        // The browser hides a refused cross-origin answer from the page, so
        // the test reads it at the network layer.
        const cdp = await ctx.newCDPSession(page);
        await cdp.send('Fetch.enable', {patterns: [{urlPattern: '*/api/version', requestStage: 'Response'}]});
        const paused = new Promise((resolve) =>
          cdp.on('Fetch.requestPaused', async (e) => {
            const b = await cdp.send('Fetch.getResponseBody', {requestId: e.requestId});
            await cdp.send('Fetch.continueRequest', {requestId: e.requestId});
            resolve({status: e.responseStatusCode, cookie: e.request.headers.Cookie, body: Buffer.from(b.body, b.base64Encoded ? 'base64' : 'utf8').toString()});
          }),
        );
        // The context may close before this settles; that is no failure.
        page.evaluate((u) => fetch(u, {credentials: 'include'}).catch(() => null), d.baseURL + '/api/version').catch(() => {});
        const r = await paused;
        assert.match(r.cookie, /tv_api_token=/); // the cookie went along, and still no entry
        assert.equal(r.status, 403);
        assert.deepEqual(JSON.parse(r.body), {error: 'forbidden: cross-origin request rejected'});
        await ctx.close();
      } finally {
        other.close();
      }
    });
  });

  // Another loopback port is the same site to the browser, so its page
  // gets our SameSite cookie into a frame, and along with an image.
  test('a page of another loopback port can neither frame the UI nor use the cookie', async () => {
    await withDaemon({}, async (d) => {
      const other = createServer((req, res) => {
        res.setHeader('Content-Type', 'text/html');
        res.end(`<!doctype html><title>other</title><iframe src="${d.baseURL}/"></iframe><img src="${d.baseURL}/api/providers?from=img">`);
      });
      await new Promise((r) => other.listen(0, '127.0.0.1', r));
      try {
        const ctx = await browser.newContext();
        const page = await ctx.newPage();
        await page.goto(d.baseURL + '/'); // holds the cookie now
        await page.locator('.dot[title="Daemon connected"]').waitFor();
        // The image's request and answer as they went over the wire: the
        // browser blocks the answer from the page either way.
        const cdp = await ctx.newCDPSession(page);
        await cdp.send('Network.enable');
        const sent = new Map();
        const statuses = new Map();
        let imageId;
        const image = new Promise((resolve) => {
          const done = () => {
            if (imageId && sent.has(imageId) && statuses.has(imageId)) resolve({headers: sent.get(imageId), status: statuses.get(imageId)});
          };
          cdp.on('Network.requestWillBeSent', (e) => {
            if (e.request.url.endsWith('from=img')) imageId = e.requestId;
            done();
          });
          cdp.on('Network.requestWillBeSentExtraInfo', (e) => (sent.set(e.requestId, e.headers), done()));
          cdp.on('Network.responseReceivedExtraInfo', (e) => (statuses.set(e.requestId, e.statusCode), done()));
        });
        const refused = page.waitForEvent('console', (m) => m.text().includes(`"frame-ancestors 'none'"`));
        await page.goto(`http://127.0.0.1:${other.address().port}/`);
        await refused;
        assert.ok(page.frames().every((f) => !f.url().startsWith(d.baseURL)), 'the UI never loaded in the frame');
        // The image brought the cookie, marked same-site, and was refused
        // before the route ran.
        const r = await image;
        assert.match(r.headers.Cookie, /tv_api_token=/);
        assert.equal(r.headers['Sec-Fetch-Site'], 'same-site');
        assert.equal(r.status, 401);
        await ctx.close();
      } finally {
        other.close();
      }
    });
  });

  test('daemon strings are text: a hostile project name', async () => {
    await withDaemon({}, async (d, {home}) => {
      const ctx = await browser.newContext();
      const page = await ctx.newPage();
      const name = '<img src=x onerror=alert(1)>';
      let dialogs = 0;
      page.on('dialog', (dlg) => (dialogs++, dlg.dismiss()));
      if (await routeServed(d, 'POST', '/api/projects')) {
        await d.api('POST', '/api/projects', JSON.stringify({path: home, name}));
      } else {
        // Until the daemon adds projects, the stream itself carries the name.
        await page.route('**/api/events', (route) =>
          route.fulfill({
            status: 200,
            headers: {'Content-Type': 'text/event-stream'},
            body: `event: state\ndata: ${JSON.stringify({projects: [{id: 'p1', name, path: '/x', workstreams: []}]})}\n\n`,
          }),
        );
      }
      await page.goto(d.baseURL + '/');
      await page.getByText(name, {exact: true}).first().waitFor();
      assert.equal(await page.locator('.sidebar img').count(), 0);
      assert.equal(dialogs, 0);
      await ctx.close();
    });
  });

  test('the add-project form', async () => {
    await withDaemon({}, async (d, {home}) => {
      const {ctx, page} = await openPage(browser, d);
      await page.getByRole('button', {name: 'Add project'}).click();
      const form = page.getByRole('form', {name: 'Add project'});
      await form.getByRole('button', {name: 'Add'}).click();
      await form.getByText('Path is required.').waitFor();
      if (!(await routeServed(d, 'POST', '/api/projects'))) return; // the rest needs the project routes
      await form.getByPlaceholder('/path/to/project').fill(home);
      await form.getByPlaceholder('defaults to directory name').fill('scratch');
      await form.getByRole('button', {name: 'Add'}).click();
      await page.locator('.project[aria-current="true"]', {hasText: 'scratch'}).waitFor();
      // The same folder again: the daemon's 409 text.
      await page.getByRole('button', {name: 'Add project'}).click();
      await form.getByPlaceholder('/path/to/project').fill(home);
      await form.getByRole('button', {name: 'Add'}).click();
      await form.getByRole('alert').waitFor();
      assert.notEqual(await form.getByRole('alert').textContent(), 'Request failed.');
      // One added with curl appears without a reload.
      const other = join(home, 'other');
      await mkdir(other);
      await d.api('POST', '/api/projects', JSON.stringify({path: other, name: 'from-curl'}));
      await page.getByRole('button', {name: /from-curl/}).waitFor();
      await ctx.close();
    });
  });

  test('a daemon restart with another token: offline, then back', async () => {
    await withDaemon({}, async (d, {start}) => {
      const {ctx, page} = await openPage(browser, d);
      await page.locator('.status-text', {hasText: /^daemon \d/}).waitFor();
      const address = new URL(d.baseURL).host;
      const oldToken = d.token;
      const [oldCookie] = await ctx.cookies();
      await d.stop();
      await page.locator('.dot[title="Daemon unreachable"]').waitFor();
      assert.equal(await statusText(page).textContent(), 'daemon offline');
      const add = page.getByRole('button', {name: 'Add project'});
      assert.equal(await add.isDisabled(), true);
      assert.equal(await add.getAttribute('title'), 'The daemon is offline — Tessavine cannot act until it reconnects.');
      // The project list stays on screen.
      await page.getByRole('button', {name: /tessavine/}).waitFor();

      const d2 = await start({args: ['-addr', address]});
      assert.notEqual(d2.token, oldToken);
      await page.locator('.dot[title="Daemon connected"]').waitFor({timeout: 40000});
      await page.locator('.status-text', {hasText: /^daemon \d/}).waitFor();
      assert.equal(await add.isDisabled(), false);
      // The refusal of the stale cookie brought this start's one: a secret
      // of its own, not the token.
      const [cookie] = await ctx.cookies();
      assert.match(cookie.value, /^[0-9a-f]{64}$/);
      assert.notEqual(cookie.value, oldCookie.value);
      assert.notEqual(cookie.value, d2.token);
      await ctx.close();
    });
  });

  test('a malformed escape in the address opens the home view', async () => {
    await withDaemon({}, async (d) => {
      const ctx = await browser.newContext();
      const page = await ctx.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(d.baseURL + '/#!/settings/%');
      const home = page.getByRole('heading', {name: 'Projects'});
      await home.waitFor();
      // The same from a hash change while the settings page is open.
      await page.evaluate(() => (location.hash = '#!/settings/notifications'));
      await page.locator('.settings').waitFor();
      await page.evaluate(() => (location.hash = '#!/settings/%E0%A4%A'));
      await home.waitFor();
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  });

  test("a project's dot reads its state's label", async () => {
    await withDaemon({}, async (d) => {
      const {ctx, page} = await openPage(browser, d);
      const labels = {idle: 'Idle', running: 'Running', waiting: 'Waiting for input', starting: 'Starting', unknown: 'Unknown', stopped: 'Stopped', done: 'Done', error: 'Error'};
      const {projects} = await (await d.api('GET', '/api/projects')).json();
      assert.equal(projects.find((p) => p.id === 'proj-tessavine').effectiveState, 'waiting');
      const dot = (name) => page.locator('button.project', {has: page.locator('.project-name', {hasText: new RegExp(`^${name}$`)})}).locator('.dot');
      assert.equal(await dot('tessavine').getAttribute('title'), 'Waiting for input');
      // The simulated project changes its state meanwhile: any label will do.
      const titles = await page.locator('button.project .dot').evaluateAll((l) => l.map((x) => x.getAttribute('title')));
      assert.equal(titles.length, projects.length);
      for (const t of titles) assert.ok(Object.values(labels).includes(t), t);
      await ctx.close();
    });
  });

  test('tv-theme light applies before first paint and follows another tab', async () => {
    await withDaemon({}, async (d) => {
      const ctx = await browser.newContext({colorScheme: 'dark'});
      await ctx.addInitScript(() => {
        if (!sessionStorage.getItem('seeded')) {
          localStorage.setItem('tv-theme', 'light');
          sessionStorage.setItem('seeded', '1');
        }
      });
      const page = await ctx.newPage();
      // Without the app's module only the inline script can set it.
      await page.route('**/assets/*.js', (r) => r.abort());
      await page.goto(d.baseURL + '/');
      assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), 'light');
      await page.unroute('**/assets/*.js');
      await page.reload();
      await page.locator('.status-text').waitFor();
      const other = await ctx.newPage();
      await other.goto(d.baseURL + '/#!/settings/appearance');
      await other.getByRole('radio', {name: 'Dark', exact: true}).check();
      await page.waitForFunction(() => !document.documentElement.hasAttribute('data-theme'));
      await ctx.close();
    });
  });
});
