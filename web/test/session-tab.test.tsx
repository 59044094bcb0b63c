// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { createBridge } from "../src/frame/bridge";
import { defaultPrefs, mergePrefs, type Prefs } from "../src/frame/prefs";
import { LiveSession } from "../src/session/live";
import { SessionTab } from "../src/session/SessionTab";
import { drawsOf } from "./support/draws";
import { manualFrames } from "./support/frames";
import { root } from "./support/root";
import { withPrefs } from "./support/windowPrefs";

function mount(over: Partial<Prefs> = {}) {
  const bridge = createBridge({ label: "main", key: "k", post: async () => ({ ok: null }) });
  const prefs = mergePrefs(defaultPrefs(), { whisperPath: "/m/ggml-small.en.bin", ...over });
  const live = new LiveSession({ bridge, now: () => 0, prefs: () => prefs, updatePrefs: () => {} });
  const draw = (p: Prefs) => act(() => render(withPrefs(p, <SessionTab live={live} />), root));
  draw(prefs);
  return { live, prefs, draw };
}

const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;

describe("the Session tab's texts", () => {
  it.each<[Prefs["mode"], string, string]>([
    ["local", "pill pill--local", "🔒 Local"],
    ["auto", "pill pill--cloud", "☁ May use cloud"],
    ["cloud", "pill pill--cloud", "☁ May use cloud"],
  ])("mode %s shows the %s pill", (mode, cls, label) => {
    mount({ mode });
    const pill = root.querySelector(".session-head .pill");
    expect(pill?.className).toBe(cls);
    expect(pill?.textContent).toBe(label);
  });

  it("Listen is disabled without a model path; the idle hint shows before any answer", () => {
    mount({ whisperPath: "  " });
    expect((root.querySelector("[data-action='listen']") as HTMLButtonElement).disabled).toBe(true);
    expect(text(".hint")).toBe("Local-first by default (Ollama). Tolm suggests — you decide what to say.");
    expect((root.querySelector("[data-action='generate']") as HTMLButtonElement).disabled).toBe(true);
  });

  it("while listening with push-to-talk: the muted line, the waiting line and a changed model", async () => {
    const { live, prefs, draw } = mount();
    await act(() => live.toggleListening());
    expect(text("[data-ptt]")).toBe("🔇 Mic muted Hold the push-to-talk key while speaking. Interviewer channel stays live.");
    expect(text("p.muted:not([data-ptt]):not([data-session-model])")).toBe(
      "Listening… interviewer audio transcribes automatically; your mic is muted unless you hold the push-to-talk key.",
    );
    expect(text("[data-session-model]")).toBe("Session model: ggml-small.en.bin");
    draw({ ...prefs, whisperPath: "/m/ggml-base.en.bin" });
    expect(text("[data-session-model]")).toBe(
      "Session model: ggml-small.en.bin — setting changed the new model loads on the next Listen (Stop, then Listen again)",
    );
    expect(text("[data-action='listen']")).toBe("⏹ Stop");
  });

  it.each<[string, string, string]>([
    ["the local attempt among the failed ones", "no backend could answer — local: timed out", "Tip: for the local default"],
    ["only a cloud endpoint failed", "no backend could answer — groq: provider error: the connection closed", ""],
  ])("an answer failure shows the local-model tip only where the local server failed: %s", (_, error, tip) => {
    const { live } = mount({ fastModel: "fast:1b", deepModel: "deep:8b" });
    act(() => live.pane.onError(error));
    expect(text("[data-answer-error]")).toBe(
      tip === ""
        ? error
        : `${error}Tip: for the local default, run Ollama and \`ollama pull fast:1b\` (+\`deep:8b\`). Cloud providers need a saved API key.`,
    );
  });

  it("an answer that failed while the local server streamed it shows the tip; a cloud one does not", () => {
    const { live } = mount();
    for (const [backend, tip] of [["local", true], ["cloud", false]] as const) {
      act(() => {
        live.pane.onStarted({ backend, provider: backend === "local" ? "local" : "groq", model: "m" });
        live.pane.onToken("Half");
        live.pane.onError("provider error: the connection closed before the answer began");
      });
      expect(text("[data-answer-error]")?.includes("Tip:")).toBe(tip);
    }
  });

  it("done shows the latency and backend; an answer cut short says so instead, until the next one ends", () => {
    const { live } = mount();
    act(() => {
      live.pane.onStarted({ backend: "cache", provider: "groq", model: "m" });
      live.pane.onToken("Hi");
      live.pane.onDone({ latency_ms: 12, backend: "cache", provider: "groq", model: "m" });
    });
    expect(text(".meta")).toBe("Answered in 12 ms");
    expect(text(".pill--backend")).toBe("⚡ cached · groq · m");
    expect(text("article.answer")).toBe("Hi");
    expect(root.querySelector("[data-error-raw]")).toBeNull();

    for (const [cut, meta] of [
      [true, "Cut short after 728 ms"],
      [false, "Answered in 728 ms"],
    ] as const) {
      act(() => {
        live.pane.onStarted({ backend: "cloud", provider: "groq", model: "m" });
        live.pane.onToken("Half an");
        live.pane.onDone({ latency_ms: 728, backend: "cloud", provider: "groq", model: "m", ...(cut ? { cut_short: true } : {}) });
      });
      expect(text(".meta")).toBe(meta);
    }
  });

  it("a token of a streaming answer draws the answer alone, not the whole tab", async () => {
    const frames = manualFrames();
    try {
      const { live } = mount();
      act(() => live.setQuestion("Keys?"));
      act(() => void live.pane.requestAnswer({ manual: true }));
      act(() => {
        live.pane.onStarted({ backend: "cloud", provider: "groq", model: "m" });
        live.pane.onToken("Keys:");
        frames.run();
      });
      expect(root.querySelector("article.answer .caret")).not.toBeNull();
      const words = Array.from({ length: 60 }, (_, i) => ` k${i}`);
      const draws = await drawsOf(SessionTab, () => {
        for (const w of words) act(() => live.pane.onToken(w));
        act(() => void frames.run());
      });
      expect(draws).toBe(0);
      expect(text("article.answer")).toBe(`Keys:${words.join("")}▍`);
      act(() => live.pane.onDone({ latency_ms: 12, backend: "cloud", provider: "groq", model: "m" }));
      expect(text("article.answer")).toBe(`Keys:${words.join("")}`);
      expect(text(".meta")).toBe("Answered in 12 ms");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a provider's response body shows as its message; the body as it came is one click away", () => {
    const { live } = mount();
    const body = '{\n  "error": {\n    "message": "Invalid API Key",\n    "type": "invalid_request_error",\n    "code": "invalid_api_key"\n  }\n}';
    const error = `no backend could answer — groq: provider error: HTTP 401 Unauthorized: ${body}`;
    act(() => live.pane.onError(error));
    expect(text("[data-answer-error]")).toBe("no backend could answer — groq: provider error: HTTP 401 Unauthorized: Invalid API Key");
    const raw = root.querySelector<HTMLDetailsElement>("[data-error-raw]")!;
    expect(raw.open).toBe(false);
    expect(raw.querySelector("summary")?.textContent).toBe("Full response");
    expect(raw.querySelector("pre")?.textContent).toBe(error);
  });
});
