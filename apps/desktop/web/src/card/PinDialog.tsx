import { useFrame, useObservable } from '../frame';
import { Modal } from '../components/Dialog';
import { Button, Busy, Notice, cx } from '../components/ui';
import { isCommandError } from '../errors';
import { checkTime } from '../time';
import { cell } from '../observable';
import { PinSummary } from './CardTab';
import type { PinAttempts } from './panel';

export type PinDialogState =
  | { kind: 'closed' }
  | { kind: 'confirm' }
  | { kind: 'checking' }
  | { kind: 'result'; attempts: PinAttempts }
  | { kind: 'error'; error: unknown };

export const pinDialogState = () => cell<PinDialogState>({ kind: 'closed' });
export type PinDialogCell = ReturnType<typeof pinDialogState>;

const NO_REINSERT = new Set(['noReader', 'noCard', 'notImplemented']);

export function PinDialog({ dialog }: { dialog: PinDialogCell }) {
  const { t, bridge, pinCheck, setPinCheck, errorText, locale, now } = useFrame();
  const state = useObservable(dialog);
  const checking = state.kind === 'checking';

  const confirm = () => {
    if (dialog.get().kind !== 'confirm') return;
    dialog.set({ kind: 'checking' });
    bridge.invoke<PinAttempts>('check_pin_attempts').then(
      (attempts) => {
        setPinCheck({ remaining: attempts.blocked ? 0 : attempts.remaining, max: attempts.max, checkedAt: now() });
        dialog.set({ kind: 'result', attempts });
      },
      (error) => dialog.set({ kind: 'error', error }),
    );
  };
  const close = () => dialog.set({ kind: 'closed' });

  if (state.kind === 'closed') return <Modal open={false} locked={false} onClose={close} title="" description="" />;

  if (state.kind === 'confirm' || state.kind === 'checking') {
    const last = pinCheck;
    const lastTone = last && last.remaining === 0 ? 'text-destructive' : last && last.remaining < last.max ? 'text-warning' : '';
    return (
      <Modal open locked={checking} onClose={close} title={t('pinCheck.title')} description={t('pinCheck.description')} testId="pin-dialog">
        {last && (
          <p data-testid="pin-last" className={cx('text-sm', lastTone)}>
            {t('pinCheck.lastCheck', { when: checkTime(last.checkedAt, now(), locale, t), remaining: last.remaining })}
          </p>
        )}
        <Notice tone="warning">{t('pinCheck.warning')}</Notice>
        {checking && <Busy label={t('pinCheck.checking')} />}
        <div className="flex justify-end gap-2 pt-2">
          <Button variant="secondary" disabled={checking} onClick={close}>
            {t('pinCheck.cancel')}
          </Button>
          <Button disabled={checking} onClick={confirm}>
            {t('pinCheck.confirm')}
          </Button>
        </div>
      </Modal>
    );
  }

  if (state.kind === 'result') {
    const { remaining, max, blocked } = state.attempts;
    return (
      <Modal open locked={false} onClose={close} title={t('pinCheck.resultTitle')} description={<PinSummary remaining={remaining} max={max} blocked={blocked} />} testId="pin-dialog">
        {!blocked && remaining < max && (
          <Notice tone={remaining === 1 ? 'danger' : 'warning'} testId="pin-low">{t('pinCheck.low')}</Notice>
        )}
        <p className="text-sm text-muted-foreground">{t('pinCheck.reinsert')}</p>
        <div className="flex justify-end pt-2">
          <Button onClick={close}>{t('pinCheck.close')}</Button>
        </div>
      </Modal>
    );
  }

  const reinsert = !(isCommandError(state.error) && NO_REINSERT.has(state.error.code));
  return (
    <Modal open locked={false} onClose={close} title={t('pinCheck.resultTitle')} description={<span className="text-destructive">{errorText(state.error)}</span>} testId="pin-dialog">
      {reinsert && <p data-testid="pin-reinsert" className="text-sm text-muted-foreground">{t('pinCheck.reinsert')}</p>}
      <div className="flex justify-end pt-2">
        <Button onClick={close}>{t('pinCheck.close')}</Button>
      </div>
    </Modal>
  );
}
