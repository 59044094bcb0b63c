import { render } from "preact";
import { windowLabel } from "./frame/bridge";
import { routeFlags, viewFor } from "./frame/route";
import { MainView } from "./main/MainView";
import { OverlayView } from "./overlay/OverlayView";
import { RegionView } from "./region/RegionView";
import { warmAnswers } from "./answer/warm";

// How long after the page starts its answer renderer is warmed, out of the way of its first paint.
const WARM_AFTER_MS = 500;

const flags = routeFlags(windowLabel(), window.location.hash);
const view = viewFor(flags);
if (flags.overlay || flags.region) document.body.classList.add("overlay-page");

const root = document.getElementById("root");
if (root) {
  root.dataset.view = view;
  render(view === "region" ? <RegionView /> : view === "overlay" ? <OverlayView /> : <MainView />, root);
  // Both answer windows get the renderer ready once the page has settled.
  if (view !== "region") setTimeout(() => void warmAnswers(), WARM_AFTER_MS);
}
