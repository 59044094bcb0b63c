import { useEffect, useState } from "preact/hooks";
import type { Invoker } from "../frame/commands";
import { fieldValue } from "../frame/fields";
import { slotPlan } from "./setup";

interface Props {
  bridge: Invoker;
  provider: string;
  onError: (text: string) => void;
}

// What the native key store says when no Secret Service is installed.
const NO_SECRET_SERVICE = "no Secret Service is installed";

function slotName(index: number): string {
  return index === 0 ? "Key" : `Backup key ${index}`;
}

// The keys stored for one provider: which slots hold one (never the keys themselves), a button
// per saved key to remove it, and an input for the next free slot.
export function KeySlotEditor({ bridge, provider, onError }: Props) {
  const [slots, setSlots] = useState<boolean[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [typed, setTyped] = useState("");

  const reload = async () => {
    try {
      const reply = await bridge.invoke("secret_slots", { provider });
      setSlots(Array.isArray(reply) ? reply.map((s) => s === true) : []);
      setLoadError("");
    } catch (e) {
      // Unknown slots must not look free: a save would overwrite a stored key.
      setSlots(null);
      setLoadError(String(e));
    }
  };

  useEffect(() => {
    setTyped("");
    setSlots(null);
    setLoadError("");
    void reload();
  }, [provider]);

  // The keyring's own text (a D-Bus error) is no message for the user; it stays on the line's
  // tooltip. With no keyring installed at all (the package only recommends one), the line names
  // what to install.
  if (loadError) {
    return (
      <p class="muted" data-key-error title={loadError}>
        {loadError.includes(NO_SECRET_SERVICE)
          ? "Storing API keys needs a system keyring (a Secret Service), which is not installed (Debian package gnome-keyring)."
          : "The system keyring did not answer: stored keys cannot be shown or changed now."}
      </p>
    );
  }
  if (slots === null) return null;

  const { saved, next } = slotPlan(slots);
  const first = saved.length === 0;
  const save = async () => {
    if (next === null) return;
    try {
      await bridge.invoke("secret_set", { provider, key: typed.trim(), index: next });
      setTyped("");
    } catch (e) {
      onError(String(e));
    }
    await reload();
  };
  const remove = async (index: number) => {
    try {
      await bridge.invoke("secret_delete", { provider, index });
    } catch (e) {
      onError(String(e));
    }
    await reload();
  };

  return (
    <div class="key-slots" data-provider={provider}>
      {saved.map((index) => (
        <button class="btn" data-slot={index} title="Remove this key from the system keyring" onClick={() => void remove(index)}>
          🔑 {slotName(index)} saved · clear
        </button>
      ))}
      {next !== null && (
        <>
          <input
            type="password"
            class="in in--model"
            data-next-slot={next}
            aria-label={first ? "API key (stored in the system keyring)" : "Rotation backup API key (tried when earlier keys fail)"}
            placeholder={first ? "API key" : "＋ backup key"}
            value={typed}
            onInput={(e) => setTyped(fieldValue(e))}
          />
          <button class="btn" data-action="save-key" disabled={typed.trim() === ""} onClick={() => void save()}>
            {first ? "Save key" : "Add backup key"}
          </button>
        </>
      )}
    </div>
  );
}
