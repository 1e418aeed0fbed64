import { signal } from "@preact/signals";

// A session row opens its details when asked to from outside the view (a
// toast of a waiting session); the row clears the request once it did.
export const expandRequest = signal<string | null>(null);

export function expandLater(id: string): void {
  expandRequest.value = id;
}
