// One page serves three windows; the window's label (from the shell) picks the view, and the
// address hash stands in when no label is known (a page opened outside the shell).

export type ViewName = "main" | "overlay" | "region";

export interface RouteFlags {
  overlay: boolean;
  region: boolean;
}

export function routeFlags(label: string | null | undefined, hash: string): RouteFlags {
  if (label === "overlay" || label === "region" || label === "main") {
    return { overlay: label === "overlay", region: label === "region" };
  }
  return { overlay: hash === "#overlay", region: hash === "#region" };
}

// The region flag is tested first.
export function viewFor(flags: RouteFlags): ViewName {
  if (flags.region) return "region";
  if (flags.overlay) return "overlay";
  return "main";
}
