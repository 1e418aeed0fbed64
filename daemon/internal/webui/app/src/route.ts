import { signal } from "@preact/signals";

export type Route = { name: "home" } | { name: "settings"; category?: string } | { name: "logs" };

// parseRoute reads "#!/settings/<category>", "#!/logs" and anything else,
// a malformed escape included, as home.
export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#!?/, "").split("/").filter((p) => p !== "");
  if (parts[0] === "settings") {
    if (!parts[1]) return { name: "settings" };
    try {
      return { name: "settings", category: decodeURIComponent(parts[1]) };
    } catch {
      return { name: "home" };
    }
  }
  if (parts[0] === "logs") return { name: "logs" };
  return { name: "home" };
}

export function routeHash(r: Route): string {
  if (r.name === "settings") return r.category ? "#!/settings/" + encodeURIComponent(r.category) : "#!/settings";
  if (r.name === "logs") return "#!/logs";
  return "#!/";
}

export const route = signal<Route>(parseRoute(typeof location === "undefined" ? "" : location.hash));

export function navigate(r: Route): void {
  route.value = r;
  const h = routeHash(r);
  if (location.hash !== h) location.hash = h;
}

// followHash keeps the route in step with hash changes made from outside.
export function followHash(): () => void {
  const on = () => (route.value = parseRoute(location.hash));
  addEventListener("hashchange", on);
  return () => removeEventListener("hashchange", on);
}
