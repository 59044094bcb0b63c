export function OverlayView() {
  return <div class="overlay" />;
}
