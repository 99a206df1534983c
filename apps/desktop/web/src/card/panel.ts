export type CardVersion = 'v3' | 'v4';
export interface PanelReader {
  name: string;
  version: CardVersion | null;
}
export type Validity = 'notYetValid' | 'valid' | 'expiringSoon' | 'expired';
export interface CardCertificate {
  issuer: string;
  notBefore: number;
  notAfter: number;
  validity: Validity;
  daysLeft: number;
}
export type CardPanel =
  | { kind: 'unsupported' }
  | { kind: 'extensionUnavailable'; reason: 'notInstalled' | 'disabled' }
  | { kind: 'noReader' }
  | { kind: 'noCard'; reader: PanelReader | null }
  | { kind: 'unsupportedCard' }
  | { kind: 'reading'; reader: PanelReader | null }
  | { kind: 'multipleCards' }
  | {
      kind: 'ready';
      holder: { name: string };
      reader: PanelReader | null;
      authentication: CardCertificate | null;
      signing: CardCertificate | null;
    };

export interface PinAttempts {
  remaining: number;
  max: number;
  blocked: boolean;
}

export interface PanelState {
  panel: CardPanel | null;
  failure: { error: unknown } | null;
}

export type Tone = 'neutral' | 'success' | 'warning' | 'danger';

export type StatusKey =
  | 'card.statusError' | 'card.statusConnected' | 'card.statusNoCard' | 'card.statusNoReader'
  | 'card.statusReading' | 'card.statusUnsupportedCard' | 'card.statusMultipleCards' | 'card.statusExtension';

export function statusBadge(state: PanelState): { tone: Tone; key: StatusKey } | null {
  if (state.failure) return { tone: 'danger', key: 'card.statusError' };
  switch (state.panel?.kind) {
    case undefined:
    case 'unsupported':
      return null;
    case 'ready':
      return { tone: 'success', key: 'card.statusConnected' };
    case 'noCard':
      return { tone: 'neutral', key: 'card.statusNoCard' };
    case 'noReader':
      return { tone: 'warning', key: 'card.statusNoReader' };
    case 'reading':
      return { tone: 'neutral', key: 'card.statusReading' };
    case 'unsupportedCard':
      return { tone: 'warning', key: 'card.statusUnsupportedCard' };
    case 'multipleCards':
      return { tone: 'warning', key: 'card.statusMultipleCards' };
    case 'extensionUnavailable':
      return { tone: 'danger', key: 'card.statusExtension' };
  }
}

export type CertBadgeKey =
  | 'card.badgeValid' | 'card.badgeExpiringSoon' | 'card.badgeExpired' | 'card.badgeNotYetValid' | 'card.badgeMissing';

export function certificateBadge(cert: CardCertificate | null): { tone: Tone; key: CertBadgeKey } {
  switch (cert?.validity) {
    case 'valid':
      return { tone: 'success', key: 'card.badgeValid' };
    case 'expiringSoon':
      return { tone: 'warning', key: 'card.badgeExpiringSoon' };
    case 'expired':
      return { tone: 'danger', key: 'card.badgeExpired' };
    case 'notYetValid':
      return { tone: 'neutral', key: 'card.badgeNotYetValid' };
    default:
      return { tone: 'neutral', key: 'card.badgeMissing' };
  }
}

export function pinTone(remaining: number, max: number, blocked: boolean): Tone {
  if (blocked || remaining <= 1) return 'danger';
  if (remaining < max) return 'warning';
  return 'neutral';
}

export const POLICE_ISSUER = 'DIRECCION GENERAL DE LA POLICIA';
export const versionText = (v: CardVersion) => (v === 'v3' ? '3.0' : '4.0');
