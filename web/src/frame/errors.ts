// Error texts as the user reads them. A provider's failure carries the server's whole response
// body ("HTTP 400 Bad Request: {…}"), often a JSON document of many lines; the message it holds
// is what is shown, and the text as it came stays at hand.

export interface ShownError {
  text: string;
  // The text as it came, when `text` differs from it.
  raw: string | null;
}

const BODY_START = /HTTP \d{3}[^:\n]*(?: \(retry-after: [^)\n]*\))?: (?=[[{])/g;

// Where the JSON value starting at `from` ends, strings and escapes read; -1 when it does not end.
function valueEnd(text: string, from: number): number {
  let depth = 0;
  let inString = false;
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
    } else if (c === "{" || c === "[") {
      depth++;
    } else if (c === "}" || c === "]") {
      if (--depth === 0) return i + 1;
    }
  }
  return -1;
}

// The message of an error document: the text under "error", "message", "detail" or "title", looked
// for in that order and inside nested objects (or the first element of an array).
function messageOf(value: unknown, depth = 0): string | null {
  if (depth > 4) return null;
  if (Array.isArray(value)) return value.length > 0 ? messageOf(value[0], depth + 1) : null;
  if (value === null || typeof value !== "object") return null;
  const record = value as Record<string, unknown>;
  for (const key of ["error", "message", "detail", "title"]) {
    const v = record[key];
    if (typeof v === "string" && v.trim() !== "") return v.trim().replace(/\s+/g, " ");
    const nested = typeof v === "object" ? messageOf(v, depth + 1) : null;
    if (nested) return nested;
  }
  return null;
}

export function shownError(text: string): ShownError {
  let out = "";
  let at = 0;
  for (const m of text.matchAll(BODY_START)) {
    const start = (m.index ?? 0) + m[0].length;
    if (start < at) continue;
    const end = valueEnd(text, start);
    if (end < 0) break;
    let message: string | null = null;
    try {
      message = messageOf(JSON.parse(text.slice(start, end)));
    } catch {
      // not JSON after all: left as it came
    }
    if (message === null) continue;
    out += text.slice(at, start) + message;
    at = end;
  }
  if (at === 0) return { text, raw: null };
  return { text: out + text.slice(at), raw: text };
}
