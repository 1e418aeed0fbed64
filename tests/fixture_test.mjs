// The Node daemon fixture works end to end: start, an authorised request,
// a clean stop; and against stand-ins, it gives a process's whole output.
import assert from 'node:assert/strict';
import {mkdtemp, rm, access, writeFile} from 'node:fs/promises';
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

// The stand-ins' last line comes from a descendant once they are gone
// (reaped), after their exit: only the end of the pipes tells it is there.
const lastLine = `(while kill -0 $$ 2>/dev/null; do sleep 0.01; done; echo "the last line" >&2) &`;

test('a failed start gives the whole output', async () => {
  const home = await mkdtemp(join(tmpdir(), 'tv-node-'));
  try {
    const program = join(home, 'serve');
    await writeFile(program, `#!/bin/sh\necho first >&2\n${lastLine}\nexit 3\n`, {mode: 0o755});
    await assert.rejects(startDaemon({tessavine: program, home}), {
      message: 'serve did not come up: first\nthe last line\n',
    });
  } finally {
    await rm(home, {recursive: true, force: true});
  }
});

test('stop gives the whole output', async () => {
  const home = await mkdtemp(join(tmpdir(), 'tv-node-'));
  try {
    const program = join(home, 'serve');
    // serve -home-dir HOME ...: a record, the running block, and on SIGTERM
    // an exit.
    await writeFile(
      program,
      `#!/bin/sh
printf '{"address":"127.0.0.1:9","token":"t"}\\n' >"$3/daemon.json"
sleep 120 & s=$!
trap 'kill $s; ${lastLine} exit 0' TERM
printf 'tessavine\\n  daemon: stand-in\\n'
wait
`,
      {mode: 0o755},
    );
    const d = await startDaemon({tessavine: program, home});
    assert.equal(await d.stop(), 0);
    assert.equal(d.stderr(), 'the last line\n');
  } finally {
    await rm(home, {recursive: true, force: true});
  }
});
