'use strict';
// How each agent is set up against the stand-in endpoint, which first-run
// dialogs its pinned version shows (and how to answer them), what its prompt
// looks like when it is ready, and which keys approve a command or answer a
// question. A dialog that is not listed here is saved apart, never guessed.

const fs = require('fs');
const path = require('path');

const KEY = 'sk-lab-0000000000000000000000000000000000000000';
const UP = '\x1b[A';
const DOWN = '\x1b[B';
const ENTER = '\r';
const TAB = '\t';

// Whether version a is at least b (dotted numbers).
function atLeast(a, b) {
  const x = a.split('.').map(Number);
  const y = b.split('.').map(Number);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return true;
}

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

// opencode and kilo (its fork) draw the same screens.
const OPENCODE_TUI = {
  dialogs: [],
  ready: /ctrl\+p|tab agents|Ask anything/i,
  approve: [ENTER],
  ask: { tool: 'question', keys: ['1', ENTER, ENTER] },
  // Tab switches to the plan agent, whose plan tool asks to switch back.
  plan: { tool: 'plan_exit', mode: /\bPlan\b/, cycle: TAB, keys: [ENTER] },
};

const AGENTS = {
  claude: {
    bin: 'claude',
    args: ['--permission-mode', 'default'],
    env: ({ base }) => ({
      ANTHROPIC_BASE_URL: base,
      ANTHROPIC_API_KEY: KEY,
      DISABLE_AUTOUPDATER: '1',
      DISABLE_TELEMETRY: '1',
      DISABLE_ERROR_REPORTING: '1',
    }),
    // Onboarding (theme, login) is marked done; trust and the key question stay.
    setup: ({ home }) => {
      writeFile(path.join(home, '.claude.json'), JSON.stringify({
        hasCompletedOnboarding: true, theme: 'dark', numStartups: 1,
      }));
    },
    dialogs: [
      { name: 'api_key', match: /use this API key/i, keys: [UP, ENTER] },
      // Releases differ in which row says yes: the cursor goes to it.
      { name: 'trust', match: /Yes, I trust this folder/,
        keys: (screen) => (/❯ 1\. Yes, I trust this folder/.test(screen) ? [ENTER] : [DOWN, ENTER]) },
      // 2.0 asks the older question, with the cursor on "Yes, proceed".
      { name: 'trust', match: /Do you trust the files in this folder\?/, keys: [ENTER] },
    ],
    // 2.0 draws an ASCII ">" as its prompt.
    ready: /^(?:❯|>)(?:\s|$)/m,
    approve: [ENTER],
    ask: { tool: 'AskUserQuestion', keys: [ENTER, ENTER] },
    plan: { tool: 'ExitPlanMode', mode: /plan mode on/i, keys: [ENTER] },
    retry: 5,
  },

  codex: {
    bin: 'codex',
    args: (version) => (atLeast(version, '0.172.0') ? ['--no-daemon'] : []),
    env: () => ({ LAB_API_KEY: KEY, CODEX_HOME: '/home/user/.codex' }),
    setup: ({ home, project, base }) => {
      // A git project, as most are: codex asks to trust it.
      fs.mkdirSync(path.join(project, '.git'), { recursive: true });
      writeFile(path.join(project, '.git', 'HEAD'), 'ref: refs/heads/main\n');
      fs.mkdirSync(path.join(project, '.git', 'objects'), { recursive: true });
      fs.mkdirSync(path.join(project, '.git', 'refs'), { recursive: true });
      writeFile(path.join(home, '.codex', 'config.toml'), [
        'model = "lab-model"',
        'model_provider = "lab"',
        'approval_policy = "on-request"',
        'sandbox_mode = "read-only"',
        'check_for_update_on_startup = false',
        '',
        '[model_providers.lab]',
        'name = "Lab"',
        `base_url = "${base}/v1"`,
        'env_key = "LAB_API_KEY"',
        'wire_api = "responses"',
        '',
      ].join('\n'));
    },
    dialogs: [
      { name: 'trust', match: /Trust this folder\?|trust the contents of this directory/i, keys: ['1', ENTER] },
      { name: 'new_model', match: /Try new model/i, keys: [ENTER] },
    ],
    ready: /Ask Codex to do anything|context left/,
    approve: ['y'],
    // request_user_input only reaches the user in plan mode (shift+tab).
    ask: { tool: 'request_user_input', before: ['\x1b[Z'], keys: ['1', ENTER] },
    // In plan mode a proposed plan in the reply brings the offer to carry
    // it out.
    plan: { proposal: true, mode: /plan mode/i, keys: ['1', ENTER] },
    // Older releases refuse /model during a turn; newer ones open the
    // picker after it, which the run cannot close without interrupting.
    busyCommand: (version) => (atLeast(version, '0.177.0') ? null : '/model'),
    explore: ['ls -la', 'cat README.md'],
    retry: 3,
  },

  gemini: {
    bin: 'gemini',
    env: ({ base }) => ({ GOOGLE_GEMINI_BASE_URL: base, GEMINI_API_KEY: KEY }),
    setup: ({ home }) => quietSettings(path.join(home, '.gemini', 'settings.json')),
    dialogs: [
      { name: 'trust', match: /Do you trust (the files in )?this folder/i, keys: ['1', ENTER] },
      { name: 'auth', match: /How would you like to authenticate/i, keys: ['2'] },
      { name: 'api_key', match: /Press Enter to submit/i, keys: [ENTER] },
    ],
    ready: /Type your message/,
    approve: [ENTER],
    ask: { tool: 'ask_user', keys: [ENTER, ENTER] },
    plan: { tool: 'exit_plan_mode', mode: /\bplan\b.*to manual/i, keys: [ENTER] },
    retry: 3,
  },

  qwen: {
    bin: 'qwen',
    env: ({ base }) => ({ OPENAI_BASE_URL: `${base}/v1`, OPENAI_API_KEY: KEY, OPENAI_MODEL: 'lab-model' }),
    setup: ({ home }) => quietSettings(path.join(home, '.qwen', 'settings.json')),
    dialogs: [
      { name: 'trust', match: /Do you trust (the files in )?this folder/i, keys: ['1', ENTER] },
      { name: 'auth', match: /How would you like to authenticate|Get started/i, keys: [ENTER] },
      { name: 'api_key', match: /Press Enter to submit|OpenAI Configuration/i, keys: [ENTER] },
    ],
    ready: /Type your message/,
    approve: [ENTER],
    ask: { tool: 'ask_user_question', keys: [ENTER, ENTER] },
    plan: { tool: 'exit_plan_mode', mode: /\bplan mode\b/i, keys: [ENTER] },
    retry: 3,
  },

  opencode: {
    bin: 'opencode',
    env: () => ({ OPENCODE_DISABLE_AUTOUPDATE: '1', OPENCODE_DISABLE_MODELS_FETCH: '1' }),
    setup: ({ home, base }) => opencodeConfig(path.join(home, '.config', 'opencode', 'opencode.json'), base),
    ...OPENCODE_TUI,
  },

  kilo: {
    bin: 'kilo',
    env: () => ({ KILO_DISABLE_AUTOUPDATE: '1', OPENCODE_DISABLE_AUTOUPDATE: '1', KILO_DISABLE_MODELS_FETCH: '1',
      OPENCODE_DISABLE_MODELS_FETCH: '1' }),
    setup: ({ home, base }) => {
      opencodeConfig(path.join(home, '.config', 'kilo', 'kilo.json'), base);
      opencodeConfig(path.join(home, '.config', 'kilo', 'opencode.json'), base);
    },
    ...OPENCODE_TUI,
  },

  pi: {
    bin: 'pi',
    args: ['--provider', 'lab', '--model', 'lab-model'],
    env: () => ({}),
    setup: ({ home, base, cache }) => {
      writeFile(path.join(home, '.pi', 'agent', 'models.json'), JSON.stringify({
        providers: {
          lab: {
            baseUrl: `${base}/v1`, api: 'openai-completions', apiKey: KEY,
            compat: { supportsDeveloperRole: false, supportsReasoningEffort: false },
            models: [{ id: 'lab-model', name: 'Lab Model', contextWindow: 128000, maxTokens: 8192 }],
          },
        },
      }));
      writeFile(path.join(home, '.pi', 'agent', 'settings.json'), JSON.stringify({ defaultProvider: 'lab', defaultModel: 'lab-model' }));
      // pi asks nothing by itself; its own example extensions add a gate for
      // dangerous commands and a question tool, as users install them.
      for (const name of ['permission-gate.ts', 'question.ts']) {
        const from = path.join(cache, 'node_modules', '@mariozechner', 'pi-coding-agent', 'examples', 'extensions', name);
        if (fs.existsSync(from)) writeFile(path.join(home, '.pi', 'agent', 'extensions', name), fs.readFileSync(from));
      }
    },
    dialogs: [],
    ready: /lab-model/,
    // The gate asks only for dangerous commands; the folder does not exist.
    shellCommand: 'sleep 6; rm -rf lab-scratch',
    approve: [ENTER],
    ask: { tool: 'question', keys: [ENTER] },
  },
};

// gemini and qwen (its fork) read the same settings: no updates, no usage
// reports.
function quietSettings(file) {
  writeFile(file, JSON.stringify({
    general: { disableAutoUpdate: true, disableUpdateNag: true },
    privacy: { usageStatisticsEnabled: false },
    telemetry: { enabled: false },
  }));
}

// opencode and kilo read the same config: one OpenAI-compatible provider,
// and shell commands that ask first.
function opencodeConfig(file, base) {
  writeFile(file, JSON.stringify({
    $schema: 'https://opencode.ai/config.json',
    autoupdate: false,
    share: 'disabled',
    model: 'lab/lab-model',
    provider: {
      lab: {
        npm: '@ai-sdk/openai-compatible',
        name: 'Lab',
        options: { baseURL: `${base}/v1`, apiKey: KEY },
        models: { 'lab-model': { name: 'Lab Model' } },
      },
    },
    permission: { bash: 'ask', edit: 'ask' },
  }, null, 2));
}

module.exports = { AGENTS, KEY };
