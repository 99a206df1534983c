import type { Translate, TextKey } from './i18n/catalog';

export const COMMAND_ERROR_CODES = [
  'noReader', 'noCard', 'unsupportedCard', 'secureChannelLost', 'invalidPin', 'wrongPin', 'pinBlocked',
  'pinNotVerified', 'invalidDigestInfo', 'notImplemented', 'invalidPdf', 'unsupportedPdf', 'invalidPlacement',
  'signingFailed', 'cancelled', 'tsaUnavailable', 'timestampRejected', 'fileRead', 'fileWrite', 'sameFile',
  'nothingSigned', 'openFailed', 'noSigningIdentity', 'multipleSigningIdentities', 'metricsSaveFailed',
  'updateCheckFailed', 'updateInstallFailed', 'noPendingUpdate', 'internal',
] as const;
export type ErrorCode = (typeof COMMAND_ERROR_CODES)[number];

export interface CommandError {
  code: string;
  message: string;
  remaining?: number;
}

export function isCommandError(value: unknown): value is CommandError {
  if (!value || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return typeof v.code === 'string' && typeof v.message === 'string';
}

export function errorCode(value: unknown): ErrorCode | null {
  if (!isCommandError(value)) return null;
  return (COMMAND_ERROR_CODES as readonly string[]).includes(value.code) ? (value.code as ErrorCode) : null;
}

// The message is for logs; the user sees only the text chosen by the code.
export function errorText(value: unknown, t: Translate): string {
  const code = errorCode(value);
  if (code === null) return t('errors.unknown');
  if (code === 'wrongPin') {
    const remaining = (value as CommandError).remaining;
    if (remaining === undefined || remaining === null) return t('errors.wrongPinNoCount');
    if (remaining === 0) return t('errors.pinBlocked');
    return t('errors.wrongPin', { count: remaining });
  }
  return t(`errors.${code}` as TextKey);
}
