import type { Bridge } from '../bridge';
import { cell, type Observable } from '../observable';

export interface MetricsConsent {
  available: boolean;
  enabled: boolean;
  asked: boolean;
  managed: boolean;
}

export type SettingsState =
  | { kind: 'closed' }
  | { kind: 'loading' }
  | { kind: 'open'; consent: MetricsConsent; saving: boolean; error: unknown | null }
  | { kind: 'loadFailed'; error: unknown };

export const consentLocked = (c: MetricsConsent) => c.managed || !c.available;

export function switchView(state: SettingsState): { on: boolean; disabled: boolean } {
  if (state.kind !== 'open') return { on: false, disabled: true };
  const locked = consentLocked(state.consent);
  return { on: state.consent.enabled && !locked, disabled: state.saving || locked };
}

export interface SettingsFlow extends Observable<SettingsState> {
  open(): void;
  toggle(enabled: boolean): void;
  close(): void;
}

export function settingsFlow(bridge: Bridge): SettingsFlow {
  const state = cell<SettingsState>({ kind: 'closed' });
  // Moves on with every open and close: answers for an earlier opening are dropped.
  let generation = 0;

  return {
    get: state.get,
    subscribe: state.subscribe,
    // Every opening reloads, also one while a choice is being saved: that save's answer is
    // then dropped and the reloaded consent shown.
    open() {
      const mine = ++generation;
      state.set({ kind: 'loading' });
      bridge.invoke<MetricsConsent>('metrics_consent').then(
        (consent) => {
          if (generation === mine) state.set({ kind: 'open', consent, saving: false, error: null });
        },
        (error) => {
          if (generation === mine) state.set({ kind: 'loadFailed', error });
        },
      );
    },
    toggle(enabled) {
      const current = state.get();
      if (current.kind !== 'open' || current.saving || consentLocked(current.consent)) return;
      const previous = current.consent;
      const mine = generation;
      state.set({ kind: 'open', consent: previous, saving: true, error: null });
      const stillOpen = () => generation === mine && state.get().kind === 'open';
      bridge.invoke<MetricsConsent>('set_metrics_consent', { enabled }).then(
        (consent) => {
          if (stillOpen()) state.set({ kind: 'open', consent, saving: false, error: null });
        },
        (error) => {
          if (stillOpen()) state.set({ kind: 'open', consent: previous, saving: false, error });
        },
      );
    },
    close() {
      const current = state.get();
      if (current.kind === 'open' && current.saving) return;
      generation++;
      state.set({ kind: 'closed' });
    },
  };
}
