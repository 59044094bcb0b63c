export function RegionView() {
  return <div class="region-veil" />;
}
