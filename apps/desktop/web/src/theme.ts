import type { Unsubscribe } from './bridge';
import type { Store, Theme } from './stores';

export function isDark(theme: Theme, systemDark: boolean): boolean {
  return theme === 'dark' || (theme === 'system' && systemDark);
}

export interface SystemAppearance {
  matches: boolean;
  addEventListener(type: 'change', listener: () => void): void;
  removeEventListener(type: 'change', listener: () => void): void;
}

// Keeps the root's "dark" class in step with the stored theme and, for "system", with the
// desktop's appearance as it changes.
export function followTheme(root: { classList: DOMTokenList }, theme: Store<Theme>, system: SystemAppearance): Unsubscribe {
  const apply = () => root.classList.toggle('dark', isDark(theme.get(), system.matches));
  apply();
  const off = theme.subscribe(apply);
  system.addEventListener('change', apply);
  return () => {
    off();
    system.removeEventListener('change', apply);
  };
}
