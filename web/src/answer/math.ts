// Turns the LaTeX-style math that models write into plain Unicode text.
import { mapProse } from "./code";

// Rows applied in order; each matches a backslash, one of its names and a word boundary.
export const MATH_SYMBOLS: ReadonlyArray<readonly [readonly string[], string]> = [
  [["div"], "\u00F7"],
  [["times"], "\u00D7"],
  [["cdot"], "\u00B7"],
  [["le", "leq"], "\u2264"],
  [["ge", "geq"], "\u2265"],
  [["ne", "neq"], "\u2260"],
  [["approx"], "\u2248"],
  [["pm"], "\u00B1"],
  [["ldots", "dots", "cdots"], "\u2026"],
  [["rightarrow", "to", "longrightarrow"], "\u2192"],
  [["Rightarrow", "implies", "Longrightarrow"], "\u21D2"],
  [["Leftrightarrow", "iff"], "\u21D4"],
  [["therefore"], "\u2234"],
  [["because"], "\u2235"],
  [["cong", "simeq"], "\u2245"],
  [["propto"], "\u221D"],
  [["angle"], "\u2220"],
  [["circ", "degree"], "\u00B0"],
  [["equiv"], "\u2261"],
  [["infty"], "\u221E"],
  [["sqrt"], "\u221A"],
  [["sum"], "\u03A3"],
  [["prod"], "\u03A0"],
  [["in"], "\u2208"],
  [["notin"], "\u2209"],
  [["cup"], "\u222A"],
  [["cap"], "\u2229"],
  [["subseteq"], "\u2286"],
  [["bmod", "mod", "pmod"], "mod"],
];

export const GREEK_LETTERS: Readonly<Record<string, string>> = {
  alpha: "α",
  beta: "β",
  gamma: "γ",
  delta: "δ",
  epsilon: "ε",
  theta: "θ",
  lambda: "λ",
  mu: "μ",
  pi: "π",
  sigma: "σ",
  omega: "ω",
  Delta: "Δ",
  Sigma: "\u03A3",
  Omega: "Ω",
};

export const MATH_WORDS: ReadonlySet<string> = new Set(
  "log ln sin cos tan cot sec cosec csc exp min max gcd lcm mod det lim sqrt deg days cm km kg hrs".split(" "),
);

const BOUNDARY = "(?![A-Za-z0-9_])";

const SYMBOL_RULES: ReadonlyArray<readonly [RegExp, string]> = MATH_SYMBOLS.map(([names, text]) => [
  new RegExp(`\\\\(?:${names.join("|")})${BOUNDARY}`, "g"),
  text,
]);

export function looksLikeMath(inner: string): boolean {
  if (/[\\^_{]/.test(inner)) return true;
  if (inner.length > 80) return false;
  for (const m of inner.matchAll(/[A-Za-z]{3,}/g)) {
    if (!MATH_WORDS.has(m[0].toLowerCase())) return false;
  }
  return true;
}

function sqrtOf(x: string): string {
  const t = x.trim();
  return /^[A-Za-z0-9_.]+$/.test(t) ? "√" + t : "√(" + t + ")";
}

// Drops each `open` and the next `close` after it, as a lazy regular expression would, but in one
// pass: once an opener has no closer after it, no later one has either.
function unwrap(s: string, open: string, close: string): string {
  let out = "";
  let at = 0;
  for (;;) {
    const o = s.indexOf(open, at);
    if (o < 0) break;
    const c = s.indexOf(close, o + open.length);
    if (c < 0) break;
    out += s.slice(at, o) + s.slice(o + open.length, c);
    at = c + close.length;
  }
  return at === 0 ? s : out + s.slice(at);
}

const FUNCTIONS = new RegExp(`\\\\(log|ln|sin|cos|tan|cot|sec|csc|cosec|exp|min|max|gcd|lcm|det|lim|deg)${BOUNDARY}`, "g");
const COMMAND = new RegExp(`\\\\([A-Za-z]+)${BOUNDARY}`, "g");

// Whether the character at `at` is escaped: an odd run of backslashes stands before it.
function escaped(s: string, at: number): boolean {
  let n = 0;
  while (at - n - 1 >= 0 && s.charCodeAt(at - n - 1) === 92) n++;
  return n % 2 === 1;
}

// A single "$", text on one line and a "$" lose their dollars when the text looks like math. An
// escaped dollar ("\$5") is a dollar sign, never a delimiter.
function inlineDollars(s: string): string {
  if (!s.includes("$")) return s;
  let out = "";
  let at = 0;
  for (let o = s.indexOf("$"); o >= 0; o = s.indexOf("$", o + 1)) {
    if (o < at || escaped(s, o)) continue;
    let c = o + 1;
    while (c < s.length && s[c] !== "\n" && (s[c] !== "$" || escaped(s, c))) c++;
    if (c >= s.length || s[c] !== "$" || c === o + 1) continue;
    const inner = s.slice(o + 1, c);
    out += s.slice(at, o) + (looksLikeMath(inner) ? inner : s.slice(o, c + 1));
    at = c + 1;
    o = c;
  }
  return at === 0 ? s : out + s.slice(at);
}

// The rewrite of prose, step by step. Markdown's escapes ("\_", "\#", "\$") stay for the parser,
// which draws each as its character; math between dollars draws the same with them.
const STEPS: ReadonlyArray<(s: string) => string> = [
  (s) => unwrap(s, "\\[", "\\]"),
  (s) => unwrap(s, "\\(", "\\)"),
  (s) => unwrap(s, "$$", "$$"),
  inlineDollars,
  (s) => s.replace(/\\frac\s*\{([^{}]*)\}\s*\{([^{}]*)\}/g, "$1/$2"),
  (s) => s.replace(/\\(?:text|mathrm|mathit|operatorname)\s*\{([^{}]*)\}/g, "$1"),
  (s) => s.replace(/\\sqrt\s*\{([^{}]*)\}/g, (_, x: string) => sqrtOf(x)),
  (s) => s.replace(FUNCTIONS, "$1"),
  (s) => s.replace(/\\(?:left|right)(?![A-Za-z])/g, ""),
  (s) => s.replace(/\\[!,;:]/g, ""),
  (s) => s.replace(/\\q?quad/g, " "),
  (s) => s.replace(COMMAND, (all, name: string) => (Object.hasOwn(GREEK_LETTERS, name) ? GREEK_LETTERS[name] : all)),
  (s) => {
    for (const [re, text] of SYMBOL_RULES) s = s.replace(re, text);
    return s;
  },
  (s) => s.replace(/√\s*\{([^{}]*)\}/g, (_, x: string) => sqrtOf(x)),
  (s) => s.replace(/([_^])\{([^{}]*)\}/g, "$1$2"),
];

function rewriteProse(s: string): string {
  for (const step of STEPS) s = step(s);
  return s;
}

// A braced group that a step reads but that is not closed by the end of the text, or a command
// whose group may start on the next line.
const GROUP_START = String.raw`(?:\\(?:frac|sqrt|text|mathrm|mathit|operatorname)|√|\\frac\s*\{[^{}]*\})\s*`;
const OPEN_GROUP = new RegExp(`(?:[_^]|${GROUP_START})\\{[^{}]*$|${GROUP_START}$`);

// Whether a step of the rewrite of `prose` may reach past its end: before it, a delimiter pair
// or a braced group is left open, so text after the prose could close it.
function leftOpen(prose: string): boolean {
  let s = prose;
  for (const step of STEPS) {
    for (const [open, close] of [["\\[", "\\]"], ["\\(", "\\)"], ["$$", "$$"]]) if (unwrap(s, open, close).includes(open)) return true;
    if (OPEN_GROUP.test(s)) return true;
    s = step(s);
  }
  return false;
}

// Whether `line` is rewritten alone as it is within a text made of such lines: nothing in it
// opens a code run, math delimiters or a braced group that a later line could close. Such lines
// can be prepared one at a time as they arrive.
export function lineLocal(line: string): boolean {
  if (line.includes("```") || line.includes("~~~") || /[\r\0]/.test(line)) return false;
  if (!/[\\${}√]/.test(line)) return true;
  let open = false;
  mapProse(line, (prose) => {
    open ||= leftOpen(prose);
    return prose;
  });
  return !open;
}

// Whether `text` (whole lines) is rewritten alone as it is where more lines follow it: its code
// runs and fenced code all close within it, and nothing in its prose stays open.
export function textLocal(text: string): boolean {
  if (/[\r\0]/.test(text)) return false;
  let open = false;
  mapProse(text, (prose) => {
    open ||= prose.includes("```") || prose.includes("~~~") || (/[\\${}√]/.test(prose) && leftOpen(prose));
    return prose;
  });
  return !open;
}

export function rewriteMath(text: string): string {
  if (!/[\\${√]/.test(text)) return text;
  return mapProse(text, rewriteProse);
}
