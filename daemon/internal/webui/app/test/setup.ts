import { afterAll, vi } from "vitest";

// jsdom has no modal dialogs (tests in plain node have no DOM at all).
if (typeof HTMLDialogElement !== "undefined") {
  HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
    this.open = true;
  };
  HTMLDialogElement.prototype.close ??= function (this: HTMLDialogElement) {
    this.open = false;
  };
}

// Preact runs effects after the next frame or, failing one, a 100 ms timer;
// a timer left behind would fire after the file's DOM is gone. Waiting past
// it here lets it run while the DOM is still there.
afterAll(async () => {
  vi.useRealTimers();
  await new Promise((resolve) => setTimeout(resolve, 150));
});
