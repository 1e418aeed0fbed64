// tapStateEvents is a page init script: it puts itself between the app's
// event stream and its "state" listener, so a test can hold the daemon's
// state events and hand them over one at a time, and a benchmark can hand
// over events of its own. It is serialised into the page: keep it
// self-contained.
//   window.__tap.hold = true       queue the daemon's state events
//   window.__tap.release(n)        hand over the first n queued events
//   window.__tap.deliver(data)     hand over an event of one's own
export function tapStateEvents() {
  const tap = {
    hold: false,
    queue: [],
    listener: null, // the app's listener on its latest stream
    deliver(data) {
      tap.listener?.(new MessageEvent('state', {data}));
    },
    release(n = Infinity) {
      while (n-- > 0 && tap.queue.length > 0) tap.deliver(tap.queue.shift());
    },
  };
  window.__tap = tap;
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (type, fn, opts) {
    if (type !== 'state') return add.call(this, type, fn, opts);
    tap.listener = (ev) => fn.call(this, ev);
    return add.call(
      this,
      type,
      (ev) => {
        if (tap.hold) tap.queue.push(ev.data);
        else fn.call(this, ev);
      },
      opts,
    );
  };
}
