import { render } from "preact";
import { afterEach, beforeEach } from "vitest";

// A fresh element in the document for each case of the test file that imports this, emptied and
// removed after the case.
export let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.appendChild(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});
