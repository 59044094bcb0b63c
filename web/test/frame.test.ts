// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { routeFlags, viewFor } from "../src/frame/route";
import { translate, TRANSLATIONS, LANGUAGES } from "../src/frame/i18n";
import { applyTheme } from "../src/frame/theme";
import { TABS, SOLVE_LANGUAGES, ANSWER_MODES, CONTEXT_KINDS, SPEECH_MODELS, DEFAULT_SPEECH_MODEL } from "../src/frame/constants";
import { ICONS } from "../src/frame/icons";

describe("routing", () => {
  it.each([
    [null, "", "main"],
    [null, "#overlay", "overlay"],
    [null, "#region", "region"],
    [null, "#overlay2", "main"],
    [null, "#Region", "main"],
    ["overlay", "", "overlay"],
    ["region", "#overlay", "region"],
    ["main", "#overlay", "main"],
    ["something", "#region", "region"],
  ])("label %j with hash %j shows %s", (label, hash, view) => {
    expect(viewFor(routeFlags(label, hash))).toBe(view);
  });
});

describe("translate", () => {
  it.each([
    ["Settings", "hi", "सेटिंग्स"],
    ["⏏ End session", "hi", "⏏ End session"],
    ["Light mode", "hi", "Light mode"],
    ["🎙 Mic: push-to-talk", "hi", "🎙 माइक: दबाकर बोलें"],
    ["Settings", "en", "Settings"],
    ["anything at all", "en", "anything at all"],
    ["Settings", "fr", "Settings"],
    ["toString", "hi", "toString"],
    ["Settings", "__proto__", "Settings"],
  ])("%j in %s is %j", (text, locale, out) => {
    expect(translate(text, locale)).toBe(out);
  });

  it("has Hindi only, each entry a translation of its own", () => {
    expect(Object.keys(TRANSLATIONS)).toEqual(["hi"]);
    for (const [english, hindi] of Object.entries(TRANSLATIONS.hi)) {
      expect(hindi, english).not.toBe("");
      expect(hindi, english).not.toBe(english);
      expect(translate(english, "hi")).toBe(hindi);
    }
    expect(LANGUAGES.map((l) => l.code)).toEqual(["en", "hi"]);
  });
});

describe("applyTheme", () => {
  it.each([
    [true, ["dark", "oled"], "dark"],
    [false, [], "light"],
  ])("dark=%s", (dark, classes, scheme) => {
    const root = document.createElement("html");
    root.classList.add("oled", "keep");
    applyTheme({ dark }, root);
    expect([...root.classList].filter((c) => c !== "keep").sort()).toEqual(classes);
    expect(root.classList.contains("keep")).toBe(true);
    expect(root.style.colorScheme).toBe(scheme);
  });
});

describe("shared constants", () => {
  it("lists the fixed sets in order", () => {
    expect(TABS.map((t) => t.id)).toEqual(["session", "practice", "context", "history", "settings"]);
    expect(SOLVE_LANGUAGES).toHaveLength(9);
    expect(ANSWER_MODES.map((m) => m.value)).toEqual(["", "behavioral", "technical", "system-design"]);
    expect(CONTEXT_KINDS.filter((k) => k.hint).map((k) => k.kind)).toEqual(["metrics"]);
    expect(CONTEXT_KINDS[0].hint?.split("\n")).toHaveLength(3);
    expect(SPEECH_MODELS.map((m) => m.file)).toContain(DEFAULT_SPEECH_MODEL);
  });

  it("has an icon for every tab and the named extras", () => {
    for (const name of [...TABS.map((t) => t.icon), "feather", "shield", "shieldOff", "collapse", "expand", "overlay", "x", "sun", "moon"]) {
      expect(ICONS[name], name).toBeTypeOf("function");
    }
  });
});
