import { request } from "./api";

// openUrl opens a link in a new window with its opener cleared; where the
// browser refuses new windows (the desktop web view), the daemon opens it.
// Returns the error text, or "" on success.
export async function openUrl(url: string): Promise<string> {
  let w: Window | null = null;
  try {
    w = window.open(url, "_blank");
  } catch {
    w = null;
  }
  if (w) {
    try {
      w.opener = null;
    } catch {
      // cross-origin already: nothing to clear
    }
    return "";
  }
  const a = await request("POST", "/api/open-url", { body: { url }, fallback: `Could not open ${url}.` });
  return a.ok ? "" : a.error;
}
