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

function rewriteProse(s: string): string {
  s = unwrap(s, "\\[", "\\]");
  s = unwrap(s, "\\(", "\\)");
  s = unwrap(s, "$$", "$$");
  s = s.replace(/\$([^$\n]+)\$/g, (all, inner: string) => (looksLikeMath(inner) ? inner : all));
  s = s.replace(/\\frac\s*\{([^{}]*)\}\s*\{([^{}]*)\}/g, "$1/$2");
  s = s.replace(/\\(?:text|mathrm|mathit|operatorname)\s*\{([^{}]*)\}/g, "$1");
  s = s.replace(/\\sqrt\s*\{([^{}]*)\}/g, (_, x: string) => sqrtOf(x));
  s = s.replace(new RegExp(`\\\\(log|ln|sin|cos|tan|cot|sec|csc|cosec|exp|min|max|gcd|lcm|det|lim|deg)${BOUNDARY}`, "g"), "$1");
  s = s.replace(/\\(?:left|right)(?![A-Za-z])/g, "");
  s = s.replace(/\\[!,;:]/g, "");
  s = s.replace(/\\q?quad/g, " ");
  s = s.replace(/\\([%$&#_{}])/g, "$1");
  s = s.replace(new RegExp(`\\\\([A-Za-z]+)${BOUNDARY}`, "g"), (all, name: string) =>
    Object.hasOwn(GREEK_LETTERS, name) ? GREEK_LETTERS[name] : all,
  );
  for (const [re, text] of SYMBOL_RULES) s = s.replace(re, text);
  s = s.replace(/√\s*\{([^{}]*)\}/g, (_, x: string) => sqrtOf(x));
  s = s.replace(/([_^])\{([^{}]*)\}/g, "$1$2");
  return s;
}

export function rewriteMath(text: string): string {
  if (!/[\\${√]/.test(text)) return text;
  return mapProse(text, rewriteProse);
}
