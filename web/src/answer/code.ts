// Rewrites of answer prose must never touch code: fenced blocks (closed) and inline code spans.
const CODE = /```[\s\S]*?```|~~~[\s\S]*?~~~|`[^`\n]*`/g;

export function mapProse(text: string, rewrite: (prose: string) => string): string {
  let out = "";
  let last = 0;
  for (const m of text.matchAll(CODE)) {
    const at = m.index ?? 0;
    out += rewrite(text.slice(last, at)) + m[0];
    last = at + m[0].length;
  }
  return out + rewrite(text.slice(last));
}

// Whether a fence run of `text` is left without a partner: text after it may then pair with it,
// and what lies between is code for the rewrites.
export function leavesRunOpen(text: string): boolean {
  if (!text.includes("```") && !text.includes("~~~")) return false;
  const runs: Array<[number, number]> = [];
  for (const m of text.matchAll(CODE)) if (m[0].startsWith("```") || m[0].startsWith("~~~")) runs.push([m.index ?? 0, (m.index ?? 0) + m[0].length]);
  for (const mark of ["```", "~~~"]) {
    for (let at = text.indexOf(mark); at >= 0; at = text.indexOf(mark, at + 1)) {
      if (!runs.some(([a, b]) => a <= at && at < b)) return true;
    }
  }
  return false;
}

// For each range of `text`, the part the rewrites of the whole text treat as prose on its own: from
// the end of a code run that began before it to the start of one that ends after it. Where a
// range is prepared alone, that part is rewritten and the rest left as written.
export function proseCuts(text: string, ranges: ReadonlyArray<readonly [number, number]>): Array<[number, number]> {
  const runs = [...text.matchAll(CODE)].map((m) => [m.index ?? 0, (m.index ?? 0) + m[0].length] as const);
  return ranges.map(([start, end]) => {
    let lead = start;
    let trail = end;
    for (const [a, b] of runs) {
      if (a < start && b > start) lead = Math.min(b, end);
      if (a >= start && a < end && b > end) trail = Math.max(a, lead);
    }
    return [lead, trail];
  });
}
