import { describe, expect, it } from "vitest";
import { looksLikeMath, rewriteMath } from "../src/answer/math";

describe("rewriteMath", () => {
  it.each([
    ["$x^2$", "x^2"],
    ["$O(n log n)$", "O(n log n)"],
    ["$5 and $10", "$5 and $10"],
    ["\\(a \\le b\\)", "a ≤ b"],
    ["\\[x \\ge 1\\]", "x ≥ 1"],
    ["$$\\sum_{i=1}^{n} i$$", "\\sum_i=1^n i"],
    ["$$\\sum x$$", "Σ x"],
    ["\\rightarrow", "→"],
    ["\\frac{1}{2}", "1/2"],
    ["\\frac {a} {b+c}", "a/b+c"],
    ["\\sqrt{x+1}", "√(x+1)"],
    ["\\sqrt{2}", "√2"],
    ["\\sqrt { n_1 }", "√n_1"],
    ["\\alpha_1", "\\alpha_1"],
    ["\\alpha + \\Omega", "α + Ω"],
    ["\\sum", "\u03A3"],
    ["\\prod", "\u03A0"],
    ["\\text{cost} = 3", "cost = 3"],
    ["\\log n and \\cosec x", "log n and cosec x"],
    ["\\left( x \\right)", "( x )"],
    ["a\\,b\\;c\\!d", "abcd"],
    ["a\\quad b\\qquad c", "a  b  c"],
    // Markdown's escapes stay for the parser, which draws each as its character.
    ["100\\% of \\$5", "100\\% of \\$5"],
    ["\\$5 and \\$10", "\\$5 and \\$10"],
    ["$\\{1, 2\\}$ costs \\$3", "\\{1, 2\\} costs \\$3"],
    ["\\\\$x^2$", "\\\\x^2"],
    ["$a \\$ b$", "a \\$ b"],
    ["a \\bmod b, \\pmod{m}", "a mod b, mod{m}"],
    ["x \\in S, y \\notin S, \\infty", "x ∈ S, y ∉ S, ∞"],
    ["\\inward stays", "\\inward stays"],
    ["\\unknown stays", "\\unknown stays"],
    ["x_{10} + y^{2}", "x_10 + y^2"],
    ["√{ab}", "√ab"],
    ["a \\times b \\div c \\cdot d", "a × b ÷ c · d"],
    ["plain text", "plain text"],
    ["$price is high$", "$price is high$"],
    ["$n days$", "n days"],
  ])("%s → %s", (input, out) => {
    expect(rewriteMath(input)).toBe(out);
  });

  it("never rewrites code", () => {
    const text = "Use `\\frac{1}{2}` or\n```\n$x^2$ \\alpha\n```\nthen $y^2$ and ~~~\n\\sum\n~~~";
    expect(rewriteMath(text)).toBe("Use `\\frac{1}{2}` or\n```\n$x^2$ \\alpha\n```\nthen y^2 and ~~~\n\\sum\n~~~");
  });

  it("rewrites inside a fence that is still open", () => {
    expect(rewriteMath("```\n\\alpha")).toBe("```\nα");
  });
});

describe("looksLikeMath", () => {
  it.each([
    ["x^2", true],
    ["a_b", true],
    ["\\pi", true],
    ["{x}", true],
    ["n log n", true],
    ["5 and ", false],
    ["O(n)", true],
    ["x".repeat(81), false],
    ["a + b".padEnd(81, " "), false],
    ["3 kg", true],
    ["Sin X", true],
  ])("%j → %s", (inner, out) => {
    expect(looksLikeMath(inner)).toBe(out);
  });
});
