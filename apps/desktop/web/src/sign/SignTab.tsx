import { File, FileText, FolderOpen, ExternalLink } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { useFrame } from '../frame';
import type { TextKey } from '../i18n/catalog';
import { Busy, Button, Notice } from '../components/ui';
import { shortDate, shortTime } from '../time';
import {
  POSITIONS,
  baseName,
  pageOrder,
  previewPlacement,
  signatureRect,
  signerUpper,
  type PageBox,
  type Position,
} from './rect';

export interface PdfDocument {
  path: string;
  name: string;
  pages: PageBox[];
}
export interface SignedPdf {
  path: string;
  name: string;
  folder: string;
  signer: string | null;
  signedAt: number;
}

interface TabState {
  document: PdfDocument | null;
  page: number;
  position: Position;
  busy: 'none' | 'picking' | 'signing';
  result: { pdf: SignedPdf; page: number } | null;
  error: { value: unknown } | null;
}

// Where each chooser button draws its little box, as on the page.
const MARKER: Record<Position, string> = {
  topLeft: 'items-start justify-start',
  topCenter: 'items-start justify-center',
  topRight: 'items-start justify-end',
  bottomLeft: 'items-end justify-start',
  bottomCenter: 'items-end justify-center',
  bottomRight: 'items-end justify-end',
};

const initial: TabState = { document: null, page: 1, position: 'bottomRight', busy: 'none', result: null, error: null };

export function SignTab({ signer }: { signer: string | null }) {
  const { t, bridge, errorText } = useFrame();
  const [state, setState] = useState<TabState>(initial);
  const update = (patch: Partial<TabState>) => setState((s) => ({ ...s, ...patch }));
  const busy = state.busy !== 'none';

  const pick = () => {
    update({ busy: 'picking', result: null, error: null });
    bridge.invoke<PdfDocument | null>('pick_pdf').then(
      (document) =>
        setState((s) =>
          document
            ? { ...s, document, page: Math.max(document.pages.length, 1), position: 'bottomRight', result: null, busy: 'none' }
            : { ...s, busy: 'none' },
        ),
      (error) => update({ error: { value: error }, busy: 'none' }),
    );
  };

  const box = state.document?.pages[state.page - 1] ?? null;
  const rect = box ? signatureRect(box, state.position) : null;

  const sign = () => {
    if (!state.document || !rect || busy) return;
    const page = state.page;
    update({ busy: 'signing', error: null, result: null });
    bridge
      .invoke<SignedPdf | null>('sign_pdf', {
        request: {
          path: state.document.path,
          page,
          rect,
          suggestedName: t('sign.suggestedName', { name: baseName(state.document.name) }),
          labels: { signedBy: t('sign.appearanceSignedBy'), date: t('sign.appearanceDate') },
        },
      })
      .then(
        (pdf) => setState((s) => ({ ...s, busy: 'none', result: pdf ? { pdf, page } : s.result })),
        (error) => update({ error: { value: error }, busy: 'none' }),
      );
  };

  const choose = (patch: Partial<TabState>) => update({ ...patch, result: null, error: null });
  const runTool = (command: 'reveal_signed_pdf' | 'open_signed_pdf') =>
    bridge.invoke(command).catch((error) => update({ error: { value: error } }));

  const errorNotice = state.error && (
    <Notice tone="danger" testId="sign-error">{errorText(state.error.value)}</Notice>
  );

  if (state.result) return <ResultView state={state} onSignAnother={pick} onTool={runTool} busy={busy} errorNotice={errorNotice} />;

  if (!state.document) {
    return (
      <div data-testid="sign-start" className="flex flex-col items-center gap-3 py-8 text-center">
        <FileText aria-hidden="true" className="h-12 w-12 text-muted-foreground" />
        <h2 className="font-heading text-xl font-semibold">{t('sign.title')}</h2>
        <p className="max-w-sm text-sm text-muted-foreground">{t('sign.description')}</p>
        <Button onClick={pick} disabled={busy}>
          {t('sign.pick')}
        </Button>
        {errorNotice && <div className="w-full text-left">{errorNotice}</div>}
      </div>
    );
  }

  const doc = state.document;
  const count = doc.pages.length;
  const positionName = t(`sign.position_${state.position}` as TextKey);
  return (
    <div data-testid="sign-document" className="space-y-4">
      <div className="flex items-center gap-3 border border-border bg-card p-3">
        <File aria-hidden="true" className="h-5 w-5 shrink-0" />
        <div className="min-w-0 flex-1">
          <p data-testid="doc-name" className="truncate font-mono text-sm">{doc.name}</p>
          <p className="text-xs text-muted-foreground">{t('sign.pages', { count })}</p>
        </div>
        <Button size="sm" variant="secondary" onClick={pick} disabled={busy}>
          {t('sign.pickAnother')}
        </Button>
      </div>
      <div className="grid grid-cols-[auto_1fr] gap-4">
        <Preview box={box} rect={rect} page={state.page} count={count} position={state.position} signer={signer} />
        <div className="space-y-4">
          <label className="block space-y-1 text-sm">
            <span className="font-medium">{t('sign.page')}</span>
            <select
              data-testid="page-select"
              className="block h-10 w-full border border-input bg-card px-2 text-foreground"
              value={state.page}
              disabled={busy}
              onChange={(e) => choose({ page: Number(e.target.value) })}
            >
              {pageOrder(count).map((p) => (
                <option key={p} value={p}>
                  {p === count ? t('sign.lastPage', { page: p }) : String(p)}
                </option>
              ))}
            </select>
          </label>
          <fieldset className="space-y-2">
            <legend className="text-sm font-medium">{t('sign.position')}</legend>
            <div className="grid grid-cols-3 gap-1" data-testid="position-grid">
              {POSITIONS.map((p) => (
                <button
                  key={p}
                  type="button"
                  aria-pressed={p === state.position}
                  aria-label={t(`sign.position_${p}` as TextKey)}
                  title={t(`sign.position_${p}` as TextKey)}
                  disabled={busy}
                  onClick={() => choose({ position: p })}
                  className={`flex h-8 border border-input bg-card p-1 disabled:opacity-50 aria-pressed:border-primary aria-pressed:bg-primary ${MARKER[p]}`}
                >
                  <span aria-hidden="true" className={`h-2 w-4 ${p === state.position ? 'bg-primary-foreground' : 'bg-input'}`} />
                </button>
              ))}
            </div>
            <p data-testid="position-name" className="text-xs text-muted-foreground">{positionName}</p>
          </fieldset>
        </div>
      </div>
      {!rect && <Notice tone="warning" testId="page-too-small">{t('sign.pageTooSmall')}</Notice>}
      {errorNotice}
      {state.busy === 'signing' && <Busy label={t('sign.signing')} />}
      <div className="space-y-2">
        <Button size="lg" className="w-full" onClick={sign} disabled={busy || !rect}>
          {t('sign.sign')}
        </Button>
        <p className="text-xs text-muted-foreground">{t('sign.signHint')}</p>
      </div>
    </div>
  );
}

function Preview(props: {
  box: PageBox | null;
  rect: PageBox | null;
  page: number;
  count: number;
  position: Position;
  signer: string | null;
}) {
  const { t, locale, now } = useFrame();
  const { box, rect } = props;
  const width = box?.width || 1;
  const height = box?.height || 1;
  const scale = Math.min(150 / width, 200 / height);
  const place = box && rect ? previewPlacement(box, rect) : null;
  return (
    <figure className="space-y-1">
      <div
        role="img"
        data-testid="preview"
        aria-label={t('sign.preview', { page: props.page, position: props.position })}
        className="relative border border-border bg-white shadow-sm"
        style={{ width: width * scale, height: height * scale }}
      >
        {place && (
          <div
            data-testid="preview-box"
            className="absolute overflow-hidden border border-[#0a7470] bg-[#0a7470]/10 px-0.5 font-mono leading-tight text-[#181a1b]"
            style={{
              left: `${place.left}%`,
              bottom: `${place.bottom}%`,
              width: `${place.width}%`,
              height: `${place.height}%`,
              fontSize: Math.max(4, 10 * scale),
            }}
          >
            <div data-testid="preview-signer" className="truncate">
              {props.signer ? `${t('sign.appearanceSignedBy')} ${signerUpper(props.signer)}` : t('sign.appearanceSignedBy')}
            </div>
            <div className="truncate">{`${t('sign.appearanceDate')} ${shortDate(now(), locale)}`}</div>
          </div>
        )}
      </div>
      <figcaption className="text-center text-xs text-muted-foreground">
        {t('sign.pageOf', { page: props.page, count: props.count })}
      </figcaption>
    </figure>
  );
}

function ResultView({
  state,
  onSignAnother,
  onTool,
  busy,
  errorNotice,
}: {
  state: TabState;
  onSignAnother(): void;
  onTool(command: 'reveal_signed_pdf' | 'open_signed_pdf'): void;
  busy: boolean;
  errorNotice: ReactNode;
}) {
  const { t, locale } = useFrame();
  const { pdf, page } = state.result!;
  const at = pdf.signedAt * 1000;
  return (
    <div data-testid="sign-result" className="space-y-4">
      <Notice
        tone="success"
        title={t('sign.signedTitle')}
        actions={
          <>
            <Button size="sm" variant="secondary" onClick={() => onTool('reveal_signed_pdf')}>
              <FolderOpen aria-hidden="true" className="h-4 w-4" />
              {t('sign.reveal')}
            </Button>
            <Button size="sm" variant="secondary" onClick={() => onTool('open_signed_pdf')}>
              <ExternalLink aria-hidden="true" className="h-4 w-4" />
              {t('sign.open')}
            </Button>
          </>
        }
      >
        <span data-testid="signed-text">{t('sign.signed', { name: pdf.name, folder: pdf.folder })}</span>
      </Notice>
      <section aria-labelledby="details-heading" className="border border-border bg-card p-3">
        <h2 id="details-heading" className="font-heading font-semibold">{t('sign.details')}</h2>
        <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
          {pdf.signer !== null && (
            <>
              <dt className="text-muted-foreground">{t('sign.signer')}</dt>
              <dd data-testid="result-signer" className="font-mono">{pdf.signer}</dd>
            </>
          )}
          <dt className="text-muted-foreground">{t('sign.signedAt')}</dt>
          <dd className="font-mono">{`${shortDate(at, locale)} ${shortTime(at, locale)}`}</dd>
          <dt className="text-muted-foreground">{t('sign.format')}</dt>
          <dd>{t('sign.formatValue', { page })}</dd>
        </dl>
      </section>
      <p className="text-xs text-muted-foreground">{t('sign.verifyHint')}</p>
      {errorNotice}
      <Button size="lg" className="w-full" onClick={onSignAnother} disabled={busy}>
        {t('sign.signAnother')}
      </Button>
    </div>
  );
}
