// openItemMenu opens a list item's actions menu on Shift+F10, the context
// menu key or a context-menu event aimed at the item itself. The event may
// come as a key and then as a context-menu event: an open menu stays open.
export function openItemMenu(e: KeyboardEvent | MouseEvent, selector: string): void {
  const item = e.currentTarget as HTMLElement | null;
  if (!item || e.target !== item) return;
  if (e.type === "keydown") {
    const k = e as KeyboardEvent;
    const wanted = (k.key === "F10" && k.shiftKey && !k.ctrlKey && !k.altKey && !k.metaKey) || k.key === "ContextMenu";
    if (!wanted) return;
  }
  const button = item.querySelector<HTMLButtonElement>(selector);
  if (!button || button.disabled) return;
  e.preventDefault();
  if (button.getAttribute("aria-expanded") !== "true") button.click();
}
