import { request } from "./api";

// isWebURL tells whether a link a provider handed back may be opened: only
// http and https addresses with a host, never a script or a local file.
export function isWebURL(url: string): boolean {
  try {
    const u = new URL(url);
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
  } catch {
    return false;
  }
}

// refusedURL is the error text for a link that isWebURL refuses.
export const refusedURL = (url: string) => `Could not open ${url}: only http and https addresses open.`;

// openUrl opens a link in a new window with its opener cleared; where the
// browser refuses new windows (the desktop web view), the daemon opens it.
// Returns the error text, or "" on success.
export async function openUrl(url: string): Promise<string> {
  if (!isWebURL(url)) return refusedURL(url);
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
