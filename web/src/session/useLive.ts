import { useEffect, useState } from "preact/hooks";
import type { AnswerPaneState } from "./answers";
import type { LiveSession, SessionView } from "./live";

// Redraws the component whenever the session's view or its answer pane changes.
export function useLive(live: LiveSession): [SessionView, AnswerPaneState] {
  const [view, setView] = useState(live.view);
  const [pane, setPane] = useState(live.pane.state);
  useEffect(() => {
    setView(live.view);
    setPane(live.pane.state);
    const offView = live.subscribe(setView);
    const offPane = live.pane.subscribe(setPane);
    return () => {
      offView();
      offPane();
    };
  }, [live]);
  return [view, pane];
}
