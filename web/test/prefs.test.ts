import { describe, expect, it } from "vitest";
import { DEFAULT_DEEP_MODEL, DEFAULT_FAST_MODEL } from "../src/frame/constants";
import { defaultPrefs, loadPrefs, parsePrefs, PREFS_KEY, storePrefs, mergePrefs, type KeyValueStore } from "../src/frame/prefs";

class MemoryStore implements KeyValueStore {
  writes = 0;
  constructor(private data: Record<string, string> = {}) {}
  getItem(k: string) {
    return Object.hasOwn(this.data, k) ? this.data[k] : null;
  }
  setItem(k: string, v: string) {
    this.writes++;
    this.data[k] = v;
  }
}

describe("loadPrefs", () => {
  it("gives the 22 defaults in their order for an empty store", () => {
    const p = loadPrefs(new MemoryStore());
    expect(Object.keys(p)).toEqual([
      "mode", "sttMode", "answerMode", "baseUrl", "fastModel", "deepModel", "cloudProvider", "cloudModel",
      "cloudBackups", "whisperPath", "overlayOpacity", "crawlWpm", "solveLang", "persona", "autoAnswer",
      "githubUser", "railOpen", "locale", "autoUpdateCheck", "theme", "dark", "oled",
    ]);
    expect(p).toEqual(defaultPrefs());
    expect(p.baseUrl).toBe("http://localhost:11434/v1");
    expect(p.crawlWpm).toBe(185);
  });

  const cases: Array<[string, unknown, Record<string, unknown>]> = [
    ["old deep 7b and old fast model migrate", { deepModel: "qwen2.5-coder:7b", fastModel: "llama3.2:3b" },
      { deepModel: DEFAULT_DEEP_MODEL, fastModel: DEFAULT_FAST_MODEL, mode: "auto", crawlWpm: 185 }],
    ["old deep 3b migrates", { deepModel: "qwen2.5-coder:3b" }, { deepModel: "qwen3:4b-instruct-2507-q4_K_M" }],
    ["other models stay", { deepModel: "llama3.1:8b", fastModel: "llama3.2:1b" }, { deepModel: "llama3.1:8b", fastModel: "llama3.2:1b" }],
    ["single backup becomes a row with an empty model", { cloudProvider2: "groq" },
      { cloudBackups: [{ provider: "groq", model: "" }], cloudProvider2: "groq" }],
    ["single backup keeps its model", { cloudProvider2: "openai", cloudModel2: "gpt-4o-mini" },
      { cloudBackups: [{ provider: "openai", model: "gpt-4o-mini" }] }],
    ["stored backups win over the single one", { cloudProvider2: "groq", cloudBackups: [{ provider: "x", model: "y" }] },
      { cloudBackups: [{ provider: "x", model: "y" }] }],
    ["empty stored backups are refilled", { cloudProvider2: "groq", cloudBackups: [] }, { cloudBackups: [{ provider: "groq", model: "" }] }],
    ["theme always loads empty", { theme: "solarized" }, { theme: "" }],
    ["dark forces oled", { dark: true, oled: false }, { dark: true, oled: true }],
    ["light keeps the stored oled", { dark: false, oled: false }, { dark: false, oled: false }],
    ["unknown keys are kept", { futureKey: 7 }, { futureKey: 7 }],
    ["wrong-typed list falls back to its default", { cloudBackups: null }, { cloudBackups: [] }],
    ["wrong-typed scalars fall back", { crawlWpm: "185", dark: "yes", locale: 3, mode: "fast" },
      { crawlWpm: 185, dark: true, locale: "en", mode: "auto" }],
    ["odd backup rows are repaired", { cloudBackups: [null, { provider: 5 }, { provider: "a", model: "b" }] },
      { cloudBackups: [{ provider: "", model: "" }, { provider: "a", model: "b" }] }],
  ];
  it.each(cases)("%s", (_, stored, expected) => {
    const p = loadPrefs(new MemoryStore({ [PREFS_KEY]: JSON.stringify(stored) }));
    expect(p).toMatchObject(expected);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["opacity below the slider", { overlayOpacity: -1 }, { overlayOpacity: 0 }],
    ["opacity above the slider", { overlayOpacity: 7 }, { overlayOpacity: 1 }],
    ["opacity at the ends stays", { overlayOpacity: 0.05 }, { overlayOpacity: 0.05 }],
    ["pace below the slider", { crawlWpm: 0 }, { crawlWpm: 100 }],
    ["negative pace", { crawlWpm: -50 }, { crawlWpm: 100 }],
    ["pace above the slider", { crawlWpm: 10_000 }, { crawlWpm: 300 }],
    ["pace inside stays", { crawlWpm: 240 }, { crawlWpm: 240 }],
    ["unknown locale", { locale: "fr" }, { locale: "en" }],
    ["known locale stays", { locale: "hi" }, { locale: "hi" }],
    ["unknown solve language", { solveLang: "Cobol" }, { solveLang: "" }],
    ["solve language in another case", { solveLang: "python" }, { solveLang: "" }],
    ["known solve language stays", { solveLang: "C++" }, { solveLang: "C++" }],
    ["unknown answer mode", { answerMode: "poetry" }, { answerMode: "" }],
    ["known answer mode stays", { answerMode: "system-design" }, { answerMode: "system-design" }],
    ["answer mode of the wrong type", { answerMode: null }, { answerMode: "" }],
  ])("range and list check: %s", (_, stored, expected) => {
    const p = loadPrefs(new MemoryStore({ [PREFS_KEY]: JSON.stringify(stored) }));
    expect(p).toMatchObject(expected);
  });

  it("does not write the checked record back at load", () => {
    const text = JSON.stringify({ overlayOpacity: -1, locale: "fr" });
    const store = new MemoryStore({ [PREFS_KEY]: text });
    loadPrefs(store);
    expect(store.writes).toBe(0);
    expect(store.getItem(PREFS_KEY)).toBe(text);
  });

  it.each(["not json", "[1,2]", "null", "42", '"text"'])("unusable stored text %j gives the defaults", (text) => {
    const store = new MemoryStore({ [PREFS_KEY]: text });
    expect(loadPrefs(store)).toEqual(defaultPrefs());
    expect(store.writes).toBe(0);
  });

  it("keeps the migrated single backup across later loads while the list is stored empty", () => {
    const store = new MemoryStore({ [PREFS_KEY]: JSON.stringify({ cloudProvider2: "groq" }) });
    const first = loadPrefs(store);
    storePrefs(mergePrefs(first, { cloudBackups: [] }), store);
    expect(loadPrefs(store).cloudBackups).toEqual([{ provider: "groq", model: "" }]);
  });

  it("a store that throws gives the defaults", () => {
    const store: KeyValueStore = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {},
    };
    expect(loadPrefs(store)).toEqual(defaultPrefs());
  });

  it("parsePrefs of a missing entry is the defaults", () => {
    expect(parsePrefs(null)).toEqual(defaultPrefs());
  });
});
