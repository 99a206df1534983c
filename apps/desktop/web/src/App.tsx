import * as Tabs from '@radix-ui/react-tabs';
import { useEffect, useMemo, useState } from 'react';
import type { Bridge } from './bridge';
import { CardTab } from './card/CardTab';
import { PinDialog, pinDialogState } from './card/PinDialog';
import { statusBadge, type CardPanel, type PanelState } from './card/panel';
import { Badge } from './components/ui';
import { errorText } from './errors';
import { FrameContext, useObservable, type Frame } from './frame';
import { translator } from './i18n/catalog';
import { menuEvents, syncAppMenu } from './menu';
import { SettingsDialog } from './settings/SettingsDialog';
import { SignTab } from './sign/SignTab';
import type { Stores } from './stores';
import { madridDay } from './time';
import { UpdateBannerView, UpdateDialog } from './update/UpdateDialog';

export const POLL_INTERVAL_MS = 2000;

// The text of an answer, to tell a repeated one; null when it cannot be told (an exception
// object, whose JSON says nothing), which counts as new.
function answerText(kind: 'panel' | 'failure', value: unknown): string | null {
  if (value instanceof Error) return null;
  try {
    const json = JSON.stringify(value);
    return json === undefined ? null : `${kind}:${json}`;
  } catch {
    return null;
  }
}

// Polls the card panel two seconds after each answer; a call never overlaps the previous one.
// An answer that repeats the last one leaves the state as it is, so the page at rest is not
// rendered again every two seconds.
function usePanel(bridge: Bridge): PanelState {
  const [state, setState] = useState<PanelState>({ panel: null, failure: null });
  useEffect(() => {
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let last: string | null = null;
    const answer = (text: string | null, next: PanelState) => {
      if (stopped || (text !== null && text === last)) return;
      last = text;
      setState(next);
    };
    const poll = () => {
      bridge
        .invoke<CardPanel>('card_panel')
        .then(
          (panel) => answer(answerText('panel', panel), { panel, failure: null }),
          (error) => answer(answerText('failure', error), { panel: null, failure: { error } }),
        )
        .finally(() => {
          if (!stopped) timer = setTimeout(poll, POLL_INTERVAL_MS);
        });
    };
    poll();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [bridge]);
  return state;
}

// The calendar day in Madrid, looked at every minute: a new day renders the page again, so that
// the texts that say "today" or show today's date follow it while the panel stays the same.
function useToday(now: () => number): string {
  const [day, setDay] = useState(() => madridDay(now()));
  useEffect(() => {
    const timer = setInterval(() => setDay(madridDay(now())), 60_000);
    return () => clearInterval(timer);
  }, [now]);
  return day;
}

export function App({ bridge, stores, now = Date.now }: { bridge: Bridge; stores: Stores; now?: () => number }) {
  const locale = useObservable(stores.locale);
  const theme = useObservable(stores.theme);
  const pinCheck = useObservable(stores.pinCheck);
  const events = useMemo(() => menuEvents(bridge), [bridge]);
  const pinDialog = useMemo(pinDialogState, []);
  const panelState = usePanel(bridge);
  useToday(now);
  const t = useMemo(() => translator(locale), [locale]);

  useEffect(() => {
    document.documentElement.lang = locale;
  }, [locale]);
  useEffect(() => syncAppMenu(bridge, locale, theme), [bridge, locale, theme]);
  useEffect(
    () => events((choice) => choice.kind === 'locale' && stores.locale.set(choice.value)),
    [events, stores],
  );

  const frame: Frame = useMemo(
    () => ({
      bridge,
      stores,
      locale,
      t,
      theme,
      setTheme: (v) => stores.theme.set(v),
      pinCheck,
      setPinCheck: (v) => stores.pinCheck.set(v),
      errorText: (e) => errorText(e, t),
      menuEvents: events,
      openPinDialog: () => pinDialog.get().kind === 'closed' && pinDialog.set({ kind: 'confirm' }),
      now,
    }),
    [bridge, stores, locale, t, theme, pinCheck, events, pinDialog, now],
  );

  const badge = statusBadge(panelState);
  const signer = panelState.panel?.kind === 'ready' ? panelState.panel.holder.name : null;

  return (
    <FrameContext.Provider value={frame}>
      <div className="mx-auto flex min-h-screen max-w-[520px] flex-col gap-4 p-5">
        <Tabs.Root defaultValue="card" className="flex flex-col gap-4">
          <header className="flex flex-col gap-3">
            <div className="flex h-6 items-center justify-between">
              <h1 className="m-0">
                <img src="/brand/ovek-wordmark-small.svg" width={57} height={22} alt={t('app.title')} className="block dark:hidden" />
                <img src="/brand/ovek-wordmark-small-dark.svg" width={57} height={22} alt={t('app.title')} className="hidden dark:block" />
              </h1>
              {badge && (
                <Badge tone={badge.tone} className="status-badge">
                  <span data-testid="status-badge">{t(badge.key)}</span>
                </Badge>
              )}
            </div>
            <Tabs.List aria-label={t('app.sections')} className="grid grid-cols-2 border border-border bg-secondary p-1">
              <Tabs.Trigger value="card" className="h-8 text-sm font-medium text-muted-foreground data-[state=active]:bg-card data-[state=active]:text-foreground">
                {t('card.title')}
              </Tabs.Trigger>
              <Tabs.Trigger value="sign" className="h-8 text-sm font-medium text-muted-foreground data-[state=active]:bg-card data-[state=active]:text-foreground">
                {t('sign.tab')}
              </Tabs.Trigger>
            </Tabs.List>
          </header>
          <main>
            <Tabs.Content value="card" forceMount className="data-[state=inactive]:hidden">
              <CardTab state={panelState} />
            </Tabs.Content>
            <Tabs.Content value="sign" forceMount className="data-[state=inactive]:hidden">
              <SignTab signer={signer} />
            </Tabs.Content>
          </main>
        </Tabs.Root>
        <UpdateBannerView />
      </div>
      <PinDialog dialog={pinDialog} />
      <SettingsDialog />
      <UpdateDialog />
    </FrameContext.Provider>
  );
}
