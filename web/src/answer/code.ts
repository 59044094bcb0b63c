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
