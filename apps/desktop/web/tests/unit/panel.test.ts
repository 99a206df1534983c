import { describe, expect, it } from 'vitest';
import { certificateBadge, pinTone, statusBadge, type CardPanel } from '../../src/card/panel';

describe('PIN tone', () => {
  it.each([
    [1, 3, false, 'danger'],
    [0, 3, false, 'danger'],
    [3, 3, true, 'danger'],
    [2, 3, false, 'warning'],
    [3, 3, false, 'neutral'],
    [4, 3, false, 'neutral'],
    [1, 1, false, 'danger'],
    [2, 5, false, 'warning'],
  ] as const)('remaining %i of %i, blocked %s: %s', (remaining, max, blocked, tone) => {
    expect(pinTone(remaining, max, blocked)).toBe(tone);
  });
});

describe('badges', () => {
  const reader = { name: 'R', version: null };
  it.each<[CardPanel | null, boolean, string | null]>([
    [null, false, null],
    [{ kind: 'unsupported' }, false, null],
    [{ kind: 'ready', holder: { name: 'A' }, reader, authentication: null, signing: null }, false, 'success card.statusConnected'],
    [{ kind: 'noCard', reader: null }, false, 'neutral card.statusNoCard'],
    [{ kind: 'noReader' }, false, 'warning card.statusNoReader'],
    [{ kind: 'reading', reader }, false, 'neutral card.statusReading'],
    [{ kind: 'unsupportedCard' }, false, 'warning card.statusUnsupportedCard'],
    [{ kind: 'multipleCards' }, false, 'warning card.statusMultipleCards'],
    [{ kind: 'extensionUnavailable', reason: 'disabled' }, false, 'danger card.statusExtension'],
    [null, true, 'danger card.statusError'],
  ])('status of %j (failure %s)', (panel, failed, expected) => {
    const badge = statusBadge({ panel, failure: failed ? { error: 'x' } : null });
    expect(badge && `${badge.tone} ${badge.key}`).toBe(expected);
  });

  it('gives each validity its tone', () => {
    const cert = (validity: 'valid' | 'expiringSoon' | 'expired' | 'notYetValid') => ({
      issuer: 'X', notBefore: 0, notAfter: 1, validity, daysLeft: 0,
    });
    expect(certificateBadge(cert('valid'))).toEqual({ tone: 'success', key: 'card.badgeValid' });
    expect(certificateBadge(cert('expiringSoon'))).toEqual({ tone: 'warning', key: 'card.badgeExpiringSoon' });
    expect(certificateBadge(cert('expired'))).toEqual({ tone: 'danger', key: 'card.badgeExpired' });
    expect(certificateBadge(cert('notYetValid'))).toEqual({ tone: 'neutral', key: 'card.badgeNotYetValid' });
    expect(certificateBadge(null)).toEqual({ tone: 'neutral', key: 'card.badgeMissing' });
  });
});
