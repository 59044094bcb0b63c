// Pure text functions behind the solve workflow: cleaning captures, telling quizzes from coding
// problems, pulling sample tests and starter code out of a problem, and code out of a reply.
// Lengths are UTF-16 code units, as the page's strings count them.

export const PROBLEM_TEXT_LIMIT = 24_000;
export const FAILED_MARKER = "A previous solution FAILED:";
export const NOT_A_PROBLEM = "NOT_A_PROBLEM";
export const OMITTED_LINE = "[… middle of the capture omitted …]";
export { MAX_SAMPLES, extractSamples, type Sample } from "./samples";

export interface StarterInfo {
  lang: string;
  starter: string;
}

export interface ExtractedCode {
  code: string;
  lang: "cpp" | "python";
}

const LINE_BREAK = /\r\n|\r|\n/;
const FENCE = "```";

// Lines under 20 characters (sample values, "Output") repeat legitimately; long ones repeated are
// headers of stacked screenshots.
const DEDUP_MIN = 20;

export function normalizeCaptureLines(text: string): string {
  const seen = new Set<string>();
  const kept: string[] = [];
  for (const raw of text.split(LINE_BREAK)) {
    const line = raw.trim().replace(/\s+/g, " ");
    if (!line) continue;
    if (line.length >= DEDUP_MIN) {
      const key = line.toLowerCase().replace(/[^a-z0-9]/g, "");
      if (seen.has(key)) continue;
      seen.add(key);
    }
    kept.push(line);
  }
  return kept.join("\n");
}

// A cut never splits a surrogate pair: half a pair would reach the native side as a broken
// character.
function head(text: string, n: number): string {
  const cut = text.slice(0, n);
  const last = cut.charCodeAt(cut.length - 1);
  return last >= 0xd800 && last <= 0xdbff ? cut.slice(0, -1) : cut;
}

function tail(text: string, n: number): string {
  const cut = n > 0 ? text.slice(-n) : "";
  const first = cut.charCodeAt(0);
  return first >= 0xdc00 && first <= 0xdfff ? cut.slice(1) : cut;
}

// Keeps the start (statement) and the end (examples, editor) of an over-long text.
function capMiddle(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const half = Math.floor(limit / 2);
  return `${head(text, half)}\n${OMITTED_LINE}\n${tail(text, half)}`;
}

export function capProblemText(text: string): string {
  return capMiddle(text, PROBLEM_TEXT_LIMIT);
}

// The problem as captured, without retry material appended behind the marker.
export function problemProper(text: string): string {
  const at = text.indexOf(FAILED_MARKER);
  return at < 0 ? text : text.slice(0, at);
}

// A problem proper cut so that it fits in `room` characters, omission line included.
export function fitProblem(text: string, room: number): string {
  if (text.length <= room) return text;
  return capMiddle(text, Math.max(0, room - OMITTED_LINE.length - 2));
}

const PROBLEM_SIGNALS = [
  /^[^\S\n]*(?:###[^\S\n]*|\*\*)?(?:sample\s+)?(?:input|output)\b/im,
  /^[^\S\n]*constraints\b/im,
  /\b(?:time\s+limit|memory\s+limit|stdin|stdout)\b/i,
];
const OPTION_LINE = /^[ \t]*\(?([A-E])[.)\]][ \t]+\S/gm;
const BARE_OPTION_LINE = /^[ \t]*([A-E])[ \t]+[^\s=<>+*/%&|].{0,60}$/gm;
const OPTION_TOKEN = String.raw`\(?[A-E][.)\]]?[ \t]+[^\s=<>+*/%&|]\S*`;
const INLINE_OPTIONS = new RegExp(String.raw`(?:^|[ \t])${OPTION_TOKEN}(?:[ \t]+${OPTION_TOKEN}){2,}`, "m");

export function looksLikeQuiz(text: string): boolean {
  if (PROBLEM_SIGNALS.some((re) => re.test(text))) return false;
  const letters = new Set<string>();
  for (const m of text.matchAll(OPTION_LINE)) letters.add(m[1]);
  for (const m of text.matchAll(BARE_OPTION_LINE)) letters.add(m[1]);
  if (letters.size >= 3) return true;
  return INLINE_OPTIONS.test(text);
}

// The question of a capture that is no programming problem, or null when it is one.
export function nonProblemQuestion(text: string): string | null {
  const marked = new RegExp(String.raw`^\s*${NOT_A_PROBLEM}[:\s]*`).exec(text);
  let question = "";
  if (marked) question = text.slice(marked[0].length).trim();
  else if (looksLikeQuiz(text)) question = text.trim();
  return question ? question : null;
}

const ANY_ANSWER = new RegExp(
  [
    String.raw`\b(?:print|output|report)\s+any\b`,
    String.raw`\bany\s+of\s+them\b`,
    String.raw`\bany\s+(?:valid|such)\b`,
    String.raw`\bmultiple\s+(?:possible\s+)?(?:answers|solutions|arrays)\b`,
    String.raw`\bif\s+(?:there\s+are\s+)?(?:multiple|several)\s+(?:answers|solutions|valid)\b`,
  ].join("|"),
  "i",
);

export function isAnyAnswerProblem(text: string): boolean {
  return ANY_ANSWER.test(text);
}

// Labels may sit behind Markdown decoration (">", "**", "_", "-") from a transcription.
const LABEL_PREFIX = String.raw`^[ \t>*_-]*`;
const LANGUAGE_LINE = new RegExp(String.raw`${LABEL_PREFIX}LANGUAGE:[ \t*_]*(.+)$`, "im");
const STARTER_BLOCK = new RegExp(
  String.raw`${LABEL_PREFIX}STARTER CODE:[ \t*_]*(?:\r?\n)*${FENCE}[^\n]*\n?([\s\S]*?)${FENCE}`,
  "im",
);
const STARTER_LABEL = new RegExp(String.raw`${LABEL_PREFIX}STARTER CODE:.*$`, "im");

function global(re: RegExp): RegExp {
  return new RegExp(re.source, re.flags + "g");
}

export function parseStarter(text: string): StarterInfo {
  const langLine = LANGUAGE_LINE.exec(text);
  const lang = langLine
    ? langLine[1]
        .trim()
        .replace(/^[*_\s]+/, "")
        .replace(/[*_.,;\s]+$/, "")
    : "";
  const block = STARTER_BLOCK.exec(text);
  return { lang, starter: block ? block[1].trim() : "" };
}

export function stripStarter(text: string): string {
  return text
    .replace(global(STARTER_BLOCK), "")
    .replace(global(STARTER_LABEL), "")
    .replace(global(LANGUAGE_LINE), "")
    .replace(/(?:\r?\n){3,}/g, "\n\n")
    .trim();
}

const BLOCK = /```[\s\S]*?```/g;

export function longestCodeBlock(reply: string): string {
  let best = "";
  for (const m of reply.matchAll(BLOCK)) if (m[0].length > best.length) best = m[0];
  return best;
}

function splitBlock(block: string): { info: string; code: string } {
  const body = block.replace(/```\s*$/, "");
  const firstLine = /^```([^\n]*)\n?/.exec(body)!;
  return { info: firstLine[1], code: body.slice(firstLine[0].length) };
}

export function extractCode(reply: string): ExtractedCode | null {
  const block = longestCodeBlock(reply);
  if (!block) return null;
  const { info, code } = splitBlock(block);
  if (!code.trim()) return null;
  const python =
    /^\s*py/i.test(info) || (!code.includes("#include") && (/\bdef /.test(code) || code.includes("print(")));
  return { code, lang: python ? "python" : "cpp" };
}

const PYTHON_TAG = /^py/;
const CPP_TAG = /^(?:c\+\+|cpp|cc|cxx|c|h|hpp|hh)$/;

// The language of a reply's code when it is one the verifier cannot run (it builds Python and
// C++ only), else "". The fence's tag decides; an untagged block without "#include" counts as
// the preferred language when one other than Python or C++ was asked for.
export function unverifiableLanguage(reply: string, preferredLang: string): string {
  const block = longestCodeBlock(reply);
  if (!block) return "";
  const { info, code } = splitBlock(block);
  const tag = info.trim().split(/\s+/)[0].toLowerCase();
  if (tag) return PYTHON_TAG.test(tag) || CPP_TAG.test(tag) ? "" : tag;
  if (code.includes("#include")) return "";
  const preferred = preferredLang.trim();
  return preferred && !["python", "c++"].includes(preferred.toLowerCase()) ? preferred : "";
}
