// @vitest-environment happy-dom
import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../src/answer/markdown", async (importOriginal) => {
  const real = await importOriginal<typeof import("../src/answer/markdown")>();
  return { ...real, markdownHtml: vi.fn(real.markdownHtml) };
});

import { answerHtml, markdownHtml, renderMarkdown } from "../src/answer/markdown";
import { AnswerMarkdown, StreamingAnswer } from "../src/answer/AnswerMarkdown";

// Every parse of a block goes through markdownHtml.
const parsed = vi.mocked(markdownHtml);
let root: HTMLElement;

beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
  parsed.mockClear();
});
afterEach(() => {
  render(null, root);
  root.remove();
});

describe("StreamingAnswer", () => {
  it("re-parses only the last block while the text grows", () => {
    const pieces = ["# Plan\n\n", "First para", "graph.\n\n", "```py\nx = 1\n\n", "y = 2\n```\n\n", "Done", "."];
    let text = "";
    const perUpdate: string[][] = [];
    for (const piece of pieces) {
      text += piece;
      parsed.mockClear();
      render(<StreamingAnswer text={text} />, root);
      perUpdate.push(parsed.mock.calls.map((c) => c[0]));
    }
    // Each update parses at most the one block whose text changed.
    for (const calls of perUpdate.slice(1)) expect(calls.length).toBeLessThanOrEqual(1);
    expect(perUpdate.at(-1)).toEqual(["Done."]);
    expect(perUpdate[4]).toEqual(["```py\nx = 1\n\ny = 2\n```"]);
    const blocks = root.querySelectorAll(".md > .md-block");
    expect(blocks).toHaveLength(4);
    expect(root.querySelector("h1")?.textContent).toBe("Plan");
    expect(root.querySelector("pre code")?.textContent).toBe("x = 1\n\ny = 2\n");
  });

  it("renders nothing for empty or blank text, and parses nothing when the text is unchanged", () => {
    render(<StreamingAnswer text="" />, root);
    expect(root.querySelectorAll(".md-block")).toHaveLength(0);
    render(<StreamingAnswer text={"\n \n"} />, root);
    expect(root.querySelectorAll(".md-block")).toHaveLength(0);
    render(<StreamingAnswer text="same" />, root);
    parsed.mockClear();
    render(<StreamingAnswer text="same" />, root);
    expect(parsed).not.toHaveBeenCalled();
  });
});

describe("AnswerMarkdown", () => {
  const html = (text: string) => {
    render(<AnswerMarkdown text={text} />, root);
    return root.querySelector(".md") as HTMLElement;
  };

  it("shows raw HTML as text", () => {
    const el = html('Hi <script>alert(1)</script> <img src=x onerror="alert(2)">');
    expect(el.querySelector("script")).toBeNull();
    expect(el.querySelector("img")).toBeNull();
    expect(el.textContent).toContain("<script>alert(1)</script>");
  });

  it("renders the GitHub extensions", () => {
    const el = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ ~one~\n\n- [x] done\n\nsee https://example.com\n\nNote[^1]\n\n[^1]: The note.");
    expect(el.querySelectorAll("table td")).toHaveLength(2);
    expect(el.querySelectorAll("del")).toHaveLength(2);
    expect(el.querySelector('input[type="checkbox"]')).not.toBeNull();
    expect(el.querySelector('a[href="https://example.com"]')).not.toBeNull();
    expect(el.querySelector("section[data-footnotes]")).not.toBeNull();
  });

  it.each([
    ["[a](javascript:alert(1))", ""],
    ["[a](JAVASCRIPT:alert(1))", ""],
    ["[a](data:text/html,x)", ""],
    ["[a](vbscript:x)", ""],
    ["[a](HTTPS://x.org)", "HTTPS://x.org"],
    ["[a](mailto:me@x.org)", "mailto:me@x.org"],
    ["[a](xmpp:me@x.org)", "xmpp:me@x.org"],
    ["[a](irc://x.org)", "irc://x.org"],
    ["[a](./relative)", "./relative"],
  ])("link %s keeps address %j", (md, href) => {
    expect(html(md).querySelector("a")?.getAttribute("href")).toBe(href);
  });

  it("applies the math rewrite and the sentence break before Markdown", () => {
    const el = html("Area is $\\pi r^2$.");
    expect(el.textContent).toBe("Area is π r^2.");
    const long = Array.from({ length: 30 }, (_, i) => `w${i}`);
    long[14] += ",";
    const br = html(long.join(" ") + ".");
    expect(br.querySelectorAll("br")).toHaveLength(1);
  });
});

describe("links", () => {
  const click = (a: Element) => {
    const ev = new MouseEvent("click", { bubbles: true, cancelable: true });
    a.dispatchEvent(ev);
    return ev.defaultPrevented;
  };

  it("sends outside links to a new window and keeps the page where it is", () => {
    render(<AnswerMarkdown text="[docs](https://example.com/x) and [rel](other.html) and [bad](javascript:x)" />, root);
    const [ext, rel, bad] = [...root.querySelectorAll("a")];
    expect(ext.getAttribute("target")).toBe("_blank");
    expect(ext.getAttribute("rel")).toBe("noopener noreferrer");
    expect(rel.getAttribute("target")).toBeNull();
    expect(click(rel)).toBe(true);
    expect(click(bad)).toBe(true);
  });

  it("scrolls to an in-page footnote instead of navigating", () => {
    render(<AnswerMarkdown text={"Claim[^n].\n\n[^n]: Source."} />, root);
    const ref = root.querySelector("a[data-footnote-ref]") as HTMLAnchorElement;
    const href = ref.getAttribute("href") ?? "";
    expect(href.startsWith("#")).toBe(true);
    const target = document.getElementById(decodeURIComponent(href.slice(1)));
    expect(target).not.toBeNull();
    const scrolled = vi.fn();
    (target as HTMLElement).scrollIntoView = scrolled;
    expect(click(ref)).toBe(true);
    expect(scrolled).toHaveBeenCalledOnce();
  });
});

describe("renderMarkdown", () => {
  it("keeps table cells and headings intact when long sentences are broken", () => {
    const cell = Array.from({ length: 14 }, (_, i) => `c${i}`).join(" ");
    const text = `| h |\n|---|\n| ${cell}, ${cell}. |`;
    expect(answerHtml(text)).toBe(renderMarkdown(text));
  });
});
