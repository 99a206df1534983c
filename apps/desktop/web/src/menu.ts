import type { Bridge, Unsubscribe } from './bridge';
import { format, type Locale, type TextKey } from './i18n/catalog';
import type { Theme } from './stores';

export const MENU_KEYS = [
  'about', 'checkForUpdates', 'settings', 'services', 'hide', 'hideOthers', 'showAll', 'quit', 'edit', 'undo',
  'redo', 'cut', 'copy', 'paste', 'selectAll', 'view', 'language', 'window', 'minimize', 'closeWindow',
] as const;

export type MenuChoice = { kind: 'locale'; value: Locale } | { kind: 'checkForUpdates' } | { kind: 'openSettings' };

const BY_ITEM: Record<string, MenuChoice> = {
  'settings.open': { kind: 'openSettings' },
  'update.check': { kind: 'checkForUpdates' },
  'locale.es': { kind: 'locale', value: 'es' },
  'locale.en': { kind: 'locale', value: 'en' },
};

// The event carries a menu choice; its JSON text and a bare menu item identifier are read too.
export function readMenuChoice(payload: unknown): MenuChoice | null {
  let value = payload;
  if (typeof value === 'string') {
    if (value in BY_ITEM) return BY_ITEM[value];
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (v.kind === 'locale') return v.value === 'es' || v.value === 'en' ? { kind: 'locale', value: v.value } : null;
  if (v.kind === 'checkForUpdates' || v.kind === 'openSettings') return { kind: v.kind };
  return null;
}

export type MenuEvents = (handler: (choice: MenuChoice) => void) => Unsubscribe;

export function menuEvents(bridge: Bridge): MenuEvents {
  return (handler) =>
    bridge.listen('app-menu', (payload) => {
      const choice = readMenuChoice(payload);
      if (choice) handler(choice);
    });
}

export function menuLabels(locale: Locale): Record<(typeof MENU_KEYS)[number], string> {
  const labels = {} as Record<(typeof MENU_KEYS)[number], string>;
  for (const key of MENU_KEYS) labels[key] = format(locale, `menu.${key}` as TextKey);
  return labels;
}

export function syncAppMenu(bridge: Bridge, locale: Locale, theme: Theme): void {
  bridge.invoke('sync_app_menu', { locale, theme, labels: menuLabels(locale) }).catch(() => {
    // the menu keeps its previous texts
  });
}

// Asks the shell to show the window once the first frames are painted, or after 100 ms at most.
export function requestShow(
  bridge: Bridge,
  frame: (cb: () => void) => void = (cb) => requestAnimationFrame(() => cb()),
  delay: (cb: () => void, ms: number) => void = (cb, ms) => void setTimeout(cb, ms),
): void {
  let done = false;
  const show = () => {
    if (done) return;
    done = true;
    bridge.showWindow().catch(() => {});
  };
  frame(() => frame(show));
  delay(show, 100);
}
