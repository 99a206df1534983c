import { Lock, PenLine } from 'lucide-react';
import { useFrame } from '../frame';
import type { TextKey } from '../i18n/catalog';
import { checkTime, unixDate } from '../time';
import { Badge, Busy, Button, Notice, Squares, cx, toneText } from '../components/ui';
import {
  POLICE_ISSUER,
  certificateBadge,
  pinTone,
  versionText,
  type CardCertificate,
  type CardPanel,
  type PanelReader,
  type PanelState,
  type Tone,
} from './panel';

export function CardTab({ state }: { state: PanelState }) {
  const { t, errorText } = useFrame();
  if (state.failure) {
    return <Notice tone="danger" testId="card-failure">{errorText(state.failure.error)}</Notice>;
  }
  const panel = state.panel;
  if (!panel) return <Busy label={t('card.checking')} className="justify-center py-16" />;
  switch (panel.kind) {
    case 'ready':
      return <ReadyView panel={panel} />;
    case 'noCard':
    case 'noReader':
    case 'reading':
      return <GuidanceView panel={panel} />;
    case 'unsupported':
      return <Notice tone="neutral" testId="card-unsupported">{t('card.unsupported')}</Notice>;
    case 'extensionUnavailable':
      return (
        <Notice tone="danger" testId="card-extension">
          {t(panel.reason === 'disabled' ? 'card.extensionDisabled' : 'card.extensionNotInstalled')}
        </Notice>
      );
    case 'unsupportedCard':
      return <Notice tone="warning" testId="card-unsupported-card">{t('card.unsupportedCard')}</Notice>;
    case 'multipleCards':
      return <Notice tone="warning" testId="card-multiple">{t('card.multipleCards')}</Notice>;
  }
}

function ReaderCardArt({ crossed }: { crossed: boolean }) {
  return (
    <svg viewBox="0 0 160 100" className="h-24 w-40 text-muted-foreground" aria-hidden="true">
      <rect x="20" y="52" width="120" height="36" fill="none" stroke="currentColor" strokeWidth="3" />
      <rect x="40" y="52" width="80" height="6" fill="currentColor" />
      <rect x="50" y="8" width="60" height="52" fill="var(--card)" stroke="currentColor" strokeWidth="3" />
      <rect x="60" y="18" width="14" height="11" fill="none" stroke="currentColor" strokeWidth="2" />
      <circle cx="128" cy="76" r="3" fill="currentColor" />
      {crossed && <line x1="14" y1="94" x2="146" y2="6" stroke="var(--destructive)" strokeWidth="4" />}
    </svg>
  );
}

function readerLine(reader: PanelReader | null, t: ReturnType<typeof useFrame>['t']) {
  return reader?.name ? t('card.readerConnectedNamed', { name: reader.name }) : t('card.readerConnected');
}

function GuidanceView({ panel }: { panel: Extract<CardPanel, { kind: 'noCard' | 'noReader' | 'reading' }> }) {
  const { t } = useFrame();
  const rows: Record<typeof panel.kind, [TextKey, TextKey, [Tone, string], [Tone, string]]> = {
    noCard: [
      'card.noCardTitle', 'card.noCard',
      ['success', panel.kind === 'noCard' ? readerLine(panel.reader, t) : ''], ['neutral', t('card.cardAbsent')],
    ],
    noReader: ['card.noReaderTitle', 'card.noReader', ['warning', t('card.readerMissing')], ['neutral', t('card.cardWaiting')]],
    reading: [
      'card.readingTitle', 'card.reading',
      ['success', panel.kind === 'reading' ? readerLine(panel.reader, t) : ''], ['neutral', t('card.cardDetected')],
    ],
  };
  const [title, body, reader, card] = rows[panel.kind];
  return (
    <div data-testid={`card-${panel.kind}`} className="flex flex-col items-center gap-3 py-4 text-center">
      <ReaderCardArt crossed={panel.kind === 'noReader'} />
      <h2 className="font-heading text-xl font-semibold">{t(title)}</h2>
      <p className="max-w-sm text-sm text-muted-foreground">{t(body)}</p>
      {panel.kind === 'reading' && <Busy label={t('card.readingTitle')} />}
      <section aria-label={t('card.statusSection')} className="mt-2 w-full border border-border bg-card text-left">
        <h3 className="border-b border-border px-4 py-2 text-xs font-semibold uppercase text-muted-foreground">
          {t('card.statusSection')}
        </h3>
        <dl className="divide-y divide-[var(--border)] text-sm">
          {([[t('card.readerRow'), reader], [t('card.cardRow'), card]] as const).map(([label, [tone, text]]) => (
            <div key={label} className="flex items-center justify-between gap-3 px-4 py-2">
              <dt className="text-muted-foreground">{label}</dt>
              <dd>
                <Badge tone={tone}>{text}</Badge>
              </dd>
            </div>
          ))}
        </dl>
      </section>
    </div>
  );
}

function ReadyView({ panel }: { panel: Extract<CardPanel, { kind: 'ready' }> }) {
  const { t } = useFrame();
  const details: string[] = [];
  if (panel.reader?.version) {
    details.push(`${t('card.card')} ${t('card.cardVersion', { version: versionText(panel.reader.version) })}`);
  }
  if (panel.reader) details.push(`${t('card.reader')} ${panel.reader.name}`);
  return (
    <div data-testid="card-ready" className="space-y-5">
      <section aria-labelledby="holder-heading">
        <h2 id="holder-heading" className="text-xs font-semibold uppercase text-muted-foreground">
          {t('card.holder')}
        </h2>
        <p data-testid="holder-name" className="font-heading text-2xl font-semibold">{panel.holder.name}</p>
        {details.length > 0 && <p className="text-sm text-muted-foreground">{details.join(' · ')}</p>}
      </section>
      <section aria-labelledby="certs-heading" className="space-y-2">
        <h2 id="certs-heading" className="text-xs font-semibold uppercase text-muted-foreground">
          {t('card.certificates')}
        </h2>
        <CertificateCard kind="authentication" cert={panel.authentication} />
        <CertificateCard kind="signing" cert={panel.signing} />
      </section>
      <PinBlock />
    </div>
  );
}

function CertificateCard({ kind, cert }: { kind: 'authentication' | 'signing'; cert: CardCertificate | null }) {
  const { t, locale } = useFrame();
  const badge = certificateBadge(cert);
  const Icon = kind === 'authentication' ? Lock : PenLine;
  let status: string;
  if (!cert) status = t('card.missing');
  else if (cert.validity === 'expired') status = t('card.expired', { until: unixDate(cert.notAfter, locale) });
  else if (cert.validity === 'expiringSoon') status = t('card.expiringSoon', { days: cert.daysLeft });
  else if (cert.validity === 'notYetValid') status = t('card.notYetValid', { from: unixDate(cert.notBefore, locale) });
  else status = t('card.validUntil', { until: unixDate(cert.notAfter, locale) });
  if (cert && (cert.validity === 'valid' || cert.validity === 'notYetValid')) {
    status += ` · ${cert.issuer === POLICE_ISSUER ? t('card.issuerPolice') : cert.issuer}`;
  }
  return (
    <article data-testid={`cert-${kind}`} className="grid grid-cols-[20px_1fr] gap-3 border border-border bg-card p-3">
      <Icon aria-hidden="true" className="mt-0.5 h-5 w-5" />
      <div className="min-w-0 space-y-1">
        <div className="flex flex-wrap items-center justify-between gap-2">
          <h3 className="font-heading font-semibold">{t(kind === 'authentication' ? 'card.authentication' : 'card.signing')}</h3>
          <Badge tone={badge.tone}>{t(badge.key)}</Badge>
        </div>
        <p className="text-sm text-muted-foreground">
          {t(kind === 'authentication' ? 'card.authenticationPurpose' : 'card.signingPurpose')}
        </p>
        <p data-testid="cert-status" className="text-sm">{status}</p>
      </div>
    </article>
  );
}

export function PinSummary({ remaining, max, blocked }: { remaining: number; max: number; blocked: boolean }) {
  const { t } = useFrame();
  const tone = pinTone(remaining, max, blocked);
  return (
    <div data-testid="pin-summary" data-tone={tone} className="flex items-center gap-3">
      <Squares max={max} filled={blocked ? 0 : remaining} tone={tone} />
      <span className={cx('text-sm', tone !== 'neutral' && toneText[tone])}>
        {blocked || remaining === 0 ? t('errors.pinBlocked') : t('pinCheck.remaining', { count: remaining, max })}
      </span>
    </div>
  );
}

function PinBlock() {
  const { t, pinCheck, openPinDialog, locale, now } = useFrame();
  return (
    <section aria-labelledby="pin-heading" data-testid="pin-block" className="space-y-2 border border-border bg-card p-3">
      <div className="flex items-center justify-between gap-2">
        <h2 id="pin-heading" className="font-heading font-semibold">{t('card.pin')}</h2>
        <Button size="sm" variant="secondary" onClick={openPinDialog}>
          {t('card.pinCheck')}
        </Button>
      </div>
      {pinCheck ? (
        <PinSummary remaining={pinCheck.remaining} max={pinCheck.max} blocked={pinCheck.remaining === 0} />
      ) : (
        <p className="text-sm">{t('card.pinUnchecked')}</p>
      )}
      <p className="text-xs text-muted-foreground">
        {pinCheck ? t('card.pinLastCheck', { when: checkTime(pinCheck.checkedAt, now(), locale, t) }) : t('card.pinPad')}
      </p>
    </section>
  );
}
