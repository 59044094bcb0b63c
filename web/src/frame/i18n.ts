export interface Language {
  code: string;
  label: string;
}

export const LANGUAGES: readonly Language[] = [
  { code: "en", label: "English" },
  { code: "hi", label: "हिन्दी (Hindi)" },
];

export const TRANSLATIONS: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  hi: {
    Session: "सत्र",
    Practice: "अभ्यास",
    Context: "संदर्भ",
    History: "इतिहास",
    Settings: "सेटिंग्स",
    "Session — live interview": "सत्र — लाइव साक्षात्कार",
    "Practice — mock interview": "अभ्यास — मॉक साक्षात्कार",
    "Context — resume, JD & prep pack": "संदर्भ — रिज़्यूमे, JD और तैयारी पैक",
    "History — sessions & answers": "इतिहास — सत्र और उत्तर",
    "Settings — models, keys, hotkeys": "सेटिंग्स — मॉडल, कुंजियाँ, हॉटकी",
    Hidden: "छिपा हुआ",
    Visible: "दृश्यमान",
    Collapse: "समेटें",
    "⏹ Stop": "⏹ रोकें",
    "🎙 Listen": "🎙 सुनें",
    "🎙 Mic always on": "🎙 माइक हमेशा चालू",
    "🎙 Mic: push-to-talk": "🎙 माइक: दबाकर बोलें",
    "⚡ Auto-answer on": "⚡ स्वतः-उत्तर चालू",
    "⚡ Auto-answer off": "⚡ स्वतः-उत्तर बंद",
    Language: "भाषा",
    "Interface language": "इंटरफ़ेस भाषा",
  },
};

export function translate(text: string, locale: string): string {
  if (locale === "en") return text;
  const table = Object.hasOwn(TRANSLATIONS, locale) ? TRANSLATIONS[locale] : undefined;
  if (!table || !Object.hasOwn(table, text)) return text;
  return table[text];
}
