export function MainView() {
  return <div class="app">Tolm</div>;
}
