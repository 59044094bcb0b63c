import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { defaultPrefs, mergePrefs, type Prefs } from "../src/frame/prefs";
import { asCounts, ContextModel, DOCUMENT_FILTER, grouped } from "../src/main/context";
import { PREP_PACK_PROMPT } from "../src/main/prepPack";
import { LiveSession } from "../src/session/live";
import { fakeBridge, flush, type Reply } from "./support/fakeBridge";

const fixture = (name: string) => readFileSync(join(__dirname, "fixtures", name), "utf8");

// The Context tab's model over a recording bridge and the window's real answer pane.
function harness(replies: Record<string, Reply> = {}, prefsOver: Partial<Prefs> = {}) {
  const f = fakeBridge({
    context_set: ({ text, path }) => (typeof text === "string" ? text.length : String(path).length),
    context_clear: () => null,
    assist_generate: () => "  FACTS — name: Ada  \n",
    assist_cancel: () => null,
    ...replies,
  });
  const prefs = mergePrefs(defaultPrefs(), prefsOver);
  const live = new LiveSession({ bridge: f.bridge, now: () => 0, prefs: () => prefs, updatePrefs: () => {} });
  let warms = 0;
  const model = new ContextModel({ bridge: f.bridge, pane: live.pane, prefs: () => prefs, triggerWarm: () => warms++ });
  const sent = () => f.calls.filter((c) => c.cmd !== "plugin:event|emit").map((c) => [c.cmd, c.args]);
  return { ...f, model, live, warms: () => warms, sent };
}

describe("the prep pack request text", () => {
  it.each([
    ["without projects", "", "prep-pack-prompt.txt"],
    [
      "with projects fenced as data",
      "ledger-sync (Go): nightly reconciliation of trade files\nREADME: Replays broker files into one ledger.",
      "prep-pack-prompt-github.txt",
    ],
  ])("%s", (_name, projects, file) => {
    const text = PREP_PACK_PROMPT(projects);
    expect(text).toBe(fixture(file));
    expect(text.includes("<<<")).toBe(projects !== "");
    expect(text.endsWith("\nKeep it under 850 words. No preamble.")).toBe(true);
  });
});

describe("document cards", () => {
  it("a load sends the kind with exactly one source, as typed, and empties that kind's fields", async () => {
    const h = harness({ context_set: () => 12345 });
    h.model.typePath("resume", " /home/ada/cv.pdf ");
    h.model.typeText("resume", "draft");
    h.model.typeText("jd", "kept");
    await h.model.load("resume", { path: " /home/ada/cv.pdf " });
    await h.model.load("notes", { text: "  two sums\n" });
    expect(h.sent()).toEqual([
      ["context_set", { kind: "resume", path: " /home/ada/cv.pdf ", text: null }],
      ["context_set", { kind: "notes", path: null, text: "  two sums\n" }],
    ]);
    expect(h.model.state).toMatchObject({ counts: { resume: 12345, notes: 12345 }, paths: {}, texts: { jd: "kept" }, error: null });
    expect(h.warms()).toBe(2);
    expect(grouped(12345)).toBe("12,345");
  });

  it("a failed load or clear shows the program's text and keeps what the user typed", async () => {
    const h = harness({
      context_set: () => {
        throw "unsupported file type '.odt' — use .txt, .md, .pdf or .docx";
      },
      context_clear: () => {
        throw "disk full";
      },
    });
    h.model.setCounts({ jd: 40 });
    h.model.typePath("resume", "/home/ada/cv.odt");
    h.model.typeText("resume", "pasted");
    await h.model.load("resume", { path: "/home/ada/cv.odt" });
    expect(h.model.state).toMatchObject({
      paths: { resume: "/home/ada/cv.odt" },
      texts: { resume: "pasted" },
      error: "unsupported file type '.odt' — use .txt, .md, .pdf or .docx",
    });
    await h.model.clear("jd");
    expect(h.model.state).toMatchObject({ counts: { jd: 40 }, error: "disk full" });
    expect(h.warms()).toBe(0);
  });

  it("Browse opens one file with the documents filter; a pick loads it, a cancel sends nothing more", async () => {
    let pick: string | null = "/home/ada/jd.docx";
    const h = harness({ "plugin:dialog|open": () => pick });
    await h.model.browse("jd");
    pick = null;
    await h.model.browse("notes");
    expect(h.sent()).toEqual([
      ["plugin:dialog|open", { multiple: false, filters: [DOCUMENT_FILTER] }],
      ["context_set", { kind: "jd", path: "/home/ada/jd.docx", text: null }],
      ["plugin:dialog|open", { multiple: false, filters: [DOCUMENT_FILTER] }],
    ]);
    expect(DOCUMENT_FILTER).toEqual({ name: "Documents", extensions: ["pdf", "docx", "txt", "md"] });
    expect(h.model.state.counts).toEqual({ jd: 17 });
  });

  it("clearing removes only that kind and warms the models; the start-up counts keep numbers only", async () => {
    const h = harness();
    h.model.setCounts(asCounts({ resume: 10, jd: 20, junk: "x" }));
    await h.model.clear("resume");
    expect(h.model.state.counts).toEqual({ jd: 20 });
    expect(h.warms()).toBe(1);
    expect(asCounts(null)).toEqual({});
    expect(asCounts([1])).toEqual({});
  });
});

describe("building the prep pack", () => {
  it.each([
    ["no user name", ""],
    ["a user name of blanks only", "   "],
  ])("with %s no projects are fetched and the request has no projects block", async (_name, user) => {
    const h = harness({}, { githubUser: user });
    await h.model.buildPrepPack();
    expect(h.cmds()).not.toContain("github_fetch");
    const args = h.argsOf("assist_generate")[0].args as Record<string, unknown>;
    expect(args).toMatchObject({ question: PREP_PACK_PROMPT(""), answerMode: null, preferDeep: true, silent: true, conversation: [] });
    expect(h.emits("answer-seed")).toEqual([]);
  });

  it("fetches the trimmed user's projects, stores the trimmed pack and says how much was loaded", async () => {
    const pack = "x".repeat(1500);
    const h = harness({ github_fetch: () => "repo: ledger-sync", assist_generate: () => `\n${pack}\n\n` }, { githubUser: " ada " });
    const statuses: string[] = [];
    h.model.subscribe((s) => {
      if (statuses.at(-1) !== s.status) statuses.push(s.status);
    });
    await h.model.buildPrepPack();
    expect(h.argsOf("github_fetch")).toEqual([{ user: "ada" }]);
    expect((h.argsOf("assist_generate")[0].args as { question: string }).question).toBe(PREP_PACK_PROMPT("repo: ledger-sync"));
    expect(h.argsOf("context_set")).toEqual([{ kind: "prep", path: null, text: pack }]);
    expect(statuses).toEqual([
      "",
      "Fetching your public GitHub projects…",
      "Building prep pack — best-quality generation, this can take a moment…",
      "Ready for interview — prep pack loaded (1,500 chars). Answers now stay consistent with your projects.",
    ]);
    expect(h.model.state).toMatchObject({ counts: { prep: 1500 }, building: false });
    expect(h.warms()).toBe(1);
    // The pack went through the Session tab's answer pane, which streams until "assist-done".
    expect(h.live.pane.state.status).toBe("streaming");
    // A wipe deletes the pack, and the line that announced it goes too.
    h.model.wiped();
    expect(h.model.state).toMatchObject({ counts: {}, status: "" });
  });

  it("a failed GitHub fetch is reported and the pack is built from the documents alone", async () => {
    const h = harness(
      {
        github_fetch: () => {
          throw "no public non-fork repos found for 'ada'";
        },
      },
      { githubUser: "ada" },
    );
    const statuses: string[] = [];
    h.model.subscribe((s) => {
      if (statuses.at(-1) !== s.status) statuses.push(s.status);
    });
    await h.model.buildPrepPack();
    expect(statuses).toEqual([
      "",
      "Fetching your public GitHub projects…",
      "GitHub skipped: no public non-fork repos found for 'ada'",
      "Ready for interview — prep pack loaded (17 chars). Answers now stay consistent with your projects.",
    ]);
    expect((h.argsOf("assist_generate")[0].args as { question: string }).question).toBe(PREP_PACK_PROMPT(""));
    expect(h.model.state.counts.prep).toBe("FACTS — name: Ada".length);
  });

  it.each([
    ["an empty reply", () => "  \n "],
    [
      "a failed request",
      () => {
        throw "no API key saved for groq";
      },
    ],
  ])("%s is not stored and the previous pack stays", async (_name, reply) => {
    const h = harness({ assist_generate: reply });
    h.model.setCounts({ prep: 900 });
    await h.model.buildPrepPack();
    expect(h.argsOf("context_set")).toEqual([]);
    expect(h.model.state).toMatchObject({
      counts: { prep: 900 },
      building: false,
      status: "Prep pack came back empty — check your model/route and try again.",
    });
    expect(h.warms()).toBe(0);
  });

  it("a failure storing the pack shows its text; nothing starts while an answer streams", async () => {
    const h = harness({
      context_set: () => {
        throw "could not write context file";
      },
    });
    await h.model.buildPrepPack();
    expect(h.model.state).toMatchObject({ status: "could not write context file", building: false });

    let release: (v: string) => void = () => {};
    const slow = harness({ assist_generate: () => new Promise<string>((r) => (release = r)) });
    const running = slow.live.pane.requestAnswer({ question: "Tell me about yourself" });
    await flush();
    expect(slow.live.pane.status).toBe("streaming");
    await slow.model.buildPrepPack();
    expect(slow.argsOf("assist_generate")).toHaveLength(1);
    expect(slow.model.state.building).toBe(false);
    release("done");
    await running;
  });

  it("a second build while one runs does nothing", async () => {
    let release: (v: string) => void = () => {};
    const h = harness({ assist_generate: () => new Promise<string>((r) => (release = r)) });
    const first = h.model.buildPrepPack();
    await flush();
    expect(h.model.state.building).toBe(true);
    await h.model.buildPrepPack();
    release("pack");
    await first;
    expect(h.argsOf("assist_generate")).toHaveLength(1);
    expect(h.model.state.counts.prep).toBe(4);
  });

  it("a pack whose documents are wiped while it is built is not stored", async () => {
    let release: (v: string) => void = () => {};
    const h = harness({ assist_generate: () => new Promise<string>((r) => (release = r)) });
    const building = h.model.buildPrepPack();
    await flush();
    h.model.wiped();
    release("FACTS — name: Ada");
    await building;
    expect(h.argsOf("context_set")).toEqual([]);
    expect(h.model.state).toMatchObject({
      counts: {},
      building: false,
      status: "Prep pack not stored — all data was deleted while it was being built.",
    });
  });
});
