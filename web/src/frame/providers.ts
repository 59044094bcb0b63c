// What sets one provider apart, as the program's provider table says (`provider_list`). The page
// decides by these, never by a provider's id; a provider the list lacks has none.
export interface ProviderTraits {
  four_step: boolean;
  cleans_screen_text: boolean;
  long_thinking: boolean;
  transcription_model: string;
}

export const NO_TRAITS: ProviderTraits = Object.freeze({
  four_step: false,
  cleans_screen_text: false,
  long_thinking: false,
  transcription_model: "",
});

export function asTraits(v: unknown): ProviderTraits {
  const t = (v ?? {}) as Record<string, unknown>;
  return {
    four_step: t.four_step === true,
    cleans_screen_text: t.cleans_screen_text === true,
    long_thinking: t.long_thinking === true,
    transcription_model: typeof t.transcription_model === "string" ? t.transcription_model : "",
  };
}
