import { useEffect, useMemo } from 'react';
import { useFrame, useObservable } from '../frame';
import { Modal } from '../components/Dialog';
import { Button, cx } from '../components/ui';
import { updateBanner, updateFlow } from './flow';

export function UpdateDialog() {
  const { t, bridge, menuEvents, errorText } = useFrame();
  const flow = useMemo(() => updateFlow(bridge), [bridge]);
  const state = useObservable(flow);
  useEffect(() => menuEvents((choice) => choice.kind === 'checkForUpdates' && flow.menuCheck()), [menuEvents, flow]);

  let text = '';
  if (state.kind === 'checking') text = t('update.checking');
  else if (state.kind === 'upToDate') text = t('update.upToDate');
  else if (state.kind === 'available') text = t('update.available', { version: state.info.version });
  else if (state.kind === 'installing') text = t('update.installing', { version: state.info.version });
  else if (state.kind === 'failed') text = errorText(state.error);

  return (
    <Modal
      open={state.kind !== 'closed'}
      locked={state.kind === 'installing'}
      onClose={() => flow.close()}
      title={t('update.title')}
      description={
        <span role="status" data-testid="update-status" className={cx(state.kind === 'failed' && 'text-destructive')}>
          {text}
        </span>
      }
      testId="update-dialog"
    >
      {state.kind !== 'installing' && (
        <div className="flex justify-end gap-2 pt-2">
          {state.kind === 'available' ? (
            <>
              <Button variant="secondary" onClick={() => flow.close()}>{t('update.later')}</Button>
              <Button onClick={() => flow.install()}>{t('update.install')}</Button>
            </>
          ) : state.kind === 'failed' ? (
            <>
              <Button variant="secondary" onClick={() => flow.close()}>{t('update.close')}</Button>
              <Button onClick={() => flow.retry()}>{t('update.retry')}</Button>
            </>
          ) : (
            <Button variant="secondary" onClick={() => flow.close()}>{t('update.close')}</Button>
          )}
        </div>
      )}
    </Modal>
  );
}

export function UpdateBannerView() {
  const { t, bridge, errorText } = useFrame();
  const banner = useMemo(() => updateBanner(bridge), [bridge]);
  const state = useObservable(banner);
  useEffect(() => banner.start(), [banner]);
  if (state.kind === 'hidden') return null;
  return (
    <section aria-label={t('update.label')} data-testid="update-banner" className="flex flex-wrap items-center gap-3 border border-border bg-card p-3">
      <p role="status" className={cx('flex-1 text-sm', state.kind === 'installFailed' && 'text-destructive')}>
        {state.kind === 'available'
          ? t('update.available', { version: state.info.version })
          : state.kind === 'installing'
            ? t('update.installing', { version: state.info.version })
            : errorText(state.error)}
      </p>
      {state.kind === 'available' && (
        <div className="flex gap-2">
          <Button size="sm" variant="secondary" onClick={() => banner.hide()}>{t('update.later')}</Button>
          <Button size="sm" onClick={() => banner.install()}>{t('update.install')}</Button>
        </div>
      )}
      {state.kind === 'installFailed' && (
        <Button size="sm" variant="secondary" onClick={() => banner.hide()}>{t('update.close')}</Button>
      )}
    </section>
  );
}
