// A streamed block past its cap keeps only the text there is: once every whole answer handed
// over stayed alive through the views grown from it, and a long stream ran the page out of memory.
import { getHeapStatistics, setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { describe, expect, it } from "vitest";
import { AnswerRenderer } from "../src/answer/renderer";

setFlagsFromString("--expose-gc");
const gc = runInNewContext("gc") as () => void;
const used = () => (gc(), getHeapStatistics().used_heap_size);

// 3,000 tokens of 20 characters: the texts handed over add up to 90 MB, the last one is 60 KB.
const TOKENS = 3_000;
const token = "\\[".repeat(10);

describe("memory of a streamed answer", () => {
  it.each<[string, (r: AnswerRenderer, text: string, added: string) => void]>([
    ["the whole text each time", (r, text) => r.update(text, true)],
    ["the added text each time", (r, _, added) => r.append(added, true)],
  ])("%s: grows with the answer, not with the texts handed over", (_, feed) => {
    const r = new AnswerRenderer();
    const before = used();
    let text = "";
    for (let i = 0; i < TOKENS; i++) {
      text += token;
      feed(r, text, token);
    }
    expect(r.update(text).blocks[0].plain?.text.length).toBeGreaterThan(0);
    expect(used() - before).toBeLessThan(16e6);
  });
});
