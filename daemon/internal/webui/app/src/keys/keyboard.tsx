import { useEffect } from "preact/hooks";
import { connection } from "../connection";
import { toggleLogs } from "../logs/pane";
import { closePalette, openPalette, Palette } from "../palette/palette";
import { navigate, route } from "../route";
import { addingProject } from "../sidebar";
import { resolvedTheme, setTheme } from "../theme";
import { isModifierOnly, parseBinding, realClock, Resolver, type Bound, type Clock } from "./bindings";
import { addCommands, allCommands, bindingSpecs, type Command } from "./commands";
import { commandTitles, helpOpen, ShortcutsHelp } from "./help";
import { newSessionCommand } from "./listcmds";
import { followMnemonics } from "./mnemonics";
import "./keys.css";

function builtins(): Command[] {
  const list: Command[] = [
    { id: "showCommands", label: commandTitles.showCommands, run: () => openPalette(">") },
    { id: "quickOpen", label: commandTitles.quickOpen, run: () => openPalette("") },
    {
      id: "showShortcuts",
      label: commandTitles.showShortcuts,
      run: () => {
        closePalette();
        helpOpen.value = true;
      },
    },
    { id: "openSettings", label: commandTitles.openSettings, run: () => navigate({ name: "settings" }) },
    { id: "toggleLogs", label: "Toggle logs", run: toggleLogs },
    { id: "toggleTheme", label: "Toggle light/dark theme", run: () => setTheme(resolvedTheme.value === "light" ? "dark" : "light") },
  ];
  if (connection.value === "connected")
    list.push({
      id: "addProject",
      label: "Add project",
      run: () => {
        if (route.value.name === "settings") navigate({ name: "home" });
        addingProject.value = true;
      },
    });
  const ns = newSessionCommand();
  if (ns) list.push(ns);
  return list;
}

const bound: Bound[] = bindingSpecs.flatMap((b) => b.keys.map((k) => ({ id: b.id, binding: parseBinding(k) })));

// A modal dialog holds the keys unless it lets shortcuts through.
const modalHolds = () => document.querySelector("dialog[open]:not([data-pass-keys])") !== null;

// followKeys resolves the global shortcuts on a window; the clock is
// replaceable for tests of the chord's time limit.
export function followKeys(win: Window = window, clock: Clock = realClock): () => void {
  const resolver = new Resolver(() => bound, clock);
  const down = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.isComposing || e.keyCode === 229 || isModifierOnly(e)) return;
    if (modalHolds()) return resolver.cancel();
    const id = resolver.stroke(e);
    if (id === null) return;
    e.preventDefault();
    if (id === "wait") return;
    const c = allCommands().find((x) => x.id === id && !x.disabled);
    c?.run();
  };
  const cancel = () => resolver.cancel();
  win.addEventListener("keydown", down);
  win.addEventListener("focusin", cancel);
  win.addEventListener("blur", cancel);
  return () => {
    resolver.cancel();
    win.removeEventListener("keydown", down);
    win.removeEventListener("focusin", cancel);
    win.removeEventListener("blur", cancel);
  };
}

// Keyboard wires the shortcuts, the mnemonics and the built-in commands,
// and draws the palette and the shortcut help.
export function Keyboard() {
  useEffect(() => {
    const stops = [followMnemonics(), followKeys(), addCommands(builtins)];
    return () => stops.forEach((s) => s());
  }, []);
  return (
    <>
      <Palette />
      <ShortcutsHelp />
    </>
  );
}
