// The Node daemon fixture works end to end: start, an authorised request,
// a clean stop.
import assert from 'node:assert/strict';
import {mkdtemp, rm, access} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {test} from 'node:test';
import {startDaemon} from './fixture/daemon.mjs';

test('daemon fixture starts, answers and stops clean', async () => {
  const home = await mkdtemp(join(tmpdir(), 'tv-node-'));
  try {
    const d = await startDaemon({tessavine: process.env.TV_TESSAVINE, home, demo: true});
    const hello = await d.api('GET', '/api/hello');
    assert.equal(hello.status, 200);
    assert.ok((await hello.json()).message);
    assert.equal(await d.stop(), 0);
    await assert.rejects(access(join(home, 'daemon.json')));
  } finally {
    await rm(home, {recursive: true, force: true});
  }
});
