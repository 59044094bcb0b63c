export function applyTheme(prefs: { dark: boolean }, root: HTMLElement = document.documentElement): void {
  root.classList.remove("dark", "oled");
  if (prefs.dark) root.classList.add("dark", "oled");
  root.style.colorScheme = prefs.dark ? "dark" : "light";
}
