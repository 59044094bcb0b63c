import { useEffect, useMemo, useRef } from "preact/hooks";
import { ROWS_EVERY_MS, StreamingAnswer } from "../answer";
import { bridge as defaultBridge } from "../frame/bridge";
import { fieldValue } from "../frame/fields";
import { ICONS } from "../frame/icons";
import { loadPrefs } from "../frame/prefs";
import { useStore } from "../frame/store";
import { applyTheme } from "../frame/theme";
import { ScreenshotDialogNotice } from "../solve/DialogNotice";
import {
  CRAWL_TICK_MS,
  OverlayModel,
  crawlStep,
  lineHeightOf,
  shortModelName,
  type OverlayBridge,
  type OverlayState,
  type OverlayStatus,
} from "./model";
import { RectSaver, restoreRect } from "./rect";

const RETRIES = [
  ["⏱", "retry-tle", "Time Limit Exceeded — re-ask every model for a faster algorithm"],
  ["❌", "retry-wa", "Wrong Answer — re-ask every model to find the logical flaw"],
  ["💥", "retry-rte", "Runtime Error — re-ask every model to find the crash"],
] as const;

export function micPill(s: OverlayStatus): { text: string; label: string; live: boolean } {
  const open = s.micOpen || s.pttDown;
  const text = s.listening
    ? open
      ? "🎙 mic live"
      : "🔇 mic muted"
    : s.micOpen
      ? "🎙 mic: always on"
      : "🎙 mic: push-to-talk";
  const label = s.micOpen ? "Mic always on — click for push-to-talk" : "Mic push-to-talk — click to keep it open";
  return { text, label, live: s.listening && open };
}

const backendIcon = (backend: string) => (backend === "cache" ? "⚡" : backend === "local" ? "💻" : "☁");

// Moves `el` to the top of the scrolling `area`, minus the element's own scroll margin.
function scrollToTop(area: HTMLElement, el: Element | null | undefined): void {
  if (!el) return;
  const margin = parseFloat(getComputedStyle(el).scrollMarginTop) || 0;
  area.scrollTop += el.getBoundingClientRect().top - area.getBoundingClientRect().top - margin;
}

function Bar({ model, s }: { model: OverlayModel; s: OverlayState }) {
  const Feather = ICONS.feather;
  const X = ICONS.x;
  const status = s.status;
  const mic = status ? micPill(status) : null;
  const drag = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (target?.closest?.("button")) return;
    model.startDrag();
  };
  return (
    <div class="overlay-bar" data-drag-region="" onMouseDown={drag}>
      <div class="overlay-brand" data-drag-region="">
        <span class="ov-feather" role="img" aria-label="Tolm">
          <Feather size={13} />
        </span>
        {status && (
          <span class={status.listening ? "pill pill--local" : "pill pill--backend"}>
            {status.listening ? "● LIVE" : "○ idle"}
          </span>
        )}
        {status && mic && (
          <button
            type="button"
            class={mic.live ? "pill overlay-mic pill--local" : "pill overlay-mic"}
            aria-label={mic.label}
            onClick={() => model.toggleMic()}
          >
            {mic.text}
          </button>
        )}
        {status && status.snaps > 0 && <span class="pill">📎 {status.snaps}</span>}
        {s.startInfo ? (
          <span class="pill pill--backend overlay-model" aria-label={s.startInfo.model}>
            {backendIcon(s.startInfo.backend)} {shortModelName(s.startInfo.model)}
          </span>
        ) : (
          status && <span class="pill pill--backend">{status.mode}</span>
        )}
        {s.latencyMs !== null && !s.streaming && (
          <span class="pill" data-cut-short={s.cutShort ? "" : undefined}>
            {s.cutShort ? "cut short · " : ""}
            {(s.latencyMs / 1000).toFixed(1)}s
          </span>
        )}
      </div>
      {/* Buttons sit outside what a narrow header cuts off: the teleprompter's stop and the way up
          to past answers stay in reach at the overlay's smallest widths. */}
      <div class="overlay-nav">
        {s.autoScroll && (
          <button
            type="button"
            class="pill pill--local"
            aria-label="Auto-scrolling at reading pace — wheel or hotkey stops"
            onClick={() => model.setAutoScroll(false)}
          >
            ▶ scroll
          </button>
        )}
        {s.pastAnswers.length > 0 && (
          <button
            type="button"
            class="pill"
            aria-label="Past answers are above — click to jump to the latest one (wheel scrolls)"
            onClick={() => model.showNewestPast()}
          >
            ↑ {s.pastAnswers.length}
          </button>
        )}
      </div>
      {/* After the left part, outside what a narrow header cuts off: a solve's retries stay in reach. */}
      {s.solveActive && (
        <div class="overlay-retries">
          {RETRIES.map(([icon, action, label]) => (
            <button type="button" class="pill" data-retry={action} aria-label={label} onClick={() => model.retry(action)}>
              {icon}
            </button>
          ))}
        </div>
      )}
      <button type="button" class="overlay-hide" aria-label="Hide overlay" onClick={() => model.hide()}>
        <X size={11} />
      </button>
    </div>
  );
}

export function OverlayView({ bridge = defaultBridge() }: { bridge?: OverlayBridge }) {
  // Read once when the overlay opens; later changes arrive as events.
  const model = useMemo(() => {
    const prefs = loadPrefs();
    applyTheme(prefs);
    return new OverlayModel({ bridge, now: () => Date.now(), opacity: prefs.overlayOpacity, wpm: prefs.crawlWpm });
  }, [bridge]);
  const s = useStore(model);
  const content = useRef<HTMLDivElement>(null);
  const current = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    model.scroller = {
      toCurrent: () => content.current && scrollToTop(content.current, current.current),
      toPast: (i) => content.current && scrollToTop(content.current, content.current.querySelectorAll(".overlay-prev")[i]),
    };
    const saver = new RectSaver(bridge, localStorage);
    let off: (() => void) | null = null;
    let gone = false;
    void (async () => {
      await restoreRect(bridge, localStorage, screen);
      const window = await Promise.all(
        (["window-moved", "window-resized"] as const).map((e) => bridge.listenOwn(e, () => saver.touch())),
      );
      const events = await model.attach();
      off = () => {
        for (const f of window) f();
        events();
      };
      if (gone) off();
    })();
    return () => {
      gone = true;
      off?.();
      saver.cancel();
    };
  }, [model]);

  useEffect(() => {
    if (s.answerSerial > 0) model.jumpToNewAnswer();
  }, [s.answerSerial]);

  useEffect(() => {
    if (s.composerOpen) input.current?.focus();
  }, [s.composerOpen]);

  // The teleprompter: restarted whenever it is switched or its pace changes.
  useEffect(() => {
    const area = content.current;
    if (!s.autoScroll || !area) return;
    const lineHeight = lineHeightOf(getComputedStyle(area.querySelector(".overlay-answer") ?? area).lineHeight);
    let pos = area.scrollTop;
    const timer = setInterval(() => {
      // Someone else moved it (a jump, the scroll bar): go on from there.
      if (Math.abs(area.scrollTop - pos) > 1) pos = area.scrollTop;
      pos += crawlStep(s.wpm, area.clientWidth, lineHeight);
      area.scrollTop = pos;
      if (!model.state.streaming && area.scrollTop + area.clientHeight >= area.scrollHeight - 1) {
        model.setAutoScroll(false);
      }
    }, CRAWL_TICK_MS);
    return () => clearInterval(timer);
  }, [s.autoScroll, s.wpm]);

  const empty = s.currentText === "" && s.pastAnswers.length === 0 && !s.streaming;
  return (
    <div class="overlay">
      <Bar model={model} s={s} />
      {s.asking && <ScreenshotDialogNotice />}
      <div class="overlay-content" ref={content} onWheel={() => model.onWheel()}>
        <div class="overlay-answer md">
          {empty ? (
            <p class="overlay-empty">{s.answerCombo} answers the latest question.</p>
          ) : (
            <>
              {/* One flat list keyed by answer: the current answer keeps its id when it moves
                  up, so what was drawn of it stays and is not rendered again. */}
              {[
                ...s.pastAnswers.map((p, i) => (
                  <div key={p.id}>
                    <div
                      class="overlay-prev"
                      aria-label={p.q ? `Answer to: ${p.q.slice(0, 120)}` : "Previous answer"}
                      onClick={() => model.scroller.toPast(i)}
                    >
                      <StreamingAnswer text={p.text} />
                    </div>
                    <div class="overlay-sep" />
                  </div>
                )),
                <div key={s.currentId}>
                  <div class="overlay-current" ref={current}>
                    {s.currentText !== "" && <StreamingAnswer text={s.current} streaming={s.streaming} rowsTurn={ROWS_EVERY_MS / 2} />}
                    {s.streaming && <span class="caret">▍</span>}
                  </div>
                </div>,
              ]}
            </>
          )}
        </div>
      </div>
      {s.composerOpen && (
        <form
          class="overlay-composer"
          onSubmit={(e) => {
            e.preventDefault();
            model.submitComposer();
          }}
        >
          <input
            ref={input}
            value={s.composerText}
            placeholder="Ask anything — Enter to send, Esc to close"
            aria-label="Ask Tolm a typed question"
            autocomplete="off"
            spellcheck={false}
            onInput={(e) => model.setComposerText(fieldValue(e))}
            onKeyDown={(e) => {
              if (e.key === "Escape") {
                e.preventDefault();
                model.closeComposer();
              }
            }}
          />
        </form>
      )}
    </div>
  );
}
