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

// Preact runs effects on the next animation frame (or a short timer when
// none comes); one left pending would run after the file's DOM is gone.
// Waiting one frame and a tick lets it run while the DOM is still there.
afterAll(async () => {
  vi.useRealTimers();
  if (typeof requestAnimationFrame !== "function") return;
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
});
