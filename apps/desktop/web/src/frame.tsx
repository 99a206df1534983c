import { createContext, useContext, useSyncExternalStore } from 'react';
import type { Bridge } from './bridge';
import type { Locale, Translate } from './i18n/catalog';
import type { MenuEvents } from './menu';
import type { Observable } from './observable';
import type { PinCheck, Stores, Theme } from './stores';

export interface Frame {
  bridge: Bridge;
  stores: Stores;
  locale: Locale;
  t: Translate;
  theme: Theme;
  setTheme(theme: Theme): void;
  pinCheck: PinCheck | null;
  setPinCheck(check: PinCheck): void;
  errorText(error: unknown): string;
  menuEvents: MenuEvents;
  openPinDialog(): void;
  now(): number;
}

export const FrameContext = createContext<Frame | null>(null);

export function useFrame(): Frame {
  const frame = useContext(FrameContext);
  if (!frame) throw new Error('no frame');
  return frame;
}

export function useObservable<T>(o: Observable<T>): T {
  return useSyncExternalStore(o.subscribe, o.get);
}
