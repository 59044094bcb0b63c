import type { Bridge } from "./bridge";
import type { CommandName } from "./commands";
import type { ProgressChannel, ProgressMessage, UpdaterPort } from "./updater";

let channels = 0;

// A progress channel is an event name of its own, "updater-progress-N", heard through
// `listenOwn`; the shell sends each progress message of the download to the calling window as
// that event's payload. Closing it removes the listener and drops anything still arriving.
export function bridgeUpdaterPort(b: Bridge): UpdaterPort {
  return {
    // Forwarded unchanged: the port's declared type is what checks the call.
    invoke: (cmd: CommandName, args?: object) => b.invoke(cmd as never, args as never),
    channel(onMessage: (m: ProgressMessage) => void): ProgressChannel {
      const id = `updater-progress-${++channels}` as const;
      let open = true;
      const off = b.listenOwn(id, (e) => {
        if (open) onMessage(e.payload);
      });
      return {
        id,
        close() {
          open = false;
          void off.then((unlisten) => unlisten());
        },
      };
    },
  };
}
