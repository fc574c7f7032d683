// A value that components can follow: set() re-renders every component that
// read it through useSignal().
import { useEffect, useState } from 'preact/hooks';

export function signal(value) {
  const subs = new Set();
  return {
    get: () => value,
    set(next) {
      value = next;
      for (const f of subs) f(next);
    },
    sub(f) {
      subs.add(f);
      return () => subs.delete(f);
    },
  };
}

export function useSignal(s) {
  const [, force] = useState(0);
  useEffect(() => s.sub(() => force((n) => n + 1)), [s]);
  return s.get();
}
