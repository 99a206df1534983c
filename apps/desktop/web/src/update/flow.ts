import type { Bridge } from '../bridge';
import { cell, type Observable } from '../observable';

export interface UpdateInfo {
  version: string;
  currentVersion: string;
}

export type UpdateState =
  | { kind: 'closed' }
  | { kind: 'checking' }
  | { kind: 'upToDate' }
  | { kind: 'available'; info: UpdateInfo }
  | { kind: 'installing'; info: UpdateInfo }
  | { kind: 'failed'; error: unknown };

export interface UpdateFlow extends Observable<UpdateState> {
  menuCheck(): void;
  retry(): void;
  install(): void;
  close(): void;
}

// The dialog's checks. Every check, install and close moves the counter on, so an answer that
// arrives for an older request is dropped.
export function updateFlow(bridge: Bridge): UpdateFlow {
  const state = cell<UpdateState>({ kind: 'closed' });
  let counter = 0;
  let active = false;

  const check = () => {
    const mine = ++counter;
    state.set({ kind: 'checking' });
    bridge.invoke<UpdateInfo | null>('check_for_update').then(
      (info) => {
        if (counter === mine) state.set(info ? { kind: 'available', info } : { kind: 'upToDate' });
      },
      (error) => {
        if (counter === mine) state.set({ kind: 'failed', error });
      },
    );
  };

  return {
    get: state.get,
    subscribe: state.subscribe,
    menuCheck() {
      if (active) return;
      active = true;
      check();
    },
    retry() {
      if (state.get().kind === 'failed') check();
    },
    install() {
      const current = state.get();
      if (current.kind !== 'available') return;
      const mine = ++counter;
      state.set({ kind: 'installing', info: current.info });
      // Success never answers: the program restarts.
      bridge.invoke('install_update').catch((error) => {
        if (counter === mine) state.set({ kind: 'failed', error });
      });
    },
    close() {
      if (state.get().kind === 'installing') return;
      counter++;
      active = false;
      state.set({ kind: 'closed' });
    },
  };
}

export type BannerState =
  | { kind: 'hidden' }
  | { kind: 'available'; info: UpdateInfo }
  | { kind: 'installing'; info: UpdateInfo }
  | { kind: 'installFailed'; error: unknown };

export interface UpdateBanner extends Observable<BannerState> {
  start(): void;
  install(): void;
  hide(): void;
}

export function updateBanner(bridge: Bridge): UpdateBanner {
  const state = cell<BannerState>({ kind: 'hidden' });
  let started = false;
  return {
    get: state.get,
    subscribe: state.subscribe,
    start() {
      if (started) return;
      started = true;
      // Silent: no update and a failed check both leave the banner hidden.
      bridge.invoke<UpdateInfo | null>('check_for_update').then(
        (info) => {
          if (info && state.get().kind === 'hidden') state.set({ kind: 'available', info });
        },
        () => {},
      );
    },
    install() {
      const current = state.get();
      if (current.kind !== 'available') return;
      state.set({ kind: 'installing', info: current.info });
      bridge.invoke('install_update').catch((error) => state.set({ kind: 'installFailed', error }));
    },
    hide() {
      const kind = state.get().kind;
      if (kind === 'available' || kind === 'installFailed') state.set({ kind: 'hidden' });
    },
  };
}
