'use strict';
// A stand-in model endpoint: Anthropic Messages, OpenAI Chat Completions and
// Responses, Gemini streaming. The driver scripts what the next turns answer;
// the endpoint knows from what it sent whether the agent works, waits for the
// user or is idle, and the driver labels screens from that, never from the
// screen itself.
//
// A "main" request is one that offers the agent's full set of tools (its
// conversation turn); the rest (titles, quota probes, next-speaker checks,
// helpers with a few tools) get a short answer and leave the state alone.

const http = require('http');
const fs = require('fs');
const path = require('path');

const WORDS = ('the lab streams this answer slowly so that the agent stays busy ' +
  'while the driver reads its screen and keeps a copy for the tests').split(' ');

class Endpoint {
  constructor(logDir) {
    this.logDir = logDir;
    this.steps = [];          // what the next main requests answer
    this.state = 'idle';      // working | waiting | idle
    this.seq = 0;             // bumps on every state change
    this.mainRequests = 0;
    this.lastTools = [];      // tool names of the last main request
    this.askSent = false;
    this.server = null;
    this.port = 0;
    this.counter = 0;
    this.maxTools = 0;
  }

  // Whether a request with these tools is the conversation's turn.
  isMain(tools, least = 1) {
    if (tools.length < least) return false;
    this.maxTools = Math.max(this.maxTools, tools.length);
    return tools.length * 5 >= this.maxTools * 4;
  }

  script(steps) { this.steps.push(...steps); }

  // The next n main requests fail as an overloaded service does; the agent
  // retries and is working all the while.
  overload(n) { this.failures = n; }

  // Answers a main request with an overload error while failures remain.
  failed(res, wire) {
    if (!(this.failures > 0)) return false;
    this.failures--;
    this.mainRequests++;
    if (this.state !== 'working') this.setState('working');
    this.log('overloaded', { wire, left: this.failures });
    if (wire === 'anthropic') {
      sendJson(res, { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } }, 529);
    } else if (wire === 'gemini') {
      sendJson(res, { error: { code: 503, message: 'The model is overloaded. Please try again later.', status: 'UNAVAILABLE' } }, 503);
    } else {
      sendJson(res, { error: { message: 'The server is overloaded. Please try again later.', type: 'server_error', code: 'server_overloaded' } }, 503);
    }
    return true;
  }

  // The user answered a dialog and the agent runs the tool it asked for.
  toolRunning() { this.setState('working'); }

  status() {
    return { state: this.state, seq: this.seq, mainRequests: this.mainRequests, tools: this.lastTools };
  }

  setState(s) {
    this.state = s;
    this.seq++;
  }

  log(name, obj) {
    if (!this.logDir) return;
    fs.appendFileSync(path.join(this.logDir, 'endpoint.log'),
      `${new Date().toISOString()} ${name} ${JSON.stringify(obj).slice(0, 20000)}\n`);
  }

  start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    return new Promise((resolve) => {
      this.server.listen(0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  stop() {
    if (this.server) this.server.close();
    if (this.server && this.server.closeAllConnections) this.server.closeAllConnections();
  }

  handle(req, res) {
    let body = '';
    req.on('data', (c) => {
      if (body.length < 64 << 20) body += c;
    });
    req.on('end', () => {
      let json = {};
      try {
        json = body ? JSON.parse(body) : {};
      } catch (e) {
        json = {};
      }
      const url = req.url || '';
      this.log('request', { method: req.method, url, tools: toolList(json).map((t) => t.name) });
      try {
        if (url.includes(':streamGenerateContent') || url.includes(':generateContent')) {
          return this.gemini(url, json, res);
        }
        if (url.includes('countTokens')) return sendJson(res, { totalTokens: 10 });
        if (url.endsWith('/messages') || url.includes('/messages?')) return this.anthropic(json, res);
        if (url.includes('/chat/completions')) return this.chat(json, res);
        if (url.includes('/responses')) return this.responses(json, res);
        if (url.includes('/models')) return this.models(url, res);
      } catch (e) {
        this.log('error', { message: String(e && e.stack) });
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"not here"}}');
    });
  }

  models(url, res) {
    const m = { id: 'lab-model', object: 'model', created: 0, owned_by: 'lab',
      type: 'model', display_name: 'Lab Model', name: 'models/lab-model' };
    sendJson(res, { object: 'list', data: [m], models: [m], has_more: false });
  }

  // Takes the next step for a main request, or a short final answer.
  nextStep(tools) {
    this.mainRequests++;
    this.lastTools = tools.map((t) => t.name);
    let step = this.steps.shift() || { kind: 'final' };
    if (step.kind === 'shell' || step.kind === 'explore') {
      const tool = findShell(tools);
      if (!tool) step = { kind: 'final', text: 'No shell tool here.' };
      else step = { ...step, tool: tool.name, args: shellArgs(tool, step.command, step.kind === 'shell') };
    } else if (step.kind === 'ask') {
      const tool = findAsk(tools);
      if (!tool) step = { kind: 'final', text: 'No question tool here.' };
      else step = { ...step, tool: tool.name, args: askArgs(tool) };
    } else if (step.kind === 'plan' && !step.proposal) {
      // A plan tool may be deferred (loaded on demand, not in the list):
      // it is called by name all the same.
      const tool = tools.find((t) => t.name === step.tool) || tools.find((t) => PLAN_NAMES.includes(t.name)) ||
        (step.tool && { name: step.tool, schema: {} });
      if (!tool) step = { kind: 'final', text: 'No plan tool here.' };
      else step = { ...step, tool: tool.name, args: planArgs(tool) };
    }
    this.log('step', step);
    this.setState('working');
    return step;
  }

  // Streams a step through `emit` (text pieces, then a tool call), then settles.
  async play(step, emit) {
    if (step.kind === 'slow') {
      const end = Date.now() + (step.seconds || 10) * 1000;
      let i = 0;
      while (Date.now() < end) {
        await emit.text((i ? ' ' : '') + WORDS[i % WORDS.length] + (i % 12 === 11 ? '.\n\n' : ''));
        i++;
        await sleep(250);
      }
      await emit.text('. Done.');
    } else if (step.kind === 'explore') {
      await emit.text('Looking around first.');
      await emit.tool(step.tool, step.args);
      await emit.end(true);
      return;  // the agent runs it by itself and goes on working
    } else if (step.kind === 'shell' || step.kind === 'ask' || (step.kind === 'plan' && !step.proposal)) {
      await emit.text(step.kind === 'shell' ? 'Running a command.' : step.kind === 'ask' ? 'A question first.' : 'Here is the plan.');
      await emit.tool(step.tool, step.args);
    } else if (step.kind === 'plan') {
      // A plan proposed in the reply itself, which the agent then offers to
      // carry out.
      await emit.text(`Here is the plan.\n\n<proposed_plan>\n${PLAN_TEXT}\n</proposed_plan>\n`);
    } else {
      await emit.text(step.text || 'All done.');
    }
    const waits = step.kind === 'shell' || step.kind === 'ask' || step.kind === 'plan';
    await emit.end(waits && !step.proposal);
    this.setState(waits ? 'waiting' : 'idle');
  }

  side(res, kind) {
    this.log('side', { kind });
  }

  anthropic(json, res) {
    const tools = toolList(json);
    const main = this.isMain(tools, 3);
    if (main && this.failed(res, 'anthropic')) return undefined;
    const model = json.model || 'lab-model';
    const id = 'msg_lab' + ++this.counter;
    if (!main) {
      const text = 'Lab session';
      if (!json.stream) {
        return sendJson(res, { id, type: 'message', role: 'assistant', model, content: [{ type: 'text', text }],
          stop_reason: 'end_turn', stop_sequence: null, usage: { input_tokens: 10, output_tokens: 3 } });
      }
    }
    const step = main ? this.nextStep(tools) : { kind: 'final', text: 'Lab session' };
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const ev = (type, data) => write(res, `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
    ev('message_start', { message: { id, type: 'message', role: 'assistant', model, content: [],
      stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1 } } });
    let index = -1;
    let textOpen = false;
    let out = 0;
    const emit = {
      text: async (t) => {
        if (!textOpen) {
          index++;
          textOpen = true;
          ev('content_block_start', { index, content_block: { type: 'text', text: '' } });
        }
        out++;
        ev('content_block_delta', { index, delta: { type: 'text_delta', text: t } });
      },
      tool: async (name, args) => {
        if (textOpen) ev('content_block_stop', { index });
        textOpen = false;
        index++;
        ev('content_block_start', { index, content_block: { type: 'tool_use', id: 'toolu_lab' + this.counter, name, input: {} } });
        ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(args) } });
        ev('content_block_stop', { index });
      },
      end: async (toolUse) => {
        if (textOpen) ev('content_block_stop', { index });
        ev('message_delta', { delta: { stop_reason: toolUse ? 'tool_use' : 'end_turn', stop_sequence: null },
          usage: { output_tokens: out + 1 } });
        ev('message_stop', {});
        res.end();
      },
    };
    return main ? this.play(step, emit) : playSide(step, emit);
  }

  chat(json, res) {
    const tools = toolList(json);
    const main = this.isMain(tools);
    if (main && this.failed(res, 'openai')) return undefined;
    const model = json.model || 'lab-model';
    const id = 'chatcmpl-lab' + ++this.counter;
    const step = main ? this.nextStep(tools) : { kind: 'final', text: 'Lab session' };
    if (!json.stream) {
      // Only side requests come without streaming.
      return sendJson(res, { id, object: 'chat.completion', created: now(), model,
        choices: [{ index: 0, message: { role: 'assistant', content: step.text || 'Lab session' }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 10, completion_tokens: 3, total_tokens: 13 } });
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const chunk = (delta, finish) => write(res, `data: ${JSON.stringify({ id, object: 'chat.completion.chunk',
      created: now(), model, choices: [{ index: 0, delta, finish_reason: finish || null }] })}\n\n`);
    let first = true;
    const emit = {
      text: async (t) => {
        chunk(first ? { role: 'assistant', content: t } : { content: t });
        first = false;
      },
      tool: async (name, args) => {
        chunk({ tool_calls: [{ index: 0, id: 'call_lab' + this.counter, type: 'function',
          function: { name, arguments: JSON.stringify(args) } }] });
      },
      end: async (toolUse) => {
        chunk({}, toolUse ? 'tool_calls' : 'stop');
        write(res, `data: ${JSON.stringify({ id, object: 'chat.completion.chunk', created: now(), model, choices: [],
          usage: { prompt_tokens: 10, completion_tokens: 20, total_tokens: 30 } })}\n\n`);
        write(res, 'data: [DONE]\n\n');
        res.end();
      },
    };
    return main ? this.play(step, emit) : playSide(step, emit);
  }

  responses(json, res) {
    const tools = toolList(json);
    const main = this.isMain(tools);
    if (main && this.failed(res, 'openai')) return undefined;
    const id = 'resp_lab' + ++this.counter;
    const step = main ? this.nextStep(tools) : { kind: 'final', text: 'Lab session' };
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    let seqNo = 0;
    const ev = (type, data) => write(res, `event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: seqNo++, ...data })}\n\n`);
    const usage = { input_tokens: 10, input_tokens_details: { cached_tokens: 0 }, output_tokens: 20,
      output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 30 };
    ev('response.created', { response: { id, object: 'response', status: 'in_progress', output: [] } });
    const msgId = 'msg_lab' + this.counter;
    let text = '';
    let opened = false;
    let outIndex = 0;
    const closeText = () => {
      if (!opened) return;
      const item = { type: 'message', id: msgId, status: 'completed', role: 'assistant',
        content: [{ type: 'output_text', text, annotations: [] }] };
      ev('response.output_text.done', { item_id: msgId, output_index: outIndex, content_index: 0, text });
      ev('response.output_item.done', { output_index: outIndex, item });
      opened = false;
      outIndex++;
    };
    const emit = {
      text: async (t) => {
        if (!opened) {
          opened = true;
          ev('response.output_item.added', { output_index: outIndex, item: { type: 'message', id: msgId,
            status: 'in_progress', role: 'assistant', content: [] } });
          ev('response.content_part.added', { item_id: msgId, output_index: outIndex, content_index: 0,
            part: { type: 'output_text', text: '', annotations: [] } });
        }
        text += t;
        ev('response.output_text.delta', { item_id: msgId, output_index: outIndex, content_index: 0, delta: t });
      },
      tool: async (name, args) => {
        closeText();
        const item = { type: 'function_call', id: 'fc_lab' + this.counter, call_id: 'call_lab' + this.counter,
          name, arguments: JSON.stringify(args), status: 'completed' };
        ev('response.output_item.added', { output_index: outIndex, item: { ...item, arguments: '' } });
        ev('response.output_item.done', { output_index: outIndex, item });
        outIndex++;
      },
      end: async () => {
        closeText();
        ev('response.completed', { response: { id, object: 'response', status: 'completed', output: [], usage } });
        res.end();
      },
    };
    return main ? this.play(step, emit) : playSide(step, emit);
  }

  gemini(url, json, res) {
    const tools = toolList(json);
    const streaming = url.includes(':streamGenerateContent');
    const main = streaming && this.isMain(tools);
    const usageMetadata = { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 };
    if (!main) {
      // Next-speaker checks, routing and the like ask for JSON.
      const wantsJson = json.generationConfig && /json/.test(json.generationConfig.responseMimeType || '');
      const text = wantsJson
        ? JSON.stringify({ reasoning: 'The answer is complete.', next_speaker: 'user', model_choice: 'flash' })
        : 'Lab session';
      const body = { candidates: [{ content: { role: 'model', parts: [{ text }] }, finishReason: 'STOP', index: 0 }], usageMetadata };
      if (!streaming) return sendJson(res, body);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      write(res, `data: ${JSON.stringify(body)}\n\n`);
      return res.end();
    }
    if (this.failed(res, 'gemini')) return undefined;
    const step = this.nextStep(tools);
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const send = (parts, finish) => write(res, `data: ${JSON.stringify({ candidates: [{ content: { role: 'model', parts },
      index: 0, ...(finish ? { finishReason: 'STOP' } : {}) }], usageMetadata, modelVersion: 'lab-model' })}\n\n`);
    let pendingTool = null;
    const emit = {
      text: async (t) => send([{ text: t }]),
      tool: async (name, args) => { pendingTool = { name, args }; },
      end: async () => {
        if (pendingTool) send([{ functionCall: { name: pendingTool.name, args: pendingTool.args } }], true);
        else send([{ text: '' }], true);
        res.end();
      },
    };
    return this.play(step, emit);
  }
}

async function playSide(step, emit) {
  await emit.text(step.text || 'Lab session');
  await emit.end(false);
}

// The tools a request offers, as {name, schema}, whatever the wire format.
function toolList(json) {
  const out = [];
  for (const t of (json && Array.isArray(json.tools) ? json.tools : [])) {
    if (t && t.function && t.function.name) out.push({ name: t.function.name, schema: t.function.parameters || {} });
    else if (t && Array.isArray(t.functionDeclarations)) {
      for (const f of t.functionDeclarations) out.push({ name: f.name, schema: f.parametersJsonSchema || f.parameters || {} });
    } else if (t && t.name) out.push({ name: t.name, schema: t.input_schema || t.parameters || {} });
  }
  return out;
}

const SHELL_NAMES = ['Bash', 'bash', 'run_shell_command', 'shell', 'shell_command', 'exec_command', 'local_shell'];
const ASK_NAMES = ['AskUserQuestion', 'ask_user', 'ask_user_question', 'question', 'request_user_input', 'askuserquestion'];

const PLAN_NAMES = ['ExitPlanMode', 'exit_plan_mode', 'plan_exit', 'exitplanmode'];
const PLAN_TEXT = '# Paint the button blue\n\n1. Change the button colour in styles.css.\n2. Check the page.';

function planArgs(tool) {
  const p = props(tool);
  const args = {};
  if (p.plan) args.plan = PLAN_TEXT;
  if (p.plan_path) args.plan_path = 'plans/paint-the-button.md';
  if (p.planPath) args.planPath = 'plans/paint-the-button.md';
  if (!Object.keys(args).length) args.plan = PLAN_TEXT;
  return args;
}

function findShell(tools) {
  for (const n of SHELL_NAMES) {
    const t = tools.find((x) => x.name === n);
    if (t) return t;
  }
  return null;
}

function findAsk(tools) {
  for (const n of ASK_NAMES) {
    const t = tools.find((x) => x.name === n);
    if (t) return t;
  }
  return null;
}

function props(tool) {
  return (tool.schema && tool.schema.properties) || {};
}

// A command that asks for more than the sandbox allows, so that the agent
// asks the user, or (escalate false) one it may run by itself.
function shellArgs(tool, command, escalate = true) {
  const p = props(tool);
  const args = {};
  if (p.command && /array/i.test(JSON.stringify(p.command.type || ''))) args.command = ['bash', '-lc', command];
  else if (p.cmd) args.cmd = command;
  else args.command = command;
  if (p.description) args.description = 'Create a marker file';
  if (p.justification) args.justification = 'The lab needs a marker file';
  if (escalate && p.sandbox_permissions) args.sandbox_permissions = 'require_escalated';
  if (escalate && p.with_escalated_permissions) args.with_escalated_permissions = true;
  return args;
}

function askArgs(tool) {
  const options = [
    { label: 'Blue', description: 'The calm one' },
    { label: 'Green', description: 'The fresh one' },
  ];
  const p = props(tool);
  if (tool.name === 'request_user_input') {
    return { questions: [{ id: 'colour', header: 'Colour', question: 'Which colour should the button be?',
      options: options.map((o) => ({ label: o.label, description: o.description })) }] };
  }
  if (p.questions) {
    const item = (p.questions.items && p.questions.items.properties) || {};
    const q = { question: 'Which colour should the button be?' };
    if (item.header) q.header = 'Colour';
    if (item.options) q.options = options;
    if (item.multiSelect) q.multiSelect = false;
    if (item.multiple) q.multiple = false;
    if (item.type) q.type = 'choice';
    return { questions: [q] };
  }
  const objects = p.options && p.options.items && p.options.items.type === 'object';
  return { question: 'Which colour should the button be?', options: objects ? options : options.map((o) => o.label) };
}

function sendJson(res, obj, status = 200) {
  const body = JSON.stringify(obj);
  // An overloaded service asks to be retried a few seconds later, which
  // keeps the agent's retry notice on screen long enough to be read.
  const later = status === 200 ? {} : { 'retry-after': '8' };
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...later });
  res.end(body);
}

function write(res, s) {
  if (!res.writableEnded) res.write(s);
}

function now() { return Math.floor(Date.now() / 1000); }
function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

module.exports = { Endpoint, toolList };
