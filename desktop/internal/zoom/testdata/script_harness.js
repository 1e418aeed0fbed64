// Runs the zoom page script (file argv[2], for system argv[3]) against a
// recording page and checks what it hands to tessavineZoom. Prints one line
// per failed case and exits 1 when any failed.
"use strict";
const fs = require("fs");
const vm = require("vm");

const source = fs.readFileSync(process.argv[2], "utf8");
const mac = process.argv[3] === "darwin";

function newPage() {
  const listeners = {};
  const calls = [];
  const window = {
    addEventListener(type, fn, opts) {
      const capture = opts === true || (opts && opts.capture === true);
      const passive = opts && typeof opts === "object" && opts.passive === true;
      (listeners[type] = listeners[type] || []).push({ fn, capture, passive });
    },
    tessavineZoom(step) {
      calls.push(step);
      return Promise.resolve();
    },
  };
  vm.runInNewContext(source, { window, Math });
  function fire(type, props) {
    const ev = Object.assign({ defaultPrevented: false, stopped: false }, props);
    ev.preventDefault = () => { ev.defaultPrevented = true; };
    ev.stopPropagation = () => { ev.stopped = true; };
    ev.stopImmediatePropagation = () => { ev.stopped = true; };
    for (const l of listeners[type] || []) {
      if (!l.capture) throw new Error(type + " listener is not in the capture phase");
      if (l.passive) throw new Error(type + " listener is passive");
      l.fn(ev);
    }
    return ev;
  }
  return { fire, calls };
}

const mod = mac ? { metaKey: true } : { ctrlKey: true };
const other = mac ? { ctrlKey: true } : { metaKey: true };
const key = (k, extra) => ["keydown", Object.assign({ key: k }, extra)];
const wheel = (dy, extra) => ["wheel", Object.assign({ deltaY: dy, deltaMode: 0, ctrlKey: true }, extra)];
const pinch = (type, scale) => [type, { scale }];

// Each case: events fired in order, the steps expected, and whether the
// last event's default is prevented.
const cases = [
  { name: "modifier with = zooms in", events: [key("=", mod)], steps: [1], prevented: true },
  { name: "modifier with + zooms in", events: [key("+", mod)], steps: [1], prevented: true },
  { name: "modifier with - zooms out", events: [key("-", mod)], steps: [-1], prevented: true },
  { name: "modifier with _ zooms out", events: [key("_", mod)], steps: [-1], prevented: true },
  { name: "modifier with 0 resets", events: [key("0", mod)], steps: [0], prevented: true },
  { name: "modifier with Alt is left alone", events: [key("=", Object.assign({ altKey: true }, mod))], steps: [], prevented: false },
  { name: "= alone is typed into the page", events: [key("=")], steps: [], prevented: false },
  { name: "the other platform's modifier does nothing", events: [key("=", other)], steps: [], prevented: false },
  { name: "other keys pass", events: [key("a", mod)], steps: [], prevented: false },
  { name: "39 pixels do nothing yet", events: [wheel(39)], steps: [], prevented: true },
  { name: "39 then 1 pixel zoom out once", events: [wheel(39), wheel(1)], steps: [-1], prevented: true },
  { name: "scrolling up zooms in", events: [wheel(-20), wheel(-20)], steps: [1], prevented: true },
  { name: "a change of direction drops the partial total", events: [wheel(39), wheel(-1), wheel(1)], steps: [], prevented: true },
  { name: "line deltas count 40 each", events: [wheel(1, { deltaMode: 1 })], steps: [-1], prevented: true },
  { name: "without Control the wheel scrolls", events: [wheel(100, { ctrlKey: false })], steps: [], prevented: false },
  { name: "a pinch to 1.21 zooms in twice", events: [pinch("gesturestart", 1), pinch("gesturechange", 1.21)], steps: [1, 1], prevented: true },
  { name: "back to 1.0 in the same pinch zooms out twice",
    events: [pinch("gesturestart", 1), pinch("gesturechange", 1.21), pinch("gestureend", 1.0)], steps: [1, 1, -1, -1], prevented: true },
];

let failed = 0;
for (const c of cases) {
  const page = newPage();
  let last;
  for (const [type, props] of c.events) last = page.fire(type, props);
  const got = JSON.stringify(page.calls);
  const want = JSON.stringify(c.steps);
  if (got !== want || last.defaultPrevented !== c.prevented) {
    failed++;
    console.log(`FAIL ${c.name}: steps ${got} (want ${want}), prevented ${last.defaultPrevented} (want ${c.prevented})`);
  }
}
console.log(`${cases.length - failed}/${cases.length} cases pass`);
process.exit(failed ? 1 : 0);
