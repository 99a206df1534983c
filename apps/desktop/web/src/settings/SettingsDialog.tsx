import * as RadioGroup from '@radix-ui/react-radio-group';
import * as Switch from '@radix-ui/react-switch';
import { Monitor, Moon, Sun } from 'lucide-react';
import { useEffect, useMemo } from 'react';
import { useFrame, useObservable } from '../frame';
import { Modal } from '../components/Dialog';
import { Button, cx } from '../components/ui';
import type { Theme } from '../stores';
import { settingsFlow, switchView } from './flow';

const THEMES: { value: Theme; key: 'settings.themeSystem' | 'settings.themeLight' | 'settings.themeDark'; Icon: typeof Sun }[] = [
  { value: 'system', key: 'settings.themeSystem', Icon: Monitor },
  { value: 'light', key: 'settings.themeLight', Icon: Sun },
  { value: 'dark', key: 'settings.themeDark', Icon: Moon },
];

export function SettingsDialog() {
  const { t, bridge, menuEvents, theme, setTheme, errorText } = useFrame();
  const flow = useMemo(() => settingsFlow(bridge), [bridge]);
  const state = useObservable(flow);
  useEffect(() => menuEvents((choice) => choice.kind === 'openSettings' && flow.open()), [menuEvents, flow]);

  const saving = state.kind === 'open' && state.saving;
  const sw = switchView(state);
  const consent = state.kind === 'open' ? state.consent : null;
  const status = consent?.managed ? t('settings.metricsManaged') : consent && !consent.available ? t('settings.metricsUnavailable') : null;
  const error = state.kind === 'open' ? state.error : state.kind === 'loadFailed' ? state.error : null;

  return (
    <Modal
      open={state.kind !== 'closed'}
      locked={saving}
      onClose={() => flow.close()}
      title={t('settings.title')}
      description={t('settings.description')}
      testId="settings-dialog"
    >
      <fieldset className="space-y-2">
        <legend className="text-sm font-semibold">{t('settings.appearance')}</legend>
        <RadioGroup.Root
          value={theme}
          onValueChange={(v) => setTheme(v as Theme)}
          aria-label={t('settings.appearance')}
          className="grid grid-cols-3 gap-2"
        >
          {THEMES.map(({ value, key, Icon }) => (
            <RadioGroup.Item
              key={value}
              value={value}
              data-testid={`theme-${value}`}
              className={cx(
                'flex h-10 items-center justify-center gap-2 border text-sm',
                'border-input data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground',
              )}
            >
              <Icon aria-hidden="true" className="h-4 w-4" />
              {t(key)}
            </RadioGroup.Item>
          ))}
        </RadioGroup.Root>
        <p className="text-xs text-muted-foreground">{t('settings.themeHint')}</p>
      </fieldset>
      <section aria-labelledby="privacy-heading" className="space-y-2">
        <h3 id="privacy-heading" className="text-sm font-semibold">{t('settings.privacy')}</h3>
        <div className="flex items-start justify-between gap-3">
          <div>
            <label htmlFor="metrics-switch" className="text-sm font-medium">{t('settings.metrics')}</label>
            <p id="metrics-hint" className="text-xs text-muted-foreground">{t('settings.metricsHint')}</p>
          </div>
          <Switch.Root
            id="metrics-switch"
            data-testid="metrics-switch"
            aria-describedby="metrics-hint"
            checked={sw.on}
            disabled={sw.disabled}
            onCheckedChange={(on) => flow.toggle(on)}
            className="relative h-6 w-11 shrink-0 border border-input bg-secondary disabled:opacity-50 data-[state=checked]:border-primary data-[state=checked]:bg-primary"
          >
            <Switch.Thumb className="block h-4 w-4 translate-x-1 bg-foreground transition-transform data-[state=checked]:translate-x-6 data-[state=checked]:bg-primary-foreground" />
          </Switch.Root>
        </div>
        {status && <p data-testid="metrics-status" className="text-sm">{status}</p>}
        <details className="text-sm">
          <summary className="cursor-pointer font-medium">{t('settings.metricsDetails')}</summary>
          <div className="mt-2 space-y-2 text-muted-foreground">
            <p className="font-medium text-foreground">{t('settings.metricsSentTitle')}</p>
            <p>{t('settings.metricsSent')}</p>
            <p className="font-medium text-foreground">{t('settings.metricsNotSentTitle')}</p>
            <p>{t('settings.metricsNotSent')}</p>
            <p>{t('settings.metricsWhere')}</p>
          </div>
        </details>
        {error !== null && error !== undefined && (
          <p role="alert" data-testid="settings-error" className="text-sm text-destructive">{errorText(error)}</p>
        )}
      </section>
      <div className="flex justify-end pt-2">
        <Button variant="secondary" disabled={saving} onClick={() => flow.close()}>
          {t('settings.close')}
        </Button>
      </div>
    </Modal>
  );
}
