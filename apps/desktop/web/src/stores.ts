import type { Locale } from './i18n/catalog';
import type { Unsubscribe } from './bridge';
import { cell } from './observable';

export type Theme = 'system' | 'light' | 'dark';
export interface PinCheck {
  remaining: number;
  max: number;
  checkedAt: number;
}

export interface Store<T> {
  get(): T;
  set(value: T): void;
  subscribe(listener: () => void): Unsubscribe;
}

export type StorageLike = Pick<Storage, 'getItem' | 'setItem'>;

export const LOCALE_KEY = 'tarnveil.locale';
export const THEME_KEY = 'tarnveil.theme';
export const PIN_CHECK_KEY = 'tarnveil.pinCheck';

export function parseLocale(raw: string | null): Locale {
  return raw === 'en' ? 'en' : 'es';
}

export function parseTheme(raw: string | null): Theme {
  return raw === 'light' || raw === 'dark' ? raw : 'system';
}

const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0;

export function parsePinCheck(raw: string | null): PinCheck | null {
  if (raw === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (!isCount(v.remaining) || !isCount(v.max)) return null;
  if (typeof v.checkedAt !== 'number' || !Number.isFinite(v.checkedAt)) return null;
  return { remaining: v.remaining, max: v.max, checkedAt: v.checkedAt };
}

// Storage may be missing or throw on every access (a locked-down web view): reads then give the
// defaults and writes are dropped, but the page still shows the new choice until it reloads.
export function storageStore<T>(
  storage: () => StorageLike | null,
  key: string,
  parse: (raw: string | null) => T,
  serialise: (value: T) => string,
): Store<T> {
  let initial: T;
  try {
    initial = parse(storage()?.getItem(key) ?? null);
  } catch {
    initial = parse(null);
  }
  const value = cell(initial);
  return {
    get: value.get,
    set(next) {
      try {
        storage()?.setItem(key, serialise(next));
      } catch {
        // dropped on purpose
      }
      value.set(next);
    },
    subscribe: value.subscribe,
  };
}

export interface Stores {
  locale: Store<Locale>;
  theme: Store<Theme>;
  pinCheck: Store<PinCheck | null>;
}

export function pageStorage(): StorageLike | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function createStores(storage: () => StorageLike | null = pageStorage): Stores {
  return {
    locale: storageStore(storage, LOCALE_KEY, parseLocale, (v) => v),
    theme: storageStore(storage, THEME_KEY, parseTheme, (v) => v),
    pinCheck: storageStore<PinCheck | null>(storage, PIN_CHECK_KEY, parsePinCheck, (v) => JSON.stringify(v)),
  };
}
