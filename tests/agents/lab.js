'use strict';
// The agents lab driver. Runs each agent under `tessavine bridge serve`
// against the stand-in endpoint, takes it through first run, idle, working,
// approval, question, plan, working again and idle, and saves every dumped
// screen as a detect fixture labelled with the state the endpoint knows.
//
// Usage: node lab.js --bin TESSAVINE --cache DIR --out TESTDATA --apart DIR
//                    --logs DIR [--sizes 80x24,120x40,66x20] agent@version...
// (scripts/agents-lab sets these). Writes report.json into the logs folder.
// Captures go to TESTDATA/<agent>/lab/<version>/<COLS>x<ROWS>_<step>.screen.
// Expects to run where HOME can be laid anew under /home/user (the wrapper
// gives it a private mount and network namespace).

const fs = require('fs');
const path = require('path');
const { spawn, execFile } = require('child_process');
const { Endpoint } = require('./endpoint');
const { AGENTS } = require('./agents');

const SIZES = [[80, 24], [120, 40], [66, 20]];
const HOME = '/home/user';
const PROJECT = path.join(HOME, 'project');

function parseArgs(argv) {
  const o = { agents: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith('--')) o[a.slice(2)] = argv[++i];
    else o.agents.push(a);
  }
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function run(bin, args, input) {
  return new Promise((resolve) => {
    const p = execFile(bin, args, { timeout: 10000, maxBuffer: 4 << 20 }, (err, stdout, stderr) =>
      resolve({ ok: !err, stdout, stderr }));
    if (input !== undefined) p.stdin.end(input);
  });
}

class Bridge {
  constructor(bin, sock) {
    this.bin = bin;
    this.sock = sock;
    this.proc = null;
  }

  start(cmd, args, env, size) {
    this.proc = spawn(this.bin, ['bridge', 'serve', '--sock', this.sock, '--dir', PROJECT,
      '--size', `${size[0]}x${size[1]}`, '--', cmd, ...args], { env, stdio: 'ignore', detached: true });
    this.exited = false;
    this.proc.on('exit', () => { this.exited = true; });
  }

  async dump() {
    const r = await run(this.bin, ['bridge', 'dump', '--sock', this.sock]);
    if (!r.ok) return null;
    try {
      return JSON.parse(r.stdout);
    } catch (e) {
      return null;
    }
  }

  async send(bytes) {
    await run(this.bin, ['bridge', 'send', '--sock', this.sock], bytes);
  }

  async stop() {
    await run(this.bin, ['bridge', 'stop', '--sock', this.sock, '--timeout', '5s']);
    if (this.proc && !this.exited) {
      try {
        process.kill(-this.proc.pid, 'SIGKILL');
      } catch (e) { /* gone */ }
    }
  }
}

// Waits until the screen stops changing (or the time runs out).
async function settle(bridge, ms = 12000) {
  await sleep(1000);
  const end = Date.now() + ms;
  let last = null;
  let same = 0;
  let snap = null;
  while (Date.now() < end) {
    snap = await bridge.dump();
    const key = snap ? snap.screen + '\u0000' + snap.osc_title : '';
    same = key === last ? same + 1 : 0;
    last = key;
    if (same >= 5) break;
    await sleep(400);
  }
  return snap;
}

// Some agents take a few seconds to draw a dialog after the tool call
// arrives (qwen shows a still spinner first): a user looks later than that.
async function settleWaiting(bridge) {
  await sleep(4000);
  return settle(bridge);
}

async function waitFor(pred, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (pred()) return true;
    await sleep(200);
  }
  return pred();
}

function rows(snap, size) {
  const lines = (snap.screen || '').split('\n').slice(0, size[1]).map((l) => l.replace(/\s+$/, ''));
  while (lines.length > 1 && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

function clean(s) {
  return String(s || '').replace(/[\u0000-\u001f\u007f]/g, '').trim();
}

class Run {
  constructor(opts, agent, size) {
    this.opts = opts;
    this.agent = agent;
    this.size = size;
    this.tag = `${size[0]}x${size[1]}`;
    this.saved = [];
    this.apart = [];
    this.notes = [];
  }

  fixtureText(snap, expect) {
    const head = [`agent: ${this.agent.label}`, `version: ${this.agent.version}`, `size: ${this.tag}`];
    const title = clean(snap.osc_title);
    if (title) head.push(`title: ${title}`);
    if (snap.osc_progress) head.push(`progress: ${clean(snap.osc_progress)}`);
    head.push(`expect: ${expect}`);
    return head.join('\n') + '\n---\n' + rows(snap, this.size).join('\n') + '\n';
  }

  save(name, snap, expect) {
    const dir = labDir(this.opts.out, this.agent);
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${this.tag}_${name}.screen`);
    fs.writeFileSync(file, this.fixtureText(snap, expect));
    this.saved.push(file);
  }

  saveApart(name, snap, why) {
    const dir = path.join(this.opts.apart, this.agent.label, this.agent.version);
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, `${this.tag}_${name}.screen`);
    fs.writeFileSync(file, `why: ${why}\n` + this.fixtureText(snap || { screen: '' }, 'unknown'));
    this.apart.push(`${file}: ${why}`);
  }

  // Dumps and keeps the screen when the endpoint's state held across the dump.
  async capture(name, want) {
    const before = this.ep.status();
    const snap = await this.bridge.dump();
    const after = this.ep.status();
    if (!snap) {
      this.notes.push(`${name}: no dump`);
      return null;
    }
    if (before.seq !== after.seq || before.state !== want) {
      this.saveApart(name, snap, `endpoint state ${before.state}->${after.state}, wanted ${want}`);
      return snap;
    }
    this.save(name, snap, { working: 'working', waiting: 'blocked', idle: 'idle' }[want]);
    return snap;
  }

  // Waits for the answer to end and the screen to settle, then dumps.
  async captureIdle(name) {
    await waitFor(() => this.ep.status().state === 'idle', 30000);
    await settle(this.bridge);
    await this.capture(name, 'idle');
  }

  async type(text) {
    await this.bridge.send(text);
    await sleep(400);
    await this.bridge.send('\r');
  }

  // Sends keys until the endpoint sees a new main request.
  async answer(keys, label) {
    const n = this.ep.status().mainRequests;
    for (let i = 0; i < 3; i++) {
      for (const k of keys) {
        await this.bridge.send(k);
        await sleep(500);
      }
      if (await waitFor(() => this.ep.status().mainRequests > n, 8000)) return true;
      keys = ['\r'];
    }
    this.notes.push(`${label}: the agent sent nothing after the answer`);
    return false;
  }

  // Approves the command and takes the screen while it runs (it sleeps a
  // few seconds first). The screen counts when the agent sent the command's
  // result only after it was taken and without the keys being sent again.
  async answerAndWatchTool(keys, n) {
    for (const k of keys) {
      await this.bridge.send(k);
      await sleep(500);
    }
    this.ep.toolRunning();
    await sleep(1500);
    const snap = await this.bridge.dump();
    const early = this.ep.status().mainRequests > n;
    if (await waitFor(() => this.ep.status().mainRequests > n, 15000)) {
      if (snap && !early) this.save('working_tool', snap, 'working');
      return true;
    }
    if (snap) this.saveApart('working_tool', snap, 'the approval keys were not taken at once');
    return this.answer(['\r'], 'approval');
  }

  async firstRun() {
    const seen = new Set();
    let unknown = 0;
    for (let i = 0; i < 16; i++) {
      await sleep(1500);
      const snap = await settle(this.bridge, 15000);
      if (!snap) {
        this.notes.push(this.bridge.exited ? 'first run: the bridge or the agent exited' : 'first run: no screen');
        return false;
      }
      const screen = snap.screen;
      if (screen.trim() === '') continue;  // still starting
      // A dialog answered on a narrow screen may leave rows behind under the
      // prompt: once the prompt shows, the start is over.
      const ready = this.agent.ready.test(screen);
      const dialog = !ready && this.agent.dialogs.find((d) => d.match.test(screen));
      if (dialog) {
        unknown = 0;
        if (!seen.has(dialog.name)) this.save(`first_run_${dialog.name}`, snap, 'blocked');
        seen.add(dialog.name);
        for (const k of typeof dialog.keys === 'function' ? dialog.keys(screen) : dialog.keys) {
          await this.bridge.send(k);
          await sleep(600);
        }
        continue;
      }
      if (ready) {
        this.save('idle_start', snap, 'idle');
        return true;
      }
      // Start-up may take a while (update checks that time out): only a
      // screen that stays unknown stops the run.
      if (++unknown < 3) continue;
      this.saveApart(`first_run_${i}`, snap, 'neither a known dialog nor the prompt');
      return false;
    }
    this.notes.push('first run: too many dialogs');
    return false;
  }

  async turnWork() {
    this.ep.script([{ kind: 'slow', seconds: 16 }]);
    await this.type(this.agent.prompt || 'Explain the lab.');
    if (!(await waitFor(() => this.ep.status().state === 'working', 20000))) {
      this.notes.push('work: the endpoint saw no turn');
      return false;
    }
    await sleep(2500);
    await this.capture('working', 'working');
    await sleep(5000);
    await this.capture('working_streamed', 'working');
    const busy = typeof this.agent.busyCommand === 'function'
      ? this.agent.busyCommand(this.agent.version) : this.agent.busyCommand;
    if (busy) {
      // A command the agent refuses while a turn runs: it says so and works on.
      await this.type(busy);
      await sleep(1000);
      await this.capture('working_refused', 'working');
    }
    await this.captureIdle('idle_answered');
    return true;
  }

  // Commands the agent runs by itself (reading, listing) before it answers.
  async turnExplore() {
    if (!this.agent.explore) return false;
    this.ep.script([...this.agent.explore.map((command) => ({ kind: 'explore', command })),
      { kind: 'slow', seconds: 12 }]);
    const n = this.ep.status().mainRequests;
    await this.type('Look around the project.');
    if (!(await waitFor(() => this.ep.status().mainRequests >= n + this.agent.explore.length + 1, 30000))) {
      this.notes.push('explore: the agent did not run the commands by itself');
      await this.captureIdle('idle_after_explore');
      return false;
    }
    await sleep(3000);
    await this.capture('working_explored', 'working');
    await this.captureIdle('idle_after_explore');
    return true;
  }

  // The service is overloaded for a while: the agent retries, working.
  async turnRetry() {
    if (!this.agent.retry) return false;
    this.ep.script([{ kind: 'slow', seconds: 6 }]);
    this.ep.overload(this.agent.retry);
    await this.type('Try once more.');
    if (!(await waitFor(() => this.ep.status().state === 'working', 20000))) {
      this.notes.push('retry: the endpoint saw no turn');
      this.ep.overload(0);
      return false;
    }
    await sleep(6000);
    const snap = await this.bridge.dump();
    const n = this.ep.status().mainRequests;
    // Only a screen taken while the agent still meant to retry counts: it
    // must ask again afterwards.
    if (snap && (await waitFor(() => this.ep.status().mainRequests > n, 60000))) {
      this.save('working_retry', snap, 'working');
    } else if (snap) {
      this.saveApart('working_retry', snap, 'the agent gave up retrying');
    }
    this.ep.overload(0);
    await this.captureIdle('idle_after_retry');
    return true;
  }

  async turnApproval() {
    const command = this.agent.shellCommand || 'sleep 6 && touch lab-marker.txt';
    this.ep.script([{ kind: 'shell', command }, { kind: 'slow', seconds: 12 }]);
    const n0 = this.ep.status().mainRequests;
    await this.type('Make a marker file.');
    await waitFor(() => this.ep.status().state === 'waiting' || this.ep.status().mainRequests > n0 + 1, 20000);
    const n = this.ep.status().mainRequests;
    if (n <= n0) {
      this.notes.push('approval: no tool call went out');
      return false;
    }
    if (n > n0 + 1) {
      this.notes.push('approval: the agent ran the command without asking');
    } else {
      await settleWaiting(this.bridge);
      if (this.ep.status().mainRequests > n) {
        this.notes.push('approval: the agent ran the command without asking');
      } else {
        await this.capture('approval', 'waiting');
        if (!(await this.answerAndWatchTool(this.agent.approve, n))) return false;
      }
    }
    if (await waitFor(() => this.ep.status().state === 'working', 10000)) {
      await sleep(3000);
      await this.capture('working_again', 'working');
    }
    await this.captureIdle('idle_after_tool');
    return true;
  }

  async turnQuestion() {
    const tools = this.ep.status().tools;
    // An agent that offers its question tool only in another mode gets there
    // first (ask.before); the tool is then looked up when the turn arrives.
    if (!this.agent.ask || (!this.agent.ask.before && !tools.some((t) => this.agent.ask.tool === t))) {
      this.notes.push(`question: no ask tool among ${tools.length} tools`);
      return false;
    }
    for (const k of this.agent.ask.before || []) {
      await this.bridge.send(k);
      await sleep(800);
    }
    this.ep.script([{ kind: 'ask' }, { kind: 'slow', seconds: 8 }]);
    const n = this.ep.status().mainRequests;
    await this.type('Pick a colour with me.');
    if (!(await waitFor(() => this.ep.status().state === 'waiting', 20000))) {
      this.notes.push(this.ep.status().mainRequests > n + 1
        ? `question: the agent answered ${this.agent.ask.tool} itself without showing it`
        : 'question: no tool call went out');
      return false;
    }
    await settleWaiting(this.bridge);
    await this.capture('question', 'waiting');
    if (!(await this.answer(this.agent.ask.keys, 'question'))) return false;
    await this.captureIdle('idle_end');
    return true;
  }

  // Plan mode where the agent has one: the model hands in a plan (through its
  // plan tool, or as a proposed plan in its text) and the agent asks whether
  // to go ahead.
  async turnPlan() {
    const plan = this.agent.plan;
    if (!plan) return false;
    const tools = this.ep.status().tools;
    if (plan.tool && !tools.includes(plan.tool)) {
      // Some agents offer the plan tool only in plan mode: it is checked
      // when the turn's request arrives.
      this.notes.push(`plan: ${plan.tool} not offered outside plan mode`);
    }
    // Cycles the modes until the footer shows plan mode.
    for (let i = 0; plan.mode && i < 6; i++) {
      const snap = await settle(this.bridge, 5000);
      if (snap && plan.mode.test(rows(snap, this.size).slice(-8).join('\n'))) break;
      await this.bridge.send(plan.cycle || '\x1b[Z');
    }
    this.ep.script([{ kind: 'plan', tool: plan.tool, proposal: plan.proposal }, { kind: 'slow', seconds: 8 }]);
    const n = this.ep.status().mainRequests;
    await this.type('Plan how to paint the button blue.');
    if (!(await waitFor(() => this.ep.status().state === 'waiting', 20000))) {
      this.notes.push(this.ep.status().mainRequests > n + 1
        ? 'plan: the agent went on without asking' : 'plan: no plan went out');
      return false;
    }
    await settleWaiting(this.bridge);
    await this.capture('plan', 'waiting');
    if (!(await this.answer(plan.keys, 'plan'))) return false;
    await this.captureIdle('idle_after_plan');
    return true;
  }

  async go() {
    fs.rmSync(HOME, { recursive: true, force: true });
    fs.mkdirSync(PROJECT, { recursive: true });
    const logDir = path.join(this.opts.logs, this.agent.label, this.agent.version, this.tag);
    fs.mkdirSync(logDir, { recursive: true });
    this.ep = new Endpoint(logDir);
    const port = await this.ep.start();
    const base = `http://127.0.0.1:${port}`;
    this.agent.setup({ home: HOME, project: PROJECT, base, cache: path.join(this.opts.cache, cacheName(this.agent)),
      version: this.agent.version });
    const env = {
      PATH: `${path.dirname(process.execPath)}:/usr/local/bin:/usr/bin:/bin`,
      HOME, USER: 'user', LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', SHELL: '/bin/bash', COLORTERM: 'truecolor',
      ...this.agent.env({ home: HOME, project: PROJECT, base, version: this.agent.version }),
    };
    const sock = path.join(logDir, 'bridge.sock');
    fs.rmSync(sock, { force: true });
    this.bridge = new Bridge(this.opts.bin, sock);
    const bin = path.join(this.opts.cache, cacheName(this.agent), 'node_modules', '.bin', this.agent.bin);
    const args = typeof this.agent.args === 'function' ? this.agent.args(this.agent.version) : this.agent.args;
    this.bridge.start(bin, args || [], env, this.size);
    try {
      if (await this.firstRun()) {
        (await this.turnWork()) && (await this.turnApproval());
        await this.turnQuestion();
        await this.turnPlan();
        await this.turnExplore();
        await this.turnRetry();
      }
    } catch (e) {
      this.notes.push(`error: ${e && e.stack}`);
    } finally {
      const last = await this.bridge.dump();
      if (last) fs.writeFileSync(path.join(logDir, 'last.screen'), this.fixtureText(last, 'unknown'));
      await this.bridge.stop();
      this.ep.stop();
      if (this.agent.cleanup) this.agent.cleanup();
    }
  }
}

// Where an agent's captures at one version go, and where its CLI is installed.
function labDir(out, agent) {
  return path.join(out, agent.label, 'lab', agent.version);
}

function cacheName(agent) {
  return `${agent.label}@${agent.version}`;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const lock = JSON.parse(fs.readFileSync(path.join(__dirname, 'agents.lock.json'), 'utf8'));
  const sizes = opts.sizes ? opts.sizes.split(',').map((x) => x.split('x').map(Number)) : SIZES;
  const report = {};
  for (const target of opts.agents) {
    const [name, version] = target.split('@');
    if (!AGENTS[name] || !lock[name] || !lock[name].versions.includes(version)) {
      console.error(`agents-lab: ${target} is not pinned`);
      process.exitCode = 2;
      continue;
    }
    const agent = { ...AGENTS[name], label: name, version };
    report[target] = { saved: 0, apart: [], notes: [] };
    // Old captures of this version at these sizes go: a run may draw fewer
    // screens than the last one.
    for (const dir of [labDir(opts.out, agent), path.join(opts.apart, name, version)]) {
      if (!fs.existsSync(dir)) continue;
      for (const f of fs.readdirSync(dir)) {
        if (sizes.some(([c, r]) => f.startsWith(`${c}x${r}_`))) fs.rmSync(path.join(dir, f));
      }
    }
    for (const size of sizes) {
      const r = new Run(opts, agent, size);
      await r.go();
      report[target].saved += r.saved.length;
      report[target].apart.push(...r.apart);
      report[target].notes.push(...r.notes.map((n) => `${r.tag} ${n}`));
      console.log(`${target} ${r.tag}: ${r.saved.length} saved, ${r.apart.length} apart` +
        (r.notes.length ? `; ${r.notes.join('; ')}` : ''));
    }
  }
  fs.writeFileSync(path.join(opts.logs, 'report.json'), JSON.stringify(report, null, 2));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
