// The program's event listeners of one effect: a listener whose promise
// settles after the effect ended is stopped at once.
export function effectListeners() {
  let active = true;
  const stops: Array<() => void> = [];
  return {
    active: () => active,
    keep(p: Promise<() => void>) {
      p.then(
        (stop) => (active ? stops.push(stop) : stop()),
        () => {},
      );
    },
    end() {
      active = false;
      stops.forEach((stop) => stop());
    },
  };
}
