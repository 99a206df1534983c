import { describe, expect, it } from 'vitest';
import { createStores } from '../../src/stores';
import { followTheme, isDark, type SystemAppearance } from '../../src/theme';

class FakeAppearance implements SystemAppearance {
  matches: boolean;
  listeners = new Set<() => void>();
  constructor(dark: boolean) {
    this.matches = dark;
  }
  addEventListener(_: 'change', l: () => void) {
    this.listeners.add(l);
  }
  removeEventListener(_: 'change', l: () => void) {
    this.listeners.delete(l);
  }
  flip(dark: boolean) {
    this.matches = dark;
    for (const l of this.listeners) l();
  }
}

function root() {
  const classes = new Set<string>();
  return {
    classes,
    classList: {
      toggle: (name: string, on?: boolean) => (on ? classes.add(name) : classes.delete(name), !!on),
    } as unknown as DOMTokenList,
  };
}

describe('theme rule', () => {
  it.each([
    ['dark', false, true],
    ['dark', true, true],
    ['light', true, false],
    ['light', false, false],
    ['system', true, true],
    ['system', false, false],
  ] as const)('%s with a dark system %s gives dark %s', (theme, system, dark) => {
    expect(isDark(theme, system)).toBe(dark);
  });

  it('follows the system live while the theme is "system", and the stored choice otherwise', () => {
    const stores = createStores(() => null);
    const system = new FakeAppearance(true);
    const r = root();
    const stop = followTheme(r, stores.theme, system);
    expect(r.classes.has('dark')).toBe(true);
    system.flip(false);
    expect(r.classes.has('dark')).toBe(false);
    stores.theme.set('dark');
    expect(r.classes.has('dark')).toBe(true);
    system.flip(true);
    system.flip(false);
    expect(r.classes.has('dark')).toBe(true);
    stores.theme.set('light');
    system.flip(true);
    expect(r.classes.has('dark')).toBe(false);
    stop();
    expect(system.listeners.size).toBe(0);
  });
});
