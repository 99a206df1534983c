import { describe, expect, it, vi } from 'vitest';
import { createStores, type StorageLike } from '../../src/stores';

function memory(initial: Record<string, string> = {}): StorageLike & { data: Record<string, string> } {
  const data = { ...initial };
  return { data, getItem: (k) => (k in data ? data[k] : null), setItem: (k, v) => void (data[k] = v) };
}
const throwing: StorageLike = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('denied');
  },
};

describe('local-storage stores', () => {
  it('read defaults for absent and foreign values', () => {
    for (const [locale, theme] of [[undefined, undefined], ['fr', 'sepia'], ['EN', 'Dark'], ['', '']]) {
      const data: Record<string, string> = {};
      if (locale !== undefined) data['tarnveil.locale'] = locale;
      if (theme !== undefined) data['tarnveil.theme'] = theme;
      const s = createStores(() => memory(data));
      expect(s.locale.get()).toBe('es');
      expect(s.theme.get()).toBe('system');
      expect(s.pinCheck.get()).toBeNull();
    }
    const s = createStores(() => memory({ 'tarnveil.locale': 'en', 'tarnveil.theme': 'dark' }));
    expect([s.locale.get(), s.theme.get()]).toEqual(['en', 'dark']);
  });

  it.each([
    ['{"remaining":2,"max":3,"checkedAt":1700000000000}', { remaining: 2, max: 3, checkedAt: 1700000000000 }],
    ['{"remaining":0,"max":0,"checkedAt":0.5}', { remaining: 0, max: 0, checkedAt: 0.5 }],
    ['not json', null],
    ['[]', null],
    ['null', null],
    ['{"remaining":-1,"max":3,"checkedAt":1}', null],
    ['{"remaining":1.5,"max":3,"checkedAt":1}', null],
    ['{"remaining":"2","max":3,"checkedAt":1}', null],
    ['{"remaining":2,"checkedAt":1}', null],
    ['{"remaining":2,"max":3,"checkedAt":"today"}', null],
    ['{"remaining":2,"max":3}', null],
  ])('reads the PIN check %s', (raw, expected) => {
    expect(createStores(() => memory({ 'tarnveil.pinCheck': raw })).pinCheck.get()).toEqual(expected);
  });

  it('write through, notify subscribers and stop notifying after unsubscribe', () => {
    const m = memory();
    const s = createStores(() => m);
    const seen = vi.fn();
    const off = s.locale.subscribe(seen);
    s.locale.set('en');
    s.theme.set('light');
    s.pinCheck.set({ remaining: 1, max: 3, checkedAt: 42 });
    expect(m.data).toEqual({
      'tarnveil.locale': 'en',
      'tarnveil.theme': 'light',
      'tarnveil.pinCheck': '{"remaining":1,"max":3,"checkedAt":42}',
    });
    expect(seen).toHaveBeenCalledTimes(1);
    off();
    s.locale.set('es');
    expect(seen).toHaveBeenCalledTimes(1);
    expect(createStores(() => m).pinCheck.get()).toEqual({ remaining: 1, max: 3, checkedAt: 42 });
  });

  it('keep working without storage: defaults, dropped writes, subscribers still told', () => {
    for (const storage of [() => throwing, () => null]) {
      const s = createStores(storage);
      expect([s.locale.get(), s.theme.get(), s.pinCheck.get()]).toEqual(['es', 'system', null]);
      const seen = vi.fn();
      s.theme.subscribe(seen);
      s.theme.set('dark');
      expect(seen).toHaveBeenCalledTimes(1);
      expect(s.theme.get()).toBe('dark');
    }
  });
});
