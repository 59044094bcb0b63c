// The answers the page's benchmarks stream: a 20 KB mixed answer and the long answers whose last
// tokens cost most. Shared by the Chromium and the WebKitGTK bench.
const TARGET_BYTES = 20_000;

export function makeAnswer() {
  const parts = [];
  let i = 0;
  while (parts.join("\n\n").length < TARGET_BYTES) {
    i++;
    parts.push(
      `## Step ${i}: approach`,
      `We keep a min-heap of size k, so each push costs $O(\\log k)$ and the whole pass is $O(n \\log k)$, ` +
        `which beats sorting when k is small compared with n, and the memory stays bounded by k entries at all times.`,
      "```python\n" +
        `def solve_${i}(xs, k):\n    import heapq\n    heap = []\n    for x in xs:\n        heapq.heappush(heap, x)\n` +
        `        if len(heap) > k:\n            heapq.heappop(heap)\n\n    return sorted(heap, reverse=True)\n` +
        "```",
      "| case | n | k | time |\n|---|---|---|---|\n" +
        Array.from({ length: 5 }, (_, r) => `| ${i}.${r} | ${10 ** (r + 1)} | ${r + 2} | ${(r + 1) * 3} ms |`).join("\n"),
      `- **Edge**: empty input gives an empty list.\n- **Edge**: k larger than n returns everything, sorted.\n- Uses \`heapq\` only.`,
    );
  }
  return parts.join("\n\n").slice(0, TARGET_BYTES);
}

export function tokenize(text, count) {
  const size = Math.ceil(text.length / count);
  const out = [];
  for (let at = 0; at < text.length; at += size) out.push(text.slice(at, at + size));
  return out;
}

const LONG_LINES = 300;
const LONG_ROWS = 150;
export const TAIL_TOKENS = 200;

// A 300-line code block, still open, and a 150-row table: the tokens of their last part are timed.
export function longCode() {
  const lines = Array.from(
    { length: LONG_LINES },
    (_, i) => `    total_${i % 7} += weights[${i}] * values.get(key_${i}, 0)  # running sum, step ${i}`,
  );
  return "Here is the whole loop.\n\n```python\ndef run(values, weights):\n" + lines.join("\n") + "\n";
}

export function longTable() {
  const rows = Array.from({ length: LONG_ROWS }, (_, r) => `| ${r} | item-${r} | ${(r * 37) % 1000} | ${r % 3 ? "ok" : "retry"} |`);
  return "Results:\n\n| # | name | ms | status |\n|---|---|---:|---|\n" + rows.join("\n") + "\n";
}

// A table as long as the answer ceiling lets through: 450 rows whose cells hold inline code,
// bold and math, as models write them.
export const CAP_ROWS = 450;
export function capTable() {
  const rows = Array.from(
    { length: CAP_ROWS },
    (_, r) => `| ${r} | \`key_${r}\` | ${(r * 37) % 1000} ms | ${r % 5 ? "**ok**" : "$O(n \\log n)$"} |`,
  );
  return "Results:\n\n| # | key | time | status |\n|---|---|---:|---|\n" + rows.join("\n") + "\n";
}

// 60 paragraphs citing three footnotes, then the definitions, whose tokens are the timed ones.
export function citedAnswer() {
  const paragraphs = Array.from(
    { length: 60 },
    (_, i) => `Point ${i}: the measured latency stays within budget under load, as the report shows[^s${i % 3}].`,
  );
  const source = "measured on the staging cluster with production traffic replayed at ten times its rate. ";
  const defs = [0, 1, 2].map((n) => `[^s${n}]: Source ${n}, ${source.repeat(3)}`).join("\n");
  return `${paragraphs.join("\n\n")}\n\n${defs}`;
}

const LIST_ITEMS = 150;

// A numbered list of steps with details below each, as one block.
export function longList() {
  const items = Array.from(
    { length: LIST_ITEMS },
    (_, i) => `${i + 1}. **Step ${i}**: keep \`seen_${i}\` in a hash set, so a lookup costs $O(1)$\n    - check ${i} first\n    - then move on`,
  );
  return "The plan:\n\n" + items.join("\n") + "\n";
}

// The long answers whose last tokens are timed: each cut into its head and its last tokens.
export function longAnswerTails() {
  return [
    [`end of a ${LONG_LINES}-line code block`, longCode()],
    [`end of a ${LONG_ROWS}-row table`, longTable()],
    [`end of a ${LIST_ITEMS}-item list`, longList()],
    ["footnote definitions after 60 citing paragraphs", citedAnswer()],
  ].map(([name, text]) => {
    const tail = tokenize(text, Math.ceil(text.length / 4)).slice(-TAIL_TOKENS);
    return { name, text, head: text.slice(0, text.length - tail.join("").length), tail };
  });
}
