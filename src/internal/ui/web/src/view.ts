// A view of the console: mounted into the page once per navigation, then
// refreshed by each poll and after each act, unmounted when left.
export interface View {
  title: string;
  mount(el: HTMLElement): void;
  refresh?(): Promise<void>;
  unmount?(): void;
}
