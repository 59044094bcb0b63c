import type { Bridge } from "./bridge";
import type { ProgressMessage, UpdaterPort } from "./updater";

let channels = 0;

// A progress channel is an event name of its own, sent to this window only; the shell posts each
// progress message as that event's payload.
export function bridgeUpdaterPort(b: Bridge): UpdaterPort {
  return {
    invoke: (cmd, args) => b.invoke(cmd, args),
    channel(onMessage: (m: ProgressMessage) => void) {
      const name = `updater-progress-${++channels}`;
      void b.listenOwn<ProgressMessage>(name, (e) => onMessage(e.payload));
      return name;
    },
  };
}
