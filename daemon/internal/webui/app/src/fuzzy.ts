// The fuzzy matcher of the palette, the pickers and suggestion lists.

const isWordChar = (c: string) => (c >= "a" && c <= "z") || (c >= "0" && c <= "9");
const wordStart = (s: string, i: number) => i === 0 || !isWordChar(s[i - 1]);

function follows(rest: string, s: string, from: number): boolean {
  let j = from;
  for (const ch of rest) {
    j = s.indexOf(ch, j);
    if (j < 0) return false;
    j++;
  }
  return true;
}

// wordScore matches the characters of word in order in the lower-cased
// candidate; null when they do not all occur.
function wordScore(word: string, cand: string): number | null {
  let score = 0;
  let last = -1;
  for (let i = 0; i < word.length; i++) {
    const ch = word[i];
    let j = cand.indexOf(ch, last + 1);
    if (j < 0) return null;
    const adjacent = last >= 0 && j === last + 1;
    if (!adjacent && !wordStart(cand, j)) {
      // Prefer a later occurrence at a word start, when the rest still fits.
      for (let k = cand.indexOf(ch, j + 1); k >= 0; k = cand.indexOf(ch, k + 1)) {
        if (wordStart(cand, k) && follows(word.slice(i + 1), cand, k + 1)) {
          j = k;
          break;
        }
      }
    }
    score += 1;
    if (last >= 0 && j === last + 1) score += 5;
    if (wordStart(cand, j)) score += 3;
    last = j;
  }
  return score;
}

// fuzzyScore: every word of the query must match; their scores add up.
export function fuzzyScore(query: string, candidate: string): number | null {
  const cand = candidate.toLowerCase();
  let total = 0;
  for (const w of query.toLowerCase().split(/\s+/).filter(Boolean)) {
    const s = wordScore(w, cand);
    if (s === null) return null;
    total += s;
  }
  return total;
}

// fuzzyRank keeps the matching items, best first, equal scores in order.
export function fuzzyRank<T>(query: string, items: T[], text: (t: T) => string): T[] {
  return items
    .map((item, i) => ({ item, i, s: fuzzyScore(query, text(item)) }))
    .filter((x): x is { item: T; i: number; s: number } => x.s !== null)
    .sort((a, b) => b.s - a.s || a.i - b.i)
    .map((x) => x.item);
}
