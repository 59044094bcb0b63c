// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { AnswerRenderer, answerViewHtml } from "../src/answer/renderer";
import { WARM_ANSWER, warmAnswers, type WarmDeps } from "../src/answer/warm";

// A clock that moves a millisecond each time it is read, and tasks run only when the test says.
function fakeDeps(font: () => Promise<unknown> = () => Promise.resolve()) {
  let clock = 0;
  const tasks: Array<() => void> = [];
  const deps: WarmDeps = {
    later: (run) => tasks.push(run),
    now: () => clock++,
    loadFont: vi.fn(font),
    layOut: vi.fn(),
  };
  return { deps, tasks };
}

describe("warming the answer renderer", () => {
  it("streams the sample in short tasks, leaves the page as it was and ends once the code font is in", async () => {
    const { deps, tasks } = fakeDeps();
    const before = document.body.innerHTML;
    let done = false;
    void warmAnswers(deps).then(() => (done = true));
    expect(deps.loadFont).toHaveBeenCalledWith(expect.stringContaining("JetBrains Mono"));
    // Nothing runs in the caller's task.
    expect(tasks).toHaveLength(1);
    let slices = 0;
    while (tasks.length > 0) {
      tasks.shift()?.();
      slices++;
      expect(document.body.innerHTML).toBe(before);
    }
    // A slice ends once its time is up (a clock read a step), so the sample takes many tasks.
    expect(slices).toBeGreaterThan(10);
    await vi.waitFor(() => expect(done).toBe(true));
    // Laid out once, with the code font in: the whole sample and the caret.
    expect(deps.layOut).toHaveBeenCalledTimes(1);
    const html = vi.mocked(deps.layOut).mock.calls[0][0];
    expect(html).toContain("<table");
    expect(html).toContain('class="caret"');
  });

  it("ends even when the font cannot be loaded", async () => {
    const { deps, tasks } = fakeDeps(() => Promise.reject(new Error("no fonts here")));
    const warmed = warmAnswers(deps);
    while (tasks.length > 0) tasks.shift()?.();
    await expect(warmed).resolves.toBeUndefined();
    expect(deps.layOut).toHaveBeenCalledTimes(1);
  });

  it("has every block shape an answer takes", () => {
    const html = answerViewHtml(new AnswerRenderer().update(WARM_ANSWER));
    for (const tag of ["<h2", "<ol", "<ul", "<li", "<pre", "<code", "<table", "<blockquote", "<strong", "<em", "<del", "<a ", 'type="checkbox"', "footnotes"]) {
      expect(html).toContain(tag);
    }
    // The steps under each numbered point stay inside its item: one list, not one per point.
    expect(html).not.toContain("<ol start");
  });
});
